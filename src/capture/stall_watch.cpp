// The stall watch. A capture callback that has gone quiet past the backend's
// allowance (a longer one before its first call, which a slow device may need)
// counts as an unrequested stop: the session tells "stopped", then its check
// closes with "stopped". Silence is measured in awake time, so that a sleep is
// no stall.
#include "capture/stall_watch.h"

#include <atomic>

#include "capture/callbacks.h"
#include "platform/audio_backend.h"
#include "platform/awake_clock.h"

namespace {

// How late a stall may be noticed. It also bounds the writer's wait while a
// device is open, so a warm window that ran out during a sleep closes this soon
// after the wake (the writer's wait on macOS does not count sleep).
constexpr double k_poll_ms = 250;

std::atomic<int> stall_watching{0};    // 1 while a device is open
std::atomic<uint32_t> stall_epoch{0};  // one more for every device opened
std::atomic<AwakeClock> stall_clock{awake_ms};

// What the last look saw. Writer thread only.
uint32_t stall_seen_epoch = 0;
uint32_t stall_seen_beats = 0;
double stall_seen_at = 0;
bool stall_seen_any = false;

// Whether the watched device's callback has been quiet past the allowance of
// the backend policy in force by now (awake ms); epoch names that device, for
// stall_still. Writer thread.
bool stall_found(double now, uint32_t& epoch_out) {
  if (!stall_watching.load() || loss_noticed()) return false;
  uint32_t epoch = stall_epoch.load();
  uint32_t beats = callback_beats();
  if (epoch != stall_seen_epoch) {
    stall_seen_epoch = epoch;
    stall_seen_beats = beats;
    stall_seen_at = now;
    stall_seen_any = false;
    return false;
  }
  if (beats != stall_seen_beats) {
    stall_seen_beats = beats;
    stall_seen_at = now;
    stall_seen_any = true;
    return false;
  }
  epoch_out = epoch;
  const BackendPolicy& policy = backend_policy();
  return now - stall_seen_at >= (stall_seen_any ? policy.stall_ms : policy.first_stall_ms);
}

}  // namespace

void stall_watch_start() {
  stall_epoch.fetch_add(1);
  stall_watching.store(1);
}

void stall_watch_stop() { stall_watching.store(0); }

double stall_watch_wait_ms() { return stall_watching.load() ? k_poll_ms : -1; }

double stall_watch_now_ms() { return stall_clock.load()(); }

void stall_watch_use_clock(AwakeClock clock) { stall_clock.store(clock ? clock : awake_ms); }

bool stall_watch_found(uint32_t& epoch) { return stall_found(stall_watch_now_ms(), epoch); }

bool stall_watch_still(uint32_t epoch) { return stall_watching.load() && stall_epoch.load() == epoch; }
