// The stall watch. A capture callback that has gone quiet for a second (two
// before the first one arrives, which a slow device may need) counts as an
// unrequested stop: "stopped", then the session check closes with "stopped".
#include "capture/capture.h"
#include "platform/audio_backend.h"

namespace {

constexpr double k_stall_ms = 1000;
constexpr double k_first_stall_ms = 2000;
constexpr double k_poll_ms = 250;  // how late a stall may be noticed

std::atomic<int> watching{0};        // 1 while a device is open
std::atomic<uint32_t> watch_epoch{0};  // one more for every device opened

// Writer thread only.
uint32_t seen_epoch = 0;
uint32_t seen_beats = 0;
double seen_at = 0;
bool seen_any = false;

}  // namespace

void watch_start() {
  if (!backend_needs_stall_watch()) return;
  watch_epoch.fetch_add(1);
  watching.store(1);
}

void watch_stop() { watching.store(0); }

double watch_wait_ms() { return watching.load() ? k_poll_ms : -1; }

bool watch_stalled(double now, uint32_t& epoch_out) {
  if (!watching.load() || lost.load()) return false;
  uint32_t epoch = watch_epoch.load();
  uint32_t beats = cb_beats.load(std::memory_order_relaxed);
  if (epoch != seen_epoch) {
    seen_epoch = epoch;
    seen_beats = beats;
    seen_at = now;
    seen_any = false;
    return false;
  }
  if (beats != seen_beats) {
    seen_beats = beats;
    seen_at = now;
    seen_any = true;
    return false;
  }
  epoch_out = epoch;
  return now - seen_at >= (seen_any ? k_stall_ms : k_first_stall_ms);
}

bool watch_still(uint32_t epoch) { return watching.load() && watch_epoch.load() == epoch; }
