// The audio context: made at start-up and made again only while no device is
// open (the audio server restarted), always under dev_lock, by the main thread
// (the requests and the diagnostic modes).
#pragma once

#include <miniaudio.h>

#include "capture/dev_lock.h"

// Left in this header, and unannotated, because the library takes it by
// pointer everywhere; whether it works is ctx_live (context.cpp), which is guarded.
extern ma_context ctx;

// Creates ctx with the platform's one backend. Main thread. True on success;
// after a failure ctx stays usable and every device call on it fails with
// MA_INVALID_OPERATION.
bool context_create() REQUIRES(dev_lock);

// Tears down ctx if it works and creates it again: a context whose server went
// away never recovers by itself. Main thread, no device open.
bool context_renew() REQUIRES(dev_lock);

// Whether a request with no device open must make the context again first:
// it never worked, or its server went away (a server that restarted is reached
// only by a new context). Never under an open device, which uses it.
bool context_should_renew(bool device_open, bool live, bool reaches_server);

// Makes ctx again when context_should_renew says so, before a request relies
// on its names and lists. True when it was made again. Main thread.
bool context_refresh() REQUIRES(dev_lock);

// Tears down ctx at shutdown, if it works. Main thread.
void context_release() EXCLUDES(dev_lock);

// The message of a list or open error: "audio server not reachable" once the
// context that worked could not be made again; null (the library's description
// of the code) otherwise. Main thread.
inline constexpr char k_msg_no_server[] = "audio server not reachable";
const char* context_failure_msg() EXCLUDES(dev_lock);

// The capture devices, as ma_context_get_devices gives them (valid until the next
// enumeration). A failure with no device open renews the context and tries once
// more. Main thread.
ma_result list_capture_devices(ma_device_info** infos, ma_uint32* count) EXCLUDES(dev_lock);

// The library's name for the backend of ctx ("PulseAudio", "Core Audio"). Any thread.
const char* context_backend_name();
