// macOS: Core Audio.
#include "platform/audio_backend.h"

ma_backend platform_backend() { return ma_backend_coreaudio; }

const BackendPolicy& platform_policy() { return k_coreaudio_policy; }
