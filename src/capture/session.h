// The session of the one capture device: closing it, hold and close, and what
// the writer does for it (how long it may sleep, its check for a lost device or
// a warm window that ran out). The main thread's requests and the writer's
// check both act on it under dev_lock; the warm-window deadline is an atomic
// the writer reads without it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "capture/dev_lock.h"

// Room for the key of the open device: the request's id, a line feed, its name.
inline constexpr size_t k_dev_key_bytes = 600;

// The session's side of an open that started the device: open under key (id
// LF name of the request, cut to fit), named name as the library names it.
void session_opened(const char* key, const char* name) REQUIRES(dev_lock);

// Whether a device is open.
bool dev_is_open() REQUIRES(dev_lock);
// Whether the open device was opened for key: a later open of the same key
// reuses it warm.
bool dev_opened_for(const char* key) REQUIRES(dev_lock);
// The open device's name as events show it, and its new name after the stream
// moved; valid while dev_lock is held.
const char* dev_shown_name() REQUIRES(dev_lock);
void dev_rename(const char* name) REQUIRES(dev_lock);

// Cancels the warm window, if any. Any thread (an atomic store).
void hold_cancel();

// Closes the open device and queues "closed" with why. dev_open is true.
void dev_close(const char* why) REQUIRES(dev_lock);

// The session's side of a close, for a device already torn down, its stall
// and route watches stopped before (a reroute whose new device failed): no
// device call, then "closed" with why.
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

// ---- Tests only: the program never calls these -----------------------------

// Marks the device open or closed with no device call, so that a test drives
// the close path, the stall watch or the request path without a device.
void dev_open_set(bool open) REQUIRES(dev_lock);

// The warm-window deadline, whole monotonic ms (0: none), read and set as the
// session's check and a hold do.
int64_t hold_deadline();
void hold_deadline_set(int64_t ms);
