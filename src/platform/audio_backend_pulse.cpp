// Linux: PulseAudio, which PipeWire desktops serve as well.
#include "platform/audio_backend.h"

ma_backend platform_backend() { return ma_backend_pulseaudio; }

// A stream whose source is removed, or whose server dies, just stops calling back.
bool backend_needs_stall_watch() { return true; }
