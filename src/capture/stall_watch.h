// The stall watch: a capture callback that has gone quiet past the backend's
// allowance counts as an unrequested stop, which the session acts on.
//
// Both backends can stop calling back without saying so (PulseAudio: a stream
// opened by id whose source is removed, a server that dies; Core Audio:
// another process taking the device, a sleep, or whatever the route's
// listeners missed, see platform/audio_backend.h). While a device
// is open, the writer treats a silence of the capture callback past the
// backend's allowance as an unrequested stop. Silence is counted in awake time
// only: a machine asleep is no device gone quiet.
#pragma once

#include <cstdint>

#include "capture/dev_lock.h"

// Starts (or stops) watching the device just opened (or closed).
void stall_watch_start() REQUIRES(dev_lock);
void stall_watch_stop() REQUIRES(dev_lock);

// How long the writer may sleep before it must look again; negative: no limit.
double stall_watch_wait_ms();

// The writer's look, once a cycle: whether the watched device's callback has
// gone quiet past the allowance. It counts in awake time (stall_watch_now_ms),
// not in the writer's clock, which on macOS runs on through a sleep. epoch
// names the device looked at, for stall_watch_still. Writer thread.
bool stall_watch_found(uint32_t& epoch);

// Whether the device of epoch is still the one watched.
bool stall_watch_still(uint32_t epoch) REQUIRES(dev_lock);

// The stall watch's clock: awake milliseconds (platform/awake_clock.h). Any thread.
double stall_watch_now_ms();

// ---- Tests and benchmarks only: the program never calls these -------------

// Puts clock in force as the stall watch's, in place of the platform's awake
// clock (null: that one again).
using AwakeClock = double (*)();
void stall_watch_use_clock(AwakeClock clock);
