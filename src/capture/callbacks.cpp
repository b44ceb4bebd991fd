// The two callbacks the audio library calls on its own threads.
#include "capture/callbacks.h"

#include "capture/first_audio.h"
#include "capture/ring.h"
#include "capture/route.h"
#include "capture/session.h"
#include "output/status.h"
#include "platform/wake_sem.h"
#include "protocol/events.h"

std::atomic<int32_t> cur_gen{0};
std::atomic<int> streaming{0};
std::atomic<int> lost{0};
std::atomic<int> stopping{0};
std::atomic<uint32_t> cb_beats{0};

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
  if (first_gen.load() != g) first_audio_stamp(g);
  ring_append(g, static_cast<const float*>(input), frames);
  wake_sem_signal();
}

void note_loss() {
  streaming.store(0);
  // The notification and the stall watch may both notice the same loss.
  if (lost.exchange(1) == 0) status(k_ev_stopped);
}

void on_note(const ma_device_notification* note) {
  switch (note->type) {
    case ma_device_notification_type_rerouted:
      // The library keeps the old device's name: remember where the stream went.
      route_note_moved(note->pDevice);
      // However often the system moves the stream, one waiting event says so.
      status_coalesced(k_ev_device_changed);
      break;
    case ma_device_notification_type_stopped:
      // The program's own teardown also stops the device; that is no loss.
      if (!stopping.load() && !route_note_stopped()) note_loss();
      break;
    default:
      break;
  }
}

// ---- Tests and benchmarks only --------------------------------------------------

void capture_reset() {
  cur_gen.store(0);
  streaming.store(0);
  first_audio_reset();
  lost.store(0);
  stopping.store(0);
  hold_until.store(0);
  route_reset();
}
