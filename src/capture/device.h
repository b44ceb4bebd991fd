// The one capture device: its configuration, its start and its teardown. This
// file alone holds the device; the session decides when it is started and torn
// down, always under dev_lock, on the main thread (the requests, the probe) or
// on the writer (a reroute).
//
// The device's life, one verb each: a device is started (made and started, or
// nothing is left of the attempt) and torn down (here); it is opened (started
// for a request, by id, by name or as the default: capture/open.h) and closed
// (torn down with "closed": capture/session.h).
#pragma once

#include <cstdint>

#include <miniaudio.h>

#include "capture/dev_lock.h"

// What the audio server may hold for the program while the audio is late to
// reach it (a busy machine, a late server thread) before it drops audio: longer
// than the stall watch waits on PulseAudio, so that nothing is dropped while a
// stall may still end.
inline constexpr int k_server_buffer_ms = 2000;

// The one device configuration: 16 kHz mono float32 in 10 ms periods, with the
// server's buffer above; id null means the system's default input.
ma_device_config device_config(const ma_device_id* id);

// Initialises the device with that configuration and starts it. A failure
// leaves nothing of the attempt behind: a device that initialised but would not
// start is torn down again. Notes where the server placed the stream
// (note_placed), before the library's thread runs it.
ma_result device_start(const ma_device_id* id) REQUIRES(dev_lock);

// Tears the started device down, stopping it first only where the backend
// needs that, with the stop flagged throughout so that the library's stop is
// no loss. No event.
void device_teardown() REQUIRES(dev_lock);

// The started device as the library names it, and its formats: what the
// program receives and what the device runs at. Valid until its teardown.
const char* device_name() REQUIRES(dev_lock);
struct DeviceFormat {
  unsigned rate, channels;                // what the callback receives
  unsigned device_rate, device_channels;  // what the device runs at
};
DeviceFormat device_format() REQUIRES(dev_lock);

// Has the platform watch the started device (platform/device_watch.h): on_gone
// and on_rate are called with token on the system's threads.
void device_watch(uint32_t token, void (*on_gone)(uint32_t), void (*on_rate)(uint32_t)) REQUIRES(dev_lock);

// ---- Tests only: the program never calls this ------------------------------

// The library's device object, for a test that delivers a notification on it
// as the library would.
ma_device* device_for_tests();
