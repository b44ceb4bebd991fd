// The session: closing the device, hold and close, and what the writer does for
// it: how long it may sleep, and its check for a lost device or a warm window
// that ran out (a callback that went quiet is the stall watch's, stall_watch.cpp;
// a reroute or a device gone is the route's, route.cpp).
#include "capture/session.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "capture/callbacks.h"
#include "capture/open.h"
#include "capture/ring.h"
#include "capture/route.h"
#include "capture/stall_watch.h"
#include "output/status.h"
#include "platform/audio_backend.h"
#include "platform/clock.h"
#include "platform/wake_sem.h"
#include "protocol/events.h"
#include "protocol/json.h"
#include "protocol/parser.h"

namespace {

bool dev_open GUARDED_BY(dev_lock) = false;
char dev_key[k_dev_key_bytes] GUARDED_BY(dev_lock);  // id LF name of the request that opened it
char dev_name[300] GUARDED_BY(dev_lock);
// The warm-window deadline, whole ms; 0 = none. Stored under dev_lock (and
// cleared by any thread); the writer reads it without.
std::atomic<int64_t> hold_until{0};

// now + ms as whole milliseconds, saturated: an absurdly long hold simply never ends.
int64_t deadline_after(double ms) {
  double at = std::trunc(now_ms() + ms);
  if (at >= 9223372036854775807.0) return INT64_MAX;
  return at < 1 ? 1 : static_cast<int64_t>(at);
}

}  // namespace

// PulseAudio needs the stop: its uninit alone joins a worker that waits on the
// server and is never woken once the stream has gone quiet (source suspended,
// stream killed, server gone); stopping first wakes it. Core Audio must not
// have it: its stop waits for an is-running notification that never comes while
// a device switch is under way or after a sleep stopped the unit behind the
// library's back, and this thread would hang there holding dev_lock, with the
// writer behind it. Uninit disposes of the unit, which stops it.
void device_teardown() {
  device_stopping(true);
  if (backend_policy().stop_before_uninit) ma_device_stop(&dev);
  ma_device_uninit(&dev);
  device_stopping(false);
}

void dev_close(const char* why) {
  streaming_stop();
  stall_watch_stop();
  route_watch_stop();
  device_teardown();
  dev_forget(why);
}

void dev_forget(const char* why) {
  // The watches were stopped before the device was torn down.
  streaming_stop();
  // No callback runs any more: a gap at the end of this device's audio is
  // marked now rather than before the next device's first record.
  ring_mark_gap();
  dev_open = false;
  dev_key[0] = '\0';
  hold_until.store(0);
  loss_clear();
  char text[k_closed_cap];
  status(ev_closed(text, why));
}

void dev_discard() { device_teardown(); }

void session_opened(const char* key, const char* name) {
  dev_open = true;
  copy_text(dev_key, sizeof dev_key, key);
  copy_text(dev_name, sizeof dev_name, name);
}

bool dev_is_open() { return dev_open; }

bool dev_opened_for(const char* key) { return strcmp(dev_key, key) == 0; }

const char* dev_shown_name() { return dev_name; }

void dev_rename(const char* name) { copy_text(dev_name, sizeof dev_name, name); }

void hold_cancel() { hold_until.store(0); }

void handle_hold(double ms) {
  ms = request_ms(ms);
  bool open;
  {
    MutexLock lock(dev_lock);
    streaming_stop();
    if (dev_open) {
      if (ms <= 0) dev_close("closed");
      else hold_until.store(deadline_after(ms));
    }
    open = dev_open;
  }
  char text[k_held_cap];
  status(ev_held(text, open, ms));
  wake_sem_signal();  // the writer re-computes its wait with the new deadline
}

bool close_device() {
  MutexLock lock(dev_lock);
  hold_until.store(0);
  if (!dev_open) return false;
  dev_close("closed");
  return true;
}

void release_device() {
  MutexLock lock(dev_lock);
  if (dev_open) dev_close("quit");
}

double session_wait_ms(double now) {
  double wait = -1;
  int64_t until = hold_until.load();
  if (until >= 1) {
    wait = static_cast<double>(until) - now;
    if (wait < 0) wait = 0;
  } else if (loss_noticed()) {
    wait = 50;  // the close follows soon even if nothing else wakes the writer
  }
  for (double look : {stall_watch_wait_ms(), route_wait_ms(now)})
    if (look >= 0 && (wait < 0 || look < wait)) wait = look;
  return wait;
}

bool session_due(double now) {
  int64_t until = hold_until.load();
  if (until >= 1 && now >= static_cast<double>(until)) return true;
  return loss_noticed() || route_due(now);
}

void session_check() {
  MutexLock lock(dev_lock);
  // A reroute or a device gone first: either may end in a loss closed below.
  route_check(now_ms());
  if (!dev_open) {
    loss_clear();  // a leftover from a device already closed
    return;
  }
  if (loss_noticed()) {
    dev_close("stopped");
    return;
  }
  int64_t until = hold_until.load();
  if (until >= 1 && now_ms() >= static_cast<double>(until)) dev_close("warm window over");
}

// ---- Tests only --------------------------------------------------------------

void dev_open_set(bool open) { dev_open = open; }

int64_t hold_deadline() { return hold_until.load(); }

void hold_deadline_set(int64_t ms) { hold_until.store(ms); }
