// The protocol's side of the audio library: the "devices" reply made from the
// library's own device list, and the library release the program reports. The
// one protocol header that brings in the library's header, so that the status
// queue and the writer, which may not, never reach it through the events.
//
// Reentrant: any thread, no lock.
#pragma once

#include <cstdint>

#include <miniaudio.h>

// The audio library's release this program was compiled with, from its header.
inline constexpr char k_miniaudio_version[] = MA_VERSION_STRING;

// The "devices" reply for count devices as the audio library lists them, each
// with its transport (transports[i], a word of the platform's: "built-in",
// "usb", ...), in a buffer of count x 1300 + 64 bytes that the caller frees;
// null without memory.
char* ev_devices(const ma_device_info* infos, const char* const* transports, uint32_t count);
