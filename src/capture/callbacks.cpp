// The two callbacks the audio library calls on its own threads.
#include "capture/capture.h"
#include "output/output.h"
#include "platform/clock.h"
#include "platform/wake_sem.h"
#include "protocol/protocol.h"

std::atomic<int32_t> cur_gen{0};
std::atomic<int> streaming{0};
std::atomic<int64_t> first_gen{k_no_gen};
std::atomic<double> first_at{0};
std::atomic<double> open_at{0};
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
  if (first_gen.load() != g) {
    first_at.store(now_ms(), std::memory_order_relaxed);
    first_gen.store(g);
  }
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
      // However often the system moves the stream, one waiting event says so.
      status_coalesced(k_ev_device_changed);
      break;
    case ma_device_notification_type_stopped:
      // The program's own teardown also stops the device; that is no loss.
      if (!stopping.load()) note_loss();
      break;
    default:
      break;
  }
}
