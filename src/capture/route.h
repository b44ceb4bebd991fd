// Where the stream runs, watched: the system's default input where the program
// follows it itself, a device the platform reports gone or at another rate,
// and the name of the device a stream was moved to. The route only looks and
// says what it saw; the session acts on it (capture/session.h).
//
// Where the policy follows the default itself (Core Audio), a device opened as
// the default is to be reopened on the new default when the system changes it.
// A host that asked to avoid a Bluetooth default is followed under the same
// rule: a headset that becomes the default does not take the stream while
// another input exists.
// A device the platform reports gone (unplugged, no longer alive) is lost at
// once, or, when it follows the default, first waits a moment for the system to
// choose another. A device still alive whose rate changed in place (a Bluetooth
// headset switching profile) is to be set up again on the same device once the
// rate has settled, opened by id or as the default alike. The notifications
// come on the system's threads and only raise flags and wake the writer; the
// writer's session check asks the route under dev_lock.
#pragma once

#include <cstdint>

#include <miniaudio.h>

#include "capture/dev_lock.h"

// Starts watching the device just started: follows says it was opened as the
// default under a policy that follows the default itself, and no_bluetooth
// under which rule a new default is followed (open.h, default_choice); id is
// what it was opened by (cleared: the library's default). Clears what was
// pending.
void route_watch_start(bool follows, bool no_bluetooth, const ma_device_id& id) REQUIRES(dev_lock);
void route_watch_stop() REQUIRES(dev_lock);

// Has the platform tell the route whenever the system's default input changes.
// Once per process, main thread, after the audio context is made.
void route_follow_default();

// The platform's callbacks: the default input changed; the device of token is
// gone; it is alive at another rate. Any thread; they take no lock.
void on_default_input_changed();
void on_device_gone(uint32_t token);
void on_device_rate(uint32_t token);

// What the route saw: nothing to do; the device is to be torn down and `to`
// started in its place, in the same session (`follows`: the new device follows
// the default as the old one did); or the device is lost.
struct RouteVerdict {
  enum Kind { stay, reopen, lost } kind = stay;
  ma_device_id to{};
  bool follows = false;
};

// The writer's part: whether the route check is due, how long the writer may
// sleep for it (negative: no limit), and the check itself at now (monotonic
// ms), for the device open, if any (device_open). Writer thread.
bool route_due(double now);
double route_wait_ms(double now);
RouteVerdict route_check(double now, bool device_open) REQUIRES(dev_lock);

// The name of the device the stream runs on now, where it was placed or moved
// to since the open device was named, unless that is the device it was opened
// by: true with its description in info, which is then the device the route
// counts it opened by. The open, cold and warm, and the probe.
bool route_moved_name(ma_device_info& info) REQUIRES(dev_lock);

// The device the stream runs on as the open device was last named: what it
// was opened by, or where it was placed or moved to since. False for the
// library's default whose place the server did not say.
bool route_device(ma_device_id& id) REQUIRES(dev_lock);

// ---- Tests and benchmarks only: the program never calls these -------------

// Forgets every route event waiting and what the last open watched.
void route_reset();

// The token the open device's watch reports it gone with; 0: none.
uint32_t route_watched_token();
