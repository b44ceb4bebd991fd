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

// Starts the system's default input as device_start does. Where the policy in
// force follows the default itself, the default is opened by its id (id set,
// and MA_NO_DEVICE when there is none); otherwise as the library's default,
// which the server moves (id left cleared).
ma_result device_start_default(ma_device_id& id) REQUIRES(dev_lock);

// What the started device was opened by: an id, or the default (followed by
// the program where the policy says so), and how the chain got there: "id",
// "name", "default", "default (asked-for device busy)" or "default
// (asked-for device not found)".
struct Opened {
  ma_device_id id;
  bool as_default = false;
  const char* how = nullptr;
};

// The chain: the device of id, else the first of that name, else the default
// (either may be empty: not asked for). A device that refuses access is there
// but held by another process, and the default that replaces it says so.
// No device is open.
ma_result open_chain(const char* id, const char* name, Opened& opened) REQUIRES(dev_lock);
