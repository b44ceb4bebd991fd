// The status queue: events from any thread wait here for the writer.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/audio_error.h"
#include "platform/mutex.h"
#include "platform/wake_sem.h"
#include "protocol/events.h"
#include "protocol/json.h"
#include "ring/ring.h"
#include "status/status.h"

Mutex q_lock;  // held for a few instructions only; a leaf: nothing is taken under it

namespace {

Queued queue[k_queue_slots] GUARDED_BY(q_lock);  // heap copies, in the order queued
int q_n GUARDED_BY(q_lock) = 0;
bool q_closed GUARDED_BY(q_lock) = false;  // the writer is gone: nobody will make room again
// q_n as the writer may read it without the lock: stored under q_lock with
// release, after the queue holds what it counts. Most writer cycles find the
// queue empty, and a look at this costs no lock round trip.
std::atomic<int> q_count{0};
CondVar q_room;  // signalled whenever the writer takes events out; waited on with q_lock

// Where the event stands among the audio: after every record published so far.
// Taken under q_lock, so that the stamps grow in queue order.
uint64_t audio_so_far() { return ring_published(); }

// Queues a heap copy of text and wakes the writer. With coalesce, a copy of the
// same text already waiting moves to the end of the queue instead (the news
// stands where it last happened; the events between keep their order).
void enqueue(const char* text, bool coalesce) {
  size_t n = strlen(text) + 1;
  // Allocate before taking the lock, so the lock is never held across malloc.
  auto* copy = static_cast<char*>(malloc(n));
  if (!copy) return;
  memcpy(copy, text, n);
  {
    MutexLock lock(q_lock);
    int at = 0;
    if (coalesce)
      while (at < q_n && strcmp(queue[at].text, text) != 0) ++at;
    if (coalesce && at < q_n) {
      Queued waiting = queue[at];
      memmove(queue + at, queue + at + 1, sizeof(Queued) * static_cast<size_t>(q_n - at - 1));
      waiting.audio_before = audio_so_far();
      queue[q_n - 1] = waiting;
    } else if (q_n < k_queue_slots) {
      queue[q_n++] = {copy, audio_so_far()};
      q_count.store(q_n, std::memory_order_release);
      copy = nullptr;
    }
  }
  free(copy);  // null unless a copy was waiting or the queue was full
  wake_sem_signal();
}

}  // namespace

void status(const char* text) { enqueue(text, false); }

void status_coalesced(const char* text) { enqueue(text, true); }

void status_error(int32_t gen, const char* stage, int32_t code, const char* msg) {
  if (!msg) msg = audio_error_text(code);
  char esc[k_esc_msg_cap];
  jesc(msg, esc, sizeof esc);
  char text[k_error_cap];
  status(ev_error(text, gen, stage, code, esc));
}

void status_wait_room() {
  MutexLock lock(q_lock);
  while (q_n > k_room_limit && !q_closed) q_room.wait(q_lock);
}

void status_writer_gone() {
  {
    MutexLock lock(q_lock);
    q_closed = true;
  }
  q_room.notify_all();
}

void status_writer_back() {
  MutexLock lock(q_lock);
  q_closed = false;
}

int status_take(Queued (&taken)[k_queue_slots]) {
  // Acquire: pairs with the enqueue's release. An event queued after this look
  // has signalled the writer, whose next cycle takes it.
  if (q_count.load(std::memory_order_acquire) == 0) return 0;
  int n;
  {
    MutexLock lock(q_lock);
    n = q_n;
    memcpy(taken, queue, sizeof(Queued) * static_cast<size_t>(n));
    q_n = 0;
    q_count.store(0, std::memory_order_relaxed);
  }
  if (n > 0) q_room.notify_all();
  return n;
}

// ---- Tests only -----------------------------------------------------------------

void status_reset() {
  status_writer_back();
  Queued taken[k_queue_slots];
  int n = status_take(taken);
  for (int i = 0; i < n; ++i) free(taken[i].text);
}
