// The two callbacks the audio library calls on its own threads, and what they
// record for the session. The data callback appends to the sample ring
// (ring/ring.h) and stamps the first audio (capture/first_audio.h); it takes no
// lock, allocates nothing and does no I/O. The notification callback records a
// loss, a stop to be looked at or where the stream was moved, and wakes the
// writer; it calls into no other part of the session. Neither callback takes
// dev_lock (capture/dev_lock.h says why).
#pragma once

#include <cstdint>

#include <miniaudio.h>

// What the session tells the data callback. Main thread (an open, a hold, a
// close), or the writer (a loss, a close it makes); no lock needed: each is one
// atomic store, and the generation is stored before streaming is.
// Starts taking audio for gen: new audio belongs to gen from the next callback.
void streaming_start(int32_t gen);
// Stops taking audio (held, closing, lost); the callback marks the gap it leaves.
void streaming_stop();

// Whether the open device stopped on its own (note_loss), and the session's
// forgetting of it once the device is closed. Any thread.
bool loss_noticed();
void loss_clear();

// Marks the open device lost, as an unrequested stop does, and queues "stopped"
// once per loss however many times it is noticed. The notification callback, or
// the session acting on what a watch saw, with dev_lock held.
void note_loss();

// The program itself is stopping the device (on), or has done so (off), so that
// the library's stop is no loss. The teardown, under dev_lock.
void device_stopping(bool on);

// Whether an unrequested stop is a loss at once (off), or is recorded for the
// route to weigh (on): a device that follows the default, whose unit stops
// before the system names a new default. Also forgets a stop recorded before.
// The route, as it starts and stops watching a device, under dev_lock.
void stop_for_route(bool on);

// Takes the unrequested stop recorded for the route, if any. Writer, under dev_lock.
bool stop_taken();

// One more for every capture callback, held or not: the stall watch compares
// two looks. Any thread (relaxed).
uint32_t callback_beats();

// Where the stream of the device runs as the server placed it, or moved it
// since: what a device start reads (known false: it cannot be told), what the
// notification callback records of a reroute, and the route's taking of it.
// A leaf lock of its own (moved_lock, callbacks.cpp). Any thread.
void note_placed(bool known, const ma_device_id& id);
void note_moved_to(const ma_device_id& id);
bool moved_taken(ma_device_id& id);

// The library's data callback: appends one ring record per call while streaming.
// Audio thread; no lock, no allocation, no I/O.
void on_data(ma_device* device, void* output, const void* input, ma_uint32 frames);

// The library's notification callback: a stop the program did not ask for
// becomes a loss (or is recorded for the route), a reroute is recorded and
// becomes "device-changed". Any library thread.
void on_note(const ma_device_notification* note);

// ---- Tests and benchmarks only: the program never calls these -------------

// Every flag the callbacks record, back to how start-up leaves them: nothing
// streaming, generation 0, no loss, no stop under way or recorded, nothing
// known of where a stream runs. No callback may run meanwhile.
void callbacks_reset();

// The flags themselves, for tests that set a state the program reaches only
// through a device, and read it back. Sequentially consistent but the beats
// (relaxed).
void callbacks_set_gen(int32_t gen);
void callbacks_set_streaming(int on);
int callbacks_streaming();
void callbacks_set_lost(int on);
int callbacks_lost();
void callbacks_set_stopping(int on);
int callbacks_stopping();
void callbacks_add_beats(uint32_t n);
