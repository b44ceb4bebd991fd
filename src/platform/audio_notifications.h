// Where the audio system delivers the notifications the audio library listens
// for: a new default input (the library then moves the stream to it), a unit
// that stopped.
#pragma once

// Has the system deliver them on a thread of its own. Process-wide; main
// thread, before the audio context is made (the library registers its
// listeners then). A failure is ignored: capture still works, only a change of
// the default input may then go unnoticed.
void audio_notifications_on_own_thread();
