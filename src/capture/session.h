// The session of the one capture device: the one place that decides what
// happens to it. The requests (open, hold, close, list) and the writer (its
// wait, its check, the stall look) act on it here; the watchers (the route, the
// stall watch, the platform's device watch through the route, the notification
// callback through its flags) only say what they saw, and the session starts,
// tears down, reopens or closes the device (capture/device.h) in answer. The
// main thread's requests and the writer's check both act under dev_lock; the
// warm-window deadline is an atomic the writer reads without it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "capture/dev_lock.h"

struct Opened;

// Makes the audio context and has the route follow the system's default input
// from then on. Main thread, once at start-up.
bool session_begin() REQUIRES(dev_lock);

// Room for the key of the open device: the request's id, a line feed, its name.
inline constexpr size_t k_dev_key_bytes = 600;
// Room for a device's name as events show it.
inline constexpr size_t k_dev_name_bytes = 300;

// What an open asks for: the generation its audio is tagged with, the device
// by id and by name (either may be empty), whether "silent" and "sound" are to
// be told for it, and whether the default is to avoid a Bluetooth device.
struct OpenAsk {
  int32_t gen = 0;
  const char* id = "";
  const char* name = "";
  bool silence = false;
  bool no_bluetooth = false;
};

// What an open did. opened: the device streams the generation, and the rest
// says what "opened" tells; failed: nothing is open, result says why;
// quitting: the output has failed, nobody could receive the audio, so nothing
// was opened and nothing is to be said.
struct OpenReply {
  enum Outcome { opened, failed, quitting } outcome = failed;
  int32_t result = -1;  // the audio library's result code
  const char* how = nullptr;  // "warm", or the chain's (capture/open.h)
  char name[k_dev_name_bytes] = {};
  const char* transport = nullptr;  // how the device heard reaches the machine (capture/context.h)
  unsigned rate = 0, channels = 0, device_rate = 0, device_channels = 0;
  double ms = 0;  // from the request to the reply
};

// The open request: the open device reused warm when it was opened for the
// same id, name and rule on Bluetooth (and is not lost), else closed
// ("closed") and the chain tried, once more after renewing the context if it
// fails. Main thread.
void session_open(const OpenAsk& ask, OpenReply& reply) EXCLUDES(dev_lock);

// The hold request, with ms as the request gave it (normalised): stops
// streaming, and closes the device at once (ms <= 0) or when the warm window
// ends. Whether a device is still open. Main thread.
bool session_hold(double ms) EXCLUDES(dev_lock);

// Closes the open device with "closed" and why (the close request: "closed";
// shutdown or a failed output: "quit"), and cancels a warm window. False when
// no device was open: nothing was closed. Main thread or writer.
bool session_close(const char* why) EXCLUDES(dev_lock);

// Whether a device is open.
bool dev_is_open() REQUIRES(dev_lock);
// The open device's name as events show it; valid while dev_lock is held.
const char* dev_shown_name() REQUIRES(dev_lock);

// The session's side of a device just started for key (id LF name of the
// request, cut to fit) as opened says (capture/open.h): it is open, named as
// what is heard, and the stall watch and the route watch begin.
void session_opened(const char* key, const Opened& opened) REQUIRES(dev_lock);

// What the writer thread does for the session, at now (monotonic ms):
// How long it may sleep: until a warm-window deadline, 50 ms while a loss waits
// for its close, the stall watch's next look while a device is watched; negative
// means no limit. The stall watch runs whenever a device is open, so a warm window
// always has that bound too: on macOS the wait does not count time asleep, and
// a window that ran out during a sleep closes within one look after the wake.
double session_wait_ms(double now);
// Whether the session check is due: a deadline has passed, a loss waits, or
// the route has something to look at.
bool session_due(double now);
// Acts on what the route saw, then closes a lost device or one whose warm
// window is over.
void session_check() EXCLUDES(dev_lock);
// The stall watch's look, once a cycle: a device whose callback went quiet is
// lost. Decided under dev_lock, so that a close in progress is never taken for
// a stall; a busy lock means the main thread is opening or closing, and the
// next cycle looks again. The writer's now is not the watch's clock (it counts
// time asleep on macOS). Writer thread.
void session_stall_look(double now) EXCLUDES(dev_lock);
// Acts on what the route sees at now; the session check's first step.
void session_reroute(double now) REQUIRES(dev_lock);

// ---- Tests and benchmarks only: the program never calls these -------------

// Every flag the session, its watches and its callbacks share, back to how
// start-up leaves them: nothing streaming, no generation stamped (every stamped
// delay forgotten), no loss, no stop under way, no warm window, nothing waiting
// for the route. The device, what dev_lock guards and the stall watch stay as
// they are. No callback may run meanwhile.
void capture_reset();

// Marks the device open or closed with no device call, so that a test drives
// the close path, the stall watch or the request path without a device.
void dev_open_set(bool open) REQUIRES(dev_lock);

// The warm-window deadline, whole monotonic ms (0: none), read and set as the
// session's check and a hold do.
int64_t hold_deadline();
void hold_deadline_set(int64_t ms);
