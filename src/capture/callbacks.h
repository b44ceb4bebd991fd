// The two callbacks the audio library calls on its own threads, and the flags
// they share with the session. The data callback appends to the sample ring
// (capture/ring.h) and stamps the first audio (capture/first_audio.h); it
// takes no lock, allocates nothing and does no I/O. Neither callback takes
// dev_lock (capture/dev_lock.h says why).
#pragma once

#include <atomic>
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

// The program itself is stopping the device (on), or has done so (off), so that
// the library's stop is no loss. The teardown, under dev_lock.
void device_stopping(bool on);

// One more for every capture callback, held or not: the stall watch compares
// two looks. Any thread (relaxed).
uint32_t callback_beats();

// The library's data callback: appends one ring record per call while streaming.
// Audio thread; no lock, no allocation, no I/O.
void on_data(ma_device* device, void* output, const void* input, ma_uint32 frames);

// The library's notification callback: a stop the program did not ask for
// becomes a loss, a reroute becomes "device-changed". Any library thread.
void on_note(const ma_device_notification* note);

// Marks the open device lost, as an unrequested stop does, and queues "stopped"
// once per loss however many times it is noticed. The notification callback, or
// the stall watch and the route check with dev_lock held.
void note_loss();

// ---- Tests and benchmarks only: the program never calls these -------------

// Every flag the session and its callbacks share, back to how start-up leaves
// them: nothing streaming, no generation stamped (every stamped delay
// forgotten), no loss, no stop under way, no warm window. The device, what
// dev_lock guards and the stall watch stay as they are. No callback may run
// meanwhile.
void capture_reset();

// The flags themselves, for tests that set a state the program reaches only
// through a device. All sequentially consistent but cb_beats (relaxed).
struct CallbackFlags {
  std::atomic<int32_t>& cur_gen;    // generation of new audio; stored before streaming
  std::atomic<int>& streaming;      // 1: on_data takes audio
  std::atomic<int>& lost;           // the device stopped on its own
  std::atomic<int>& stopping;       // the program itself is stopping the device
  std::atomic<uint32_t>& cb_beats;  // one more per capture callback
};
CallbackFlags callback_flags();
