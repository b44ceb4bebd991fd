// Where the stream runs: following the system's default input where the
// program does so itself, a device the platform reports gone, and the name of
// the device a stream was moved to.
//
// Where the policy follows the default itself (Core Audio), a device opened as
// the default is reopened on the new default when the system changes it
// ("device-changed"); a new device that fails to open is a loss ("stopped",
// then "closed"). A device the platform reports gone (unplugged, no longer
// alive) is a loss at once, or, when it follows the default, first waits a
// moment for the system to choose another. A device still alive whose rate
// changed in place (a Bluetooth headset switching profile) is set up again on
// the same device once the rate has settled ("device-changed"), opened by id
// or as the default alike. The notifications
// come on the system's threads and only raise flags and wake the writer; the
// writer acts under dev_lock in the session check. The route's record of a
// moved stream has a leaf lock of its own (route_moved_lock, route.cpp).
#pragma once

#include <cstdint>

#include <miniaudio.h>

#include "capture/dev_lock.h"

// Starts watching the device just opened: follows says it was opened as the
// default under a policy that follows the default itself; id is what it was
// opened by (cleared: the library's default). Clears what was pending.
void route_watch_start(bool follows, const ma_device_id& id) REQUIRES(dev_lock);
void route_watch_stop() REQUIRES(dev_lock);

// The platform's callbacks: the default input changed; the device of token is
// gone; it is alive at another rate. Any thread; they take no lock.
void on_default_input_changed();
void on_device_gone(uint32_t token);
void on_device_rate(uint32_t token);

// The writer's part: whether the route check is due, how long the writer may
// sleep for it (negative: no limit), and the check itself, which reroutes or
// notes a loss. now is monotonic ms. Writer thread.
bool route_due(double now);
double route_wait_ms(double now);
void route_check(double now) REQUIRES(dev_lock);

// The notification callback, on a stop it did not ask for: true when the
// device follows the default, whose unit stops before the system names a new
// default (an unplugged default), so the stop is taken as the device gone and
// waits a moment for the new default rather than being a loss at once.
bool route_note_stopped();

// Where the stream of a device just made runs, as the server placed it: a
// stream opened as the default goes where the server chooses, which may be a
// source the user once moved this program to rather than the default. Replaces
// what was remembered of the device before. Between the device's init and its
// start, under dev_lock, while no thread of the library's runs the stream.
void route_note_placed(ma_device* device) REQUIRES(dev_lock);

// The notification callback, on a reroute the library or the server made:
// remembers which device the stream runs on now. Library thread.
void route_note_moved(ma_device* device);

// Remembers that the stream runs on id now. Any thread.
void route_note_at(const ma_device_id& id);

// dev_name names the device the stream runs on now, where it was placed or
// moved to since the open device was named, unless that is the device it was
// opened by. The open, cold and warm, after dev_opened.
void route_rename() REQUIRES(dev_lock);

// ---- Tests and benchmarks only: the program never calls these -------------

// Forgets every route event waiting and what the last open watched.
void route_reset();

// The token the open device's watch reports it gone with; 0: none.
uint32_t route_watched_token();
