// The output stream: the only writer of standard output, the status queue that
// feeds it events, and the drain that turns ring records into audio frames.
//
// Frame: 0xA5, kind ('S' status, 'A' audio), uint32 LE length of what follows;
// audio frames then carry an int32 LE generation and float32 LE samples.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <sys/uio.h>

constexpr uint8_t k_frame_marker = 0xA5;
constexpr uint8_t k_kind_status = 0x53;
constexpr uint8_t k_kind_audio = 0x41;
constexpr uint32_t k_frame_max_samples = 4096;  // 256 ms at 16 kHz
constexpr int k_queue_slots = 64;
// The room rule, which keeps every event from being dropped while the writer
// runs. Before each request (but a close or quit that releases a device) the
// main thread waits until at most k_room_limit events are queued. From that
// check to the next, no more than these can be added:
// - k_request_events: what one request queues ("closed", then "opened" or an
//   error, or "held").
// - k_release_events: a close or quit that finds a device open releases it at
//   once, without the wait, and queues its "closed". Only a request that waited
//   opens a device, so one such close or quit at most follows a check.
// - k_library_events: what the library's threads and the writer queue, which
//   never wait. Bounded per device: one "stopped" (a loss is told once) and one
//   "closed" from the writer's check (a loss, a warm window over) for each of
//   the two devices at most that one request touches (the one open at the
//   check, the one it opens), and one "device-changed", which is coalesced so
//   that one at most waits. That is 5; the reserve keeps 8.
constexpr int k_request_events = 4;
constexpr int k_release_events = 1;
constexpr int k_library_events = 8;
constexpr int k_room_limit = k_queue_slots - k_request_events - k_release_events - k_library_events;
static_assert(k_room_limit > 0);

extern std::atomic<int> quitting;  // set once: at shutdown, or by the writer on a failed write

// Queues a copy of one event text for the writer and wakes it. Any thread; the
// caller keeps its buffer. Never waits: dropped silently when 64 events wait
// already, which status_wait_room keeps the main thread's replies from meeting.
void status(const char* text);

// Queues text as status does, unless a copy of it is waiting already: that copy
// then moves to the end of the queue instead. For news that only says that
// something happened ("device-changed"): told once, where it last happened, so
// no burst of it can fill the queue. Any thread.
void status_coalesced(const char* text);

// Waits until at most k_room_limit events are queued, so that the replies of
// one request fit beside what other threads may queue meanwhile and no reply is
// ever dropped: a host that stops reading stops being read. Returns at once
// once the writer is gone. Main thread, holding no lock (the writer may need
// dev_lock before it can make room).
void status_wait_room();

// The writer has ended: nobody waits for room any more. Writer thread, at its
// end. status_writer_back undoes it for a writer started again (tests only).
void status_writer_gone();
void status_writer_back();

// Reports an error event; with msg null, the audio library's description of code.
void status_error(int32_t gen, const char* stage, int32_t code, const char* msg);

// Takes every queued event out, in queue order, into taken; returns how many.
// The caller owns (and frees) them. Writer thread.
struct Queued {
  char* text;             // a heap copy
  uint64_t audio_before;  // ring_published() when it was queued: the audio before it
};
int status_take(Queued (&taken)[k_queue_slots]);

// Writes every queued event as a status frame, in queue order, and the audio
// that was in the ring when they were taken, each event exactly where it was
// queued among the audio (after the records published before it, before those
// published after), together with whatever else the cycle gathered, in as few
// writes as the batch allows. 0, or -1 when a write failed (the rest are freed unwritten). Writer
// thread only.
int flush_status();

// ---- Frames ---------------------------------------------------------------
// Frames are gathered into a batch and written together with writev(2); the
// batch is written when it is full and by frame_flush. All writer thread only
// (or a test). A failed write fails every frame not yet written.

// Writes one whole frame on the output, after the frames gathered before it, in
// one gathered write. 0, or -1 on a failed write.
int write_frame(uint8_t kind, const void* payload, uint32_t length, int32_t gen, int has_gen);

// Adds one frame to the batch; payload must stay in place until the batch is
// written. 0, or -1 when the batch had to be written first and that failed.
int frame_add(uint8_t kind, const void* payload, uint32_t length, int32_t gen, int has_gen);
// Adds a status frame with a copy of text, which the caller may reuse at once.
int frame_add_text(const char* text);
// Room in the batch for one audio frame's samples (up to 4096), to be filled and
// then added with frame_add_staged; null when making the room failed. Nothing
// but frame_add_staged may be added between the two.
float* frame_stage();
void frame_add_staged(uint32_t samples, int32_t gen);
// Writes every frame in the batch. 0, or -1 on a failed write.
int frame_flush();

// Writes every whole record that is in the ring when it begins (and none that
// arrives meanwhile) as audio frames of up to 4096 samples of one generation,
// each new generation preceded by its "first-audio" event, and each gap left by
// dropped records marked by an "overflow" event where it lies.
// drain writes them at once; drain_gather leaves them in the batch for the
// cycle's one write. 0, or -1 on a failed write. Writer thread only.
int drain();
int drain_gather();
// drain_gather, but only the records that end at or before the ring counter
// value end (a value ring_published has given, such as an event's
// audio_before).
int drain_gather_to(uint64_t end);
// Makes the drain forget the generation it announced last, as at start-up, so
// that the next record's generation is announced whatever it is. Tests only.
void drain_forget_gen();

// The writer thread's entry: one writer cycle per wake-up until quitting.
void* writer_main_p(void*);

// Where frames go: file descriptor 1 through writev(2), unless a test or a
// benchmark redirects them.
using frame_writev_fn = ssize_t (*)(int fd, const iovec* iov, int iovcnt);
void set_frame_output(int fd, frame_writev_fn fn = ::writev);
