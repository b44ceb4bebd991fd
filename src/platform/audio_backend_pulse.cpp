// Linux: PulseAudio, which PipeWire desktops serve as well.
#include "platform/audio_backend.h"

ma_backend platform_backend() { return ma_backend_pulseaudio; }

const BackendPolicy& platform_policy() { return k_pulse_policy; }
