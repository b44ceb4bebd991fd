// The two callbacks the audio library calls on its own threads, and the flags
// they share with the session. The data callback appends to the sample ring
// (capture/ring.h) and stamps the first audio (capture/first_audio.h); it
// takes no lock, allocates nothing and does no I/O. Neither callback takes
// dev_lock (capture/dev_lock.h says why).
#pragma once

#include <atomic>
#include <cstdint>

#include <miniaudio.h>

// All atomics below are sequentially consistent unless said otherwise.
extern std::atomic<int32_t> cur_gen;    // generation of new audio; stored before streaming
extern std::atomic<int> streaming;      // 1: on_data takes audio
extern std::atomic<int> lost;           // the device stopped on its own
extern std::atomic<int> stopping;       // the program itself is stopping the device
extern std::atomic<uint32_t> cb_beats;  // relaxed; one more per capture callback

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
