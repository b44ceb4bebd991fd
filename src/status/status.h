// The status queue: every event text, from any thread, waits here for the
// writer, which writes it where it was queued among the audio.
#pragma once

#include <cstdint>

#include "platform/mutex.h"

// The queue's lock (status_queue.cpp) and the asks' lock (silence_ask.cpp).
// In this header only so that the lock order can name them where dev_lock is
// declared (capture/dev_lock.h): each is taken by its own file alone, for a
// few instructions, and nothing is taken under either.
extern Mutex q_lock;
extern Mutex ask_lock;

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
// end.
void status_writer_gone();

// Reports an error event; with msg null, the audio library's description of code.
void status_error(int32_t gen, const char* stage, int32_t code, const char* msg);

// Takes every queued event out, in queue order, into taken; returns how many.
// The caller owns (and frees) them. Writer thread.
struct Queued {
  char* text;             // a heap copy
  uint64_t audio_before;  // ring_published() when it was queued: the audio before it
};
int status_take(Queued (&taken)[k_queue_slots]);

// ---- What each open asked for beside its audio -----------------------------
// Whether the host asked, with its open, for "silent" and "sound" for the
// generation it opened (status/silence_ask.cpp): the open records it and the
// writer's drain reads it. The latest 16 opens are kept, the
// later of two with one number winning; any other generation asked nothing.
// Their lock is taken last, after dev_lock, and nothing is called under it.

// Records gen's ask. The open, before its generation can stream, so that the
// drain finds it with the generation's first record. Main thread.
void silence_ask(int32_t gen, bool asked);

// Whether gen's open asked. Writer thread (the drain), once per generation.
bool silence_asked(int32_t gen);

// ---- Tests only: the program never calls these -----------------------------

// Every ask forgotten, as at start-up.
void silence_ask_forget();

// Undoes status_writer_gone for a writer started again.
void status_writer_back();

// The queue back to how start-up leaves it: open, and empty (what waited is
// dropped unwritten). No writer may run meanwhile.
void status_reset();
