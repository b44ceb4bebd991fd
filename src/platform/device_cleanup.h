// What a failed device initialisation leaves behind.
#pragma once

#include <miniaudio.h>

// Releases whatever the backend kept of a device whose ma_device_init failed.
// The PulseAudio backend returns from most of its failures (a source id that does
// not exist, among them) with the device's own server connection still open: one
// leaked connection and socket per failed open. Called by device_start; dev is
// not used again before the next ma_device_init.
void release_failed_device(ma_device* dev);
