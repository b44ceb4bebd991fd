// PulseAudio: the library runs a main loop of its own for every device and
// delivers what it hears from there; nothing waits on a loop of the program's.
#include "platform/audio_notifications.h"

void audio_notifications_on_own_thread() {}
