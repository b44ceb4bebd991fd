// The two callbacks the audio library calls on its own threads.
#include "capture/capture.h"
#include "output/status.h"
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

namespace {

// The first-audio delays of the latest generations, as the callback stamped
// them. The drain announces a generation only when it reaches its first record,
// which may be after later opens have replaced open_at; this keeps each
// generation's own figure until then. Slot m % k_stamps holds stamp m; the
// producer fills it, then publishes it by advancing stamp_n (release).
constexpr uint32_t k_stamps = 16;  // more generations opened than read only by a host that stalls and reopens
struct Stamp {
  std::atomic<int32_t> gen{0};
  std::atomic<double> ms{0};
};
Stamp stamps[k_stamps];
std::atomic<uint32_t> stamp_n{0};    // stamps ever published; only the capture callback stores it
std::atomic<uint32_t> stamp_from{0};  // stamps before this one are forgotten (tests)

}  // namespace

bool first_delay_of(int32_t gen, double& ms) {
  uint32_t n = stamp_n.load(std::memory_order_acquire);
  uint32_t from = stamp_from.load();
  for (uint32_t m = n; m-- > from && n - m <= k_stamps;) {
    const Stamp& s = stamps[m % k_stamps];
    int32_t g = s.gen.load(std::memory_order_relaxed);
    double delay = s.ms.load(std::memory_order_relaxed);
    // The slot is stamp m's only if the producer has not begun to fill it again
    // (with stamp m + k_stamps) while it was read.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (stamp_n.load(std::memory_order_relaxed) - m >= k_stamps) return false;
    if (g == gen) {
      ms = delay;
      return true;
    }
  }
  return false;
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
  if (first_gen.load() != g) {
    double now = now_ms();
    first_at.store(now, std::memory_order_relaxed);
    // open_at is g's own here: an open stores it before it stores cur_gen.
    uint32_t n = stamp_n.load(std::memory_order_relaxed);
    Stamp& s = stamps[n % k_stamps];
    // Release: a drain that reads either value then also sees the count that
    // says this slot is being filled anew.
    s.gen.store(g, std::memory_order_release);
    s.ms.store(now - open_at.load(std::memory_order_relaxed), std::memory_order_release);
    // Publish only after the slot is filled: the drain reads up to this counter.
    stamp_n.store(n + 1, std::memory_order_release);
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
  first_gen.store(k_no_gen);
  first_at.store(0);
  open_at.store(0);
  stamp_from.store(stamp_n.load());  // the stamps so far are forgotten
  lost.store(0);
  stopping.store(0);
  hold_until.store(0);
  route_reset();
}
