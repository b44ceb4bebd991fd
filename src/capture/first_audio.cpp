// The first-audio stamps: the capture callback's record of when each
// generation's first audio arrived, kept until the drain announces it.
#include "capture/first_audio.h"

#include <atomic>

#include "platform/clock.h"

namespace {

std::atomic<int64_t> first_gen{k_no_gen};  // generation of the last first-audio stamp, or k_no_gen
std::atomic<double> first_at{0};           // relaxed; stored before first_gen
std::atomic<double> open_at{0};            // relaxed; stored by open before the generation streams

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

void first_audio_open(double at) { open_at.store(at, std::memory_order_relaxed); }

void first_audio_stamp(int32_t g) {
  if (first_gen.load() == g) return;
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

double first_audio_delay(int32_t gen) {
  double ms;
  if (!first_delay_of(gen, ms))
    ms = first_at.load(std::memory_order_relaxed) - open_at.load(std::memory_order_relaxed);
  return ms;
}

bool first_audio_at(double& at) {
  if (first_gen.load() == k_no_gen) return false;
  at = first_at.load(std::memory_order_relaxed);
  return true;
}

// ---- Tests and benchmarks only --------------------------------------------------

void first_audio_reset() {
  first_gen.store(k_no_gen);
  first_at.store(0);
  open_at.store(0);
  stamp_from.store(stamp_n.load());  // the stamps so far are forgotten
}

void first_audio_set_gen(int64_t gen) { first_gen.store(gen); }
int64_t first_audio_gen() { return first_gen.load(); }
void first_audio_set_at(double at) { first_at.store(at, std::memory_order_relaxed); }
double first_audio_first_at() { return first_at.load(std::memory_order_relaxed); }
void first_audio_set_open_at(double at) { open_at.store(at, std::memory_order_relaxed); }
double first_audio_open_at() { return open_at.load(std::memory_order_relaxed); }
