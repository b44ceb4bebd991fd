// The status queue: events from any thread wait here for the writer.
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "output/output.h"
#include "platform/wake_sem.h"

namespace {

std::mutex q_lock;            // guards queue, q_n and q_closed; held for a few instructions only
char* queue[k_queue_slots];   // heap copies, in the order queued
int q_n = 0;
bool q_closed = false;        // the writer is gone: nobody will make room again
std::condition_variable q_room;  // signalled whenever the writer takes events out

}  // namespace

void status(const char* text) {
  size_t n = strlen(text) + 1;
  // Allocate before taking the lock, so the lock is never held across malloc.
  auto* copy = static_cast<char*>(malloc(n));
  if (!copy) return;
  memcpy(copy, text, n);
  {
    std::lock_guard lock(q_lock);
    if (q_n < k_queue_slots) {
      queue[q_n++] = copy;
      copy = nullptr;
    }
  }
  free(copy);  // null unless the queue was full
  wake_sem_signal();
}

void status_wait_room() {
  std::unique_lock lock(q_lock);
  q_room.wait(lock, [] { return q_n <= k_queue_slots - k_request_events - k_library_events || q_closed; });
}

void status_writer_gone() {
  {
    std::lock_guard lock(q_lock);
    q_closed = true;
  }
  q_room.notify_all();
}

void status_writer_back() {
  std::lock_guard lock(q_lock);
  q_closed = false;
}

int flush_status() {
  char* taken[k_queue_slots];
  int n;
  {
    std::lock_guard lock(q_lock);
    n = q_n;
    memcpy(taken, queue, sizeof(char*) * static_cast<size_t>(n));
    q_n = 0;
  }
  if (n > 0) q_room.notify_all();
  // Audio published before these events were queued goes out before them: a
  // "closed" is queued only once its device can deliver nothing more, so none
  // of that device's audio can follow it.
  int result = drain_gather();
  for (int i = 0; i < n && result == 0; ++i)
    result = frame_add(k_kind_status, taken[i], static_cast<uint32_t>(strlen(taken[i])), 0, 0);
  if (result == 0) result = frame_flush();
  // Written or not, the copies are done with once the batch is.
  for (int i = 0; i < n; ++i) free(taken[i]);
  return result;
}
