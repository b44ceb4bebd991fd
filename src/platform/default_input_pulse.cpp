// PulseAudio: a stream opened without a source follows the server's default by
// itself, and the library reports the move; the program need not know the default.
#include "platform/default_input.h"

bool default_input_id(const ma_context*, ma_device_id&) { return false; }

void default_input_watch(void (*)()) {}
