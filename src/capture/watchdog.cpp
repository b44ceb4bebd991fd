// The stall watch. A capture callback that has gone quiet past the backend's
// allowance (a longer one before its first call, which a slow device may need)
// counts as an unrequested stop: "stopped", then the session check closes with
// "stopped". Silence is measured in awake time, so that a sleep is no stall.
#include "capture/capture.h"
#include "platform/audio_backend.h"
#include "platform/awake_clock.h"

namespace {

// How late a stall may be noticed. It also bounds the writer's wait while a
// device is open, so a warm window that ran out during a sleep closes this soon
// after the wake (the writer's wait on macOS does not count sleep).
constexpr double k_poll_ms = 250;

std::atomic<int> watching{0};          // 1 while a device is open
std::atomic<uint32_t> watch_epoch{0};  // one more for every device opened
std::atomic<AwakeClock> watch_clock{awake_ms};

// Writer thread only.
uint32_t seen_epoch = 0;
uint32_t seen_beats = 0;
double seen_at = 0;
bool seen_any = false;

}  // namespace

void watch_start() {
  watch_epoch.fetch_add(1);
  watching.store(1);
}

void watch_stop() { watching.store(0); }

double watch_wait_ms() { return watching.load() ? k_poll_ms : -1; }

double watch_now_ms() { return watch_clock.load()(); }

void watch_use_clock(AwakeClock clock) { watch_clock.store(clock ? clock : awake_ms); }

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
  const BackendPolicy& policy = backend_policy();
  return now - seen_at >= (seen_any ? policy.stall_ms : policy.first_stall_ms);
}

bool watch_still(uint32_t epoch) { return watching.load() && watch_epoch.load() == epoch; }
