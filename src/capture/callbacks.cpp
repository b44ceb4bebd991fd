// The two callbacks the audio library calls on its own threads.
#include "capture/callbacks.h"

#include <atomic>

#include "capture/dev_lock.h"
#include "capture/first_audio.h"
#include "platform/device_watch.h"
#include "platform/mutex.h"
#include "platform/wake_sem.h"
#include "protocol/events.h"
#include "ring/ring.h"
#include "status/status.h"

namespace {

// Shared with the library's threads; sequentially consistent unless said otherwise.
std::atomic<int32_t> cur_gen{0};    // generation of new audio; stored before streaming
std::atomic<int> streaming{0};      // 1: on_data takes audio
std::atomic<int> lost{0};           // the device stopped on its own
std::atomic<int> stopping{0};       // the program itself is stopping the device
std::atomic<int> stop_to_route{0};  // an unrequested stop is the route's to weigh
std::atomic<int> stop_seen{0};      // such a stop came and waits for the route
std::atomic<uint32_t> cb_beats{0};  // relaxed; one more per capture callback

// Where the library or the server moved the stream. A leaf lock: nothing is
// called while it is held.
Mutex moved_lock ACQUIRED_AFTER(dev_lock);
bool moved GUARDED_BY(moved_lock) = false;
ma_device_id moved_to GUARDED_BY(moved_lock);

}  // namespace

void streaming_start(int32_t gen) {
  cur_gen.store(gen);
  streaming.store(1);
}

void streaming_stop() { streaming.store(0); }

bool loss_noticed() { return lost.load() != 0; }

void loss_clear() { lost.store(0); }

void note_loss() {
  streaming.store(0);
  // The notification and the stall watch may both notice the same loss.
  if (lost.exchange(1) == 0) status(k_ev_stopped);
}

void device_stopping(bool on) { stopping.store(on ? 1 : 0); }

void stop_for_route(bool on) {
  stop_to_route.store(on ? 1 : 0);
  stop_seen.store(0);
}

bool stop_taken() { return stop_seen.exchange(0) != 0; }

uint32_t callback_beats() { return cb_beats.load(std::memory_order_relaxed); }

void note_placed(bool known, const ma_device_id& id) {
  MutexLock lock(moved_lock);
  moved = known;
  if (known) moved_to = id;
}

void note_moved_to(const ma_device_id& id) {
  MutexLock lock(moved_lock);
  moved_to = id;
  moved = true;
}

bool moved_taken(ma_device_id& id) {
  MutexLock lock(moved_lock);
  if (!moved) return false;
  moved = false;
  id = moved_to;
  return true;
}

void on_data(ma_device*, void*, const void* input, ma_uint32 frames) {
  // The stall watch only needs to know that the device still calls back, held or not.
  cb_beats.fetch_add(1, std::memory_order_relaxed);
  if (!input || frames == 0) return;
  if (!streaming.load()) {
    // Held or closing: no record of this device may follow, so a gap left by
    // the last drops is marked now, at the end of its own generation, not before
    // the first record of the next one.
    if (ring_mark_gap()) wake_sem_signal();
    return;
  }
  int32_t g = cur_gen.load();
  // Stamp before the space test: the first audio of a generation was captured
  // now even if its record is then dropped.
  first_audio_stamp(g);
  ring_append(g, static_cast<const float*>(input), frames);
  wake_sem_signal();
}

void on_note(const ma_device_notification* note) {
  switch (note->type) {
    case ma_device_notification_type_rerouted: {
      // The library keeps the old device's name: remember where the stream went.
      ma_device_id id;
      if (note->pDevice && note->pDevice->pContext && device_current_id(note->pDevice, id)) note_moved_to(id);
      // However often the system moves the stream, one waiting event says so.
      status_coalesced(k_ev_device_changed);
      break;
    }
    case ma_device_notification_type_stopped: {
      // The program's own teardown also stops the device; that is no loss. Nor
      // is a stop the library reports while no device of the session runs:
      // Core Audio may deliver an old unit's stop after its teardown, between a
      // reroute's teardown and the new device's start, when the one device
      // object the library reports it on is not running anything.
      const ma_device_state state = note->pDevice ? ma_device_get_state(note->pDevice) : ma_device_state_started;
      if (state == ma_device_state_uninitialized || state == ma_device_state_stopped) break;
      if (stopping.load()) break;
      if (!stop_to_route.load()) {
        note_loss();
        break;
      }
      // A followed default's unit stops before the system names the new
      // default: the route waits a moment for it rather than a loss at once.
      stop_seen.store(1);
      wake_sem_signal();
      break;
    }
    default:
      break;
  }
}

// ---- Tests and benchmarks only --------------------------------------------------

void callbacks_reset() {
  cur_gen.store(0);
  streaming.store(0);
  lost.store(0);
  stopping.store(0);
  stop_to_route.store(0);
  stop_seen.store(0);
  MutexLock lock(moved_lock);
  moved = false;
}

void callbacks_set_gen(int32_t gen) { cur_gen.store(gen); }
void callbacks_set_streaming(int on) { streaming.store(on); }
int callbacks_streaming() { return streaming.load(); }
void callbacks_set_lost(int on) { lost.store(on); }
int callbacks_lost() { return lost.load(); }
void callbacks_set_stopping(int on) { stopping.store(on); }
int callbacks_stopping() { return stopping.load(); }
void callbacks_add_beats(uint32_t n) { cb_beats.fetch_add(n, std::memory_order_relaxed); }
