// Opening the capture device: the one device configuration, the start of the
// one device, and the open request (warm reuse of the open device, else the
// chain by id, by name, then the system default). Every function here runs
// under dev_lock, on the main thread (the requests, the probe) or on the
// writer (a reroute, route.cpp).
#pragma once

#include <miniaudio.h>

#include "capture/dev_lock.h"

struct Request;

// The one device. Left in this header because the library takes it by
// pointer everywhere (init, start, teardown, the platform's watch); opened and
// torn down only under dev_lock.
extern ma_device dev GUARDED_BY(dev_lock);

// What the audio server may hold for the program while the audio is late to
// reach it (a busy machine, a late server thread) before it drops audio: longer
// than the stall watch waits on PulseAudio, so that nothing is dropped while a
// stall may still end.
inline constexpr int k_server_buffer_ms = 2000;

// The one device configuration: 16 kHz mono float32 in 10 ms periods, with the
// server's buffer above; id null means the system's default input.
ma_device_config device_config(const ma_device_id* id);

// Initialises dev with that configuration and starts it. A failure leaves
// nothing of the attempt behind: a device that initialised but would not start
// is torn down again. Used by open, by a reroute and by the probe.
ma_result device_start(const ma_device_id* id) REQUIRES(dev_lock);

// The system's default input, by the library's id: the platform's word for it,
// else the first capture device the library's list marks as the default.
// False when there is none.
bool default_device_id(ma_device_id& id) REQUIRES(dev_lock);

// Starts the system's default input as device_start does. Where the policy in
// force follows the default itself, the default is opened by its id (id set,
// and MA_NO_DEVICE when there is none); otherwise as the library's default,
// which the server moves (id left cleared).
ma_result device_start_default(ma_device_id& id) REQUIRES(dev_lock);

// The session's side of an open that started dev: the device is open under
// key (id LF name of the request) and named as the library names it, and the
// stall watch and the route watch begin; as_default says the chain ended at the
// system default, id what dev was opened by (cleared: the library's default).
void dev_opened(const char* key, bool as_default, const ma_device_id& id) REQUIRES(dev_lock);

// The open request: "opened" (maybe after "closed"), or an error of stage
// "open". Main thread; it takes dev_lock itself.
void handle_open(const Request& rq) EXCLUDES(dev_lock);
