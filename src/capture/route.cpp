// Where the stream runs, watched: the default followed by the program, a
// device gone or at another rate, the name after a move.
#include "capture/route.h"

#include <atomic>

#include "capture/callbacks.h"
#include "capture/context.h"
#include "capture/device.h"
#include "capture/open.h"
#include "platform/default_input.h"
#include "platform/device_watch.h"
#include "platform/wake_sem.h"

namespace {

// How long a gone device that follows the default waits for the system to
// choose another: an unplugged default reports its unit's stop before the HAL
// names the new default. Short enough that a loss is still told within a second.
constexpr double k_default_grace_ms = 500;

// How long a device whose rate changed in place is left to settle before it is
// set up again: a Bluetooth headset's profile switch may change the rate more
// than once. Each change starts the wait anew, up to the bound.
constexpr double k_rate_settle_ms = 100;
constexpr double k_rate_settle_max_ms = 1000;

// Raised by the platform's callbacks on the system's threads, taken by the writer.
std::atomic<int> route_default_moved{0};
std::atomic<uint32_t> route_gone{0};        // token of a device reported gone; 0: none
std::atomic<double> route_gone_since{0};    // a followed device gone, waiting for a new default; 0: none
std::atomic<uint32_t> route_rate{0};        // token of a device whose rate changed; 0: none
// The writer's own: a rate change waiting to settle (first and latest notice); 0: none.
std::atomic<double> route_rate_first{0};
std::atomic<double> route_rate_last{0};

uint32_t route_tokens GUARDED_BY(dev_lock) = 0;  // tokens handed out; never 0 once a device is watched
ma_device_id route_id GUARDED_BY(dev_lock);      // what the open device was opened by
// Stored under dev_lock; atomic because the platform's callbacks and the tests read them.
std::atomic<uint32_t> route_token{0};  // the open device's; 0: none
std::atomic<int> route_follows{0};     // the open device follows the default
bool route_no_bluetooth GUARDED_BY(dev_lock) = false;  // and does so avoiding a Bluetooth default

// The time a rate change waiting to settle is due; 0: none waits.
double rate_due_at() {
  const double first = route_rate_first.load();
  if (first <= 0) return 0;
  const double last = route_rate_last.load();
  const double settled = last + k_rate_settle_ms;
  const double bound = first + k_rate_settle_max_ms;
  return settled < bound ? settled : bound;
}

RouteVerdict reopen_on(const ma_device_id& to, bool follows) {
  RouteVerdict verdict;
  verdict.kind = RouteVerdict::reopen;
  verdict.to = to;
  verdict.follows = follows;
  return verdict;
}

RouteVerdict lost() {
  RouteVerdict verdict;
  verdict.kind = RouteVerdict::lost;
  return verdict;
}

}  // namespace

void route_watch_start(bool follows, bool no_bluetooth, const ma_device_id& id) {
  route_follows.store(follows ? 1 : 0);
  route_no_bluetooth = no_bluetooth;
  route_id = id;
  route_gone_since.store(0);
  route_rate_first.store(0);
  route_rate_last.store(0);
  // A followed default's unit stop is the route's to weigh, as a device gone.
  stop_for_route(follows);
  if (++route_tokens == 0) ++route_tokens;
  route_token.store(route_tokens);
  device_watch(route_tokens, on_device_gone, on_device_rate);
}

void route_watch_stop() {
  device_watch_stop();
  route_token.store(0);
  route_follows.store(0);
  stop_for_route(false);
  route_gone_since.store(0);
  route_rate_first.store(0);
  route_rate_last.store(0);
}

// Nothing where the server moves the stream itself.
void route_follow_default() { default_input_watch(on_default_input_changed); }

void on_default_input_changed() {
  route_default_moved.store(1);
  wake_sem_signal();
}

void on_device_gone(uint32_t token) {
  route_gone.store(token);
  wake_sem_signal();
}

void on_device_rate(uint32_t token) {
  route_rate.store(token);
  wake_sem_signal();
}

bool route_due(double now) {
  if (route_default_moved.load() || route_gone.load() || route_rate.load()) return true;
  const double rate_at = rate_due_at();
  if (rate_at > 0 && now >= rate_at) return true;
  double since = route_gone_since.load();
  return since > 0 && now - since >= k_default_grace_ms;
}

double route_wait_ms(double now) {
  double wait = -1;
  const double since = route_gone_since.load();
  if (since > 0) wait = since + k_default_grace_ms - now;
  const double rate_at = rate_due_at();
  if (rate_at > 0 && (wait < 0 || rate_at - now < wait)) wait = rate_at - now;
  if (wait < 0 && (since > 0 || rate_at > 0)) return 0;
  return wait;
}

RouteVerdict route_check(double now, bool device_open) {
  const bool moved = route_default_moved.exchange(0) != 0;
  const uint32_t gone = route_gone.exchange(0);
  const uint32_t rate = route_rate.exchange(0);
  // An unrequested stop of a followed default is taken as the device gone.
  const bool stopped = stop_taken();
  if (!device_open || loss_noticed()) {
    route_gone_since.store(0);
    route_rate_first.store(0);
    return {};
  }
  // Alive at another rate: set up again on the same device once the rate has
  // settled, unless it is gone or the default moves on meanwhile.
  if (rate != 0 && rate == route_token.load()) {
    if (route_rate_first.load() <= 0) route_rate_first.store(now > 0 ? now : 1);
    route_rate_last.store(now);
  }
  const bool this_gone = stopped || (gone != 0 && gone == route_token.load());
  const double rate_at = rate_due_at();
  if (!this_gone && !moved && route_gone_since.load() <= 0 && rate_at > 0) {
    if (now < rate_at) return {};
    route_rate_first.store(0);
    route_rate_last.store(0);
    return reopen_on(route_id, route_follows.load() != 0);
  }
  if (!route_follows.load()) return this_gone ? lost() : RouteVerdict{};
  if (this_gone && route_gone_since.load() <= 0) route_gone_since.store(now > 0 ? now : 1);
  const double since = route_gone_since.load();
  if (!moved && since <= 0) return {};
  ma_device_id to;
  bool avoided = false;
  if (default_choice(route_no_bluetooth, to, avoided) && !ma_device_id_equal(&to, &route_id)) return reopen_on(to, true);
  // The default is still this device, or there is none: a device that is gone
  // waits a moment for the system to choose another, then is lost.
  if (since > 0 && now - since >= k_default_grace_ms) {
    route_gone_since.store(0);
    return lost();
  }
  return {};
}

bool route_moved_name(ma_device_info& info) {
  ma_device_id id;
  if (!moved_taken(id)) return false;
  // Where it was asked to go: the name it was opened with is that device's.
  if (ma_device_id_equal(&id, &route_id)) return false;
  // A server that cannot say leaves the name it had.
  if (context_device_info(id, info) != MA_SUCCESS) return false;
  route_id = id;
  return true;
}

bool route_device(ma_device_id& id) {
  const ma_device_id none{};
  if (ma_device_id_equal(&route_id, &none)) return false;
  id = route_id;
  return true;
}

// ---- Tests and benchmarks only --------------------------------------------------

void route_reset() {
  route_default_moved.store(0);
  route_gone.store(0);
  route_gone_since.store(0);
  route_rate.store(0);
  route_rate_first.store(0);
  route_rate_last.store(0);
  route_token.store(0);
  route_follows.store(0);
}

uint32_t route_watched_token() { return route_token.load(); }
