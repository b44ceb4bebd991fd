// The system's default input, where the program follows it itself (Core Audio:
// see k_coreaudio_policy in platform/audio_backend.h for why).
#pragma once

#include <miniaudio.h>

// The default input as the audio library names devices (Core Audio: the
// device's UID), for a context of the platform's backend. False when the
// platform cannot say, or context is of another backend (a unit test's
// stand-in); the caller then takes the library's own list. Any thread.
bool default_input_id(const ma_context* context, ma_device_id& id);

// Has on_change called, on a thread of the system's, whenever the default input
// changes. Once per process, main thread, after audio_notifications_on_own_thread;
// on_change must not block and must not take dev_lock. Nothing where the audio
// server moves the stream itself (PulseAudio).
void default_input_watch(void (*on_change)());
