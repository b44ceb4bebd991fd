// The audio library's own words for its result codes, for the error events:
// the host sees the library's code and its description unchanged.
#pragma once

#include <cstdint>

// The library's description of code (a ma_result); any thread.
const char* audio_error_text(int32_t code);
