// macOS: Core Audio.
#include "platform/audio_backend.h"

ma_backend platform_backend() { return ma_backend_coreaudio; }

bool backend_needs_stall_watch() { return false; }
