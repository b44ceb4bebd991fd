// Awake milliseconds: a monotonic clock that stops while the machine sleeps.
//
// The stall watch counts in it, so that time asleep is never taken for a device
// gone quiet. The program's own clock (platform/clock.h) keeps counting during
// sleep on macOS, as a warm window must; on Linux the two are the same clock.
#pragma once

// Any thread; no lock, no allocation.
double awake_ms();
