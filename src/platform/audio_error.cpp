// The library's result descriptions, kept beside the other library-facing code
// so that the output stream never needs the library's header.
#include "platform/audio_error.h"

#include <miniaudio.h>

const char* audio_error_text(int32_t code) { return ma_result_description(static_cast<ma_result>(code)); }
