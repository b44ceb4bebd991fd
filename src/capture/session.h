// The session of the one capture device: closing it, hold and close, and what
// the writer does for it (how long it may sleep, its check for a lost device or
// a warm window that ran out). The main thread's requests and the writer's
// check both act on it under dev_lock; the warm-window deadline is an atomic
// the writer reads without it.
#pragma once

#include <atomic>
#include <cstdint>

#include "capture/dev_lock.h"

extern bool dev_open GUARDED_BY(dev_lock);
extern char dev_key[600] GUARDED_BY(dev_lock);  // id LF name of the request that opened it
extern char dev_name[300] GUARDED_BY(dev_lock);
extern std::atomic<int64_t> hold_until;  // warm-window deadline, whole ms; 0 = none

// Closes the open device and queues "closed" with why. dev_open is true.
void dev_close(const char* why) REQUIRES(dev_lock);

// The session's side of a close, for a device already torn down (a reroute
// whose new device failed): no device call, then "closed" with why.
void dev_forget(const char* why) REQUIRES(dev_lock);

// Tears dev down, stopping it first only where the backend needs that, with
// the stop flagged throughout so that the library's stop is no loss.
void device_teardown() REQUIRES(dev_lock);

// Stops and tears down dev with no event: a device that initialised but failed
// to start, or the probe's. dev_open is false.
void dev_discard() REQUIRES(dev_lock);

// The hold request: "held" (maybe after "closed"). Main thread.
void handle_hold(double ms) EXCLUDES(dev_lock);
// What the close handler does to the session: cancels a warm window and closes
// the open device with "closed". False when no device was open: nothing was
// closed, and the answer ("not open") is the caller's to give. Main thread.
bool close_device() EXCLUDES(dev_lock);

// What the writer thread does for the session, at now (monotonic ms):
// How long it may sleep: until a warm-window deadline, 50 ms while a loss waits
// for its close, the stall watch's next look while a device is watched; negative
// means no limit. The stall watch runs whenever a device is open, so a warm window
// always has that bound too: on macOS the wait does not count time asleep, and
// a window that ran out during a sleep closes within one look after the wake.
double session_wait_ms(double now);
// Whether the session check is due: a deadline has passed or a loss waits.
bool session_due(double now);
// Closes a lost device or one whose warm window is over.
void session_check() EXCLUDES(dev_lock);
// Closes the open device, if any, after the output failed: nobody can receive
// its audio any more.
void release_device() EXCLUDES(dev_lock);
