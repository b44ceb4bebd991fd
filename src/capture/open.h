// Opening a device for a request: the chain by id, by name, then the system
// default input, each step a device start (capture/device.h). Every function
// here runs under dev_lock, on the main thread (the requests, the probe) or on
// the writer (a reroute to the new default).
#pragma once

#include <miniaudio.h>

#include "capture/dev_lock.h"

// The system's default input, by the library's id: the platform's word for it,
// else the first capture device the library's list marks as the default.
// False when there is none.
bool default_device_id(ma_device_id& id) REQUIRES(dev_lock);

// The device a default open takes: the system's default input, unless
// no_bluetooth asks to avoid a Bluetooth one and another input exists; then
// the best other (a built-in microphone, else USB, else any that is neither
// Bluetooth nor virtual), and avoided says so. False when there is no default.
bool default_choice(bool no_bluetooth, ma_device_id& id, bool& avoided) REQUIRES(dev_lock);

// Starts the default input as device_start does, under no_bluetooth's rule
// (default_choice). Where the policy in force follows the default itself, or
// the host asked to avoid Bluetooth, the device is opened by its id (id set,
// and MA_NO_DEVICE when there is none where the policy follows the default):
// a stream the server moved to the default would follow it onto a headset.
// Otherwise as the library's default, which the server moves (id left cleared).
ma_result device_start_default(ma_device_id& id, bool no_bluetooth, bool& avoided) REQUIRES(dev_lock);

// What the started device was opened by: an id, or the default (followed by
// the program where the policy says so) under the host's rule on Bluetooth,
// and how the chain got there: "id", "name", "default", "default (Bluetooth
// avoided)", "default (asked-for device busy)" or "default (asked-for device
// not found)".
struct Opened {
  ma_device_id id;
  bool as_default = false;
  bool no_bluetooth = false;  // the host asked that the default avoid a Bluetooth device
  bool avoided = false;       // and the default was one: another input was taken
  const char* how = nullptr;
};

// The chain: the device of id, else the first of that name, else the default
// (either may be empty: not asked for) under no_bluetooth's rule. A device that
// refuses access is there but held by another process, and the default that
// replaces it says so. No device is open.
ma_result open_chain(const char* id, const char* name, bool no_bluetooth, Opened& opened) REQUIRES(dev_lock);
