// The audio context: made at start-up and made again only while no device is
// open (the audio server restarted), always under dev_lock, by the main thread
// (the requests and the diagnostic modes). This file alone holds it; the rest
// of the program asks it for devices through the functions below.
#pragma once

#include <miniaudio.h>

#include "capture/dev_lock.h"

// Creates the context with the platform's one backend. Main thread. True on
// success; after a failure every device call on it fails with
// MA_INVALID_OPERATION.
bool context_create() REQUIRES(dev_lock);

// Tears down the context if it works and creates it again: a context whose
// server went away never recovers by itself. Main thread, no device open.
bool context_renew() REQUIRES(dev_lock);

// Whether a request with no device open must make the context again first:
// it never worked, or its server went away (a server that restarted is reached
// only by a new context). Never under an open device, which uses it.
bool context_should_renew(bool device_open, bool live, bool reaches_server);

// Makes the context again when context_should_renew says so, before a request
// relies on its names and lists; device_open says whether a device is open on
// it. True when it was made again. Main thread.
bool context_refresh(bool device_open) REQUIRES(dev_lock);

// Tears down the context at shutdown, if it works. Main thread.
void context_release() EXCLUDES(dev_lock);

// The message of a list or open error: "audio server not reachable" once the
// context that worked could not be made again; null (the library's description
// of the code) otherwise. Main thread.
inline constexpr char k_msg_no_server[] = "audio server not reachable";
const char* context_failure_msg() EXCLUDES(dev_lock);

// The capture devices, as ma_context_get_devices gives them (valid until the
// next enumeration). Under dev_lock.
ma_result context_devices(ma_device_info** infos, ma_uint32* count) REQUIRES(dev_lock);

// One capture device's description by its id. Under dev_lock.
ma_result context_device_info(const ma_device_id& id, ma_device_info& info) REQUIRES(dev_lock);

// The platform's word for the default input, where it has one (platform/default_input.h).
bool context_default_input(ma_device_id& id) REQUIRES(dev_lock);

// How the capture device of id reaches the machine ("built-in", "usb",
// "bluetooth", "virtual", "aggregate", "other", "unknown": platform/device_transport.h).
// Under dev_lock.
const char* context_device_transport(const ma_device_id& id) REQUIRES(dev_lock);

// Initialises device on the context with config. Under dev_lock.
ma_result context_device_init(const ma_device_config& config, ma_device& device) REQUIRES(dev_lock);

// The library's name for the backend of the context ("PulseAudio", "Core Audio"). Any thread.
const char* context_backend_name();

// ---- Tests only: the program never calls these -----------------------------

// Initialises the context with the test's backend and config in place of the
// platform's (a stand-in backend), and tears it down again; neither changes
// whether the context counts as working.
ma_result context_init_for_tests(ma_backend backend, const ma_context_config& config) REQUIRES(dev_lock);
void context_uninit_for_tests() REQUIRES(dev_lock);
