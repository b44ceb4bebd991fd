// The counting semaphore that wakes the writer thread.
//
// Signals are never lost and add up: each signal lets one wait return. A signal
// never blocks, so the capture callback may signal from the audio thread.
#pragma once

// Creates the semaphore with count 0. Main thread, once, before any other thread.
// False when the system cannot make one.
bool wake_sem_create();

// Adds one to the count. Any thread; never blocks, never allocates.
void wake_sem_signal();

// Waits for one signal, at most ms milliseconds (fractions count); a negative
// ms waits without limit. Returns true when a signal was taken, false on timeout.
// Writer thread only.
bool wake_sem_wait_ms(double ms);
