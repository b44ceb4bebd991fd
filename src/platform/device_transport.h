// How each capture device reaches the machine, as the platform tells it: the
// audio library's device list does not carry it.
#pragma once

#include <miniaudio.h>

// The transport of the capture device of id on context: one of "built-in",
// "usb", "bluetooth", "virtual", "aggregate", "other", or "unknown" where the
// platform cannot say (or context is of another backend: a unit test's
// stand-in). Under dev_lock: it may run the context's own connection.
const char* device_transport(ma_context* context, const ma_device_id& id);

inline constexpr char k_transport_unknown[] = "unknown";
