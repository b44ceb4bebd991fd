// The one audio backend the program uses on this platform.
#pragma once

#include <miniaudio.h>

// The platform's own audio system; no other backend is ever tried.
ma_backend platform_backend();

// Whether the backend can let a capture stream go quiet without a word (so the
// writer must watch the callback for silence). PulseAudio: yes; Core Audio
// reports every stop, and a slow start or a wake from sleep is no loss there.
bool backend_needs_stall_watch();
