// Tells at once that the device a stream runs on is gone, where the audio
// library would let the stream go quiet without a word (Core Audio); the stall
// watch remains the last resort for what no notification covers.
#pragma once

#include <cstdint>

#include <miniaudio.h>

// Watches the device dev captures from: when it stops being alive or leaves
// the system's list of devices, on_gone(token) is called; when it is alive but
// its nominal sample rate is no longer the one its stream was set up with (a
// Bluetooth headset switching profile), on_rate(token). Both on a thread of the
// system's (maybe more than once); neither may block or take dev_lock. A rate
// that changed while the device started is told at once. One device at a time:
// a start replaces the watch before it. Nothing for a device of another
// backend. Under dev_lock, with dev started.
void device_watch_start(ma_device* dev, uint32_t token, void (*on_gone)(uint32_t token),
                        void (*on_rate)(uint32_t token));

// Ends the watch; a notification already under way may still call on_gone with
// the old token. Under dev_lock, before the device is torn down.
void device_watch_stop();

// The device the stream of dev runs on now, as the audio server placed it or
// after the server or the library moved it (the library names the device it
// asked for and keeps that name after a reroute). Only where the stream may be
// read: between the device's init and its start, when no thread of the
// library's runs it yet, or in the library's notification callback, on the
// thread that delivers the move. False when it cannot be told.
bool device_current_id(ma_device* dev, ma_device_id& id);
