// The session: closing the device, hold and close, and the writer's check for a
// lost device or a warm window that ran out.
#include <cmath>

#include "capture/capture.h"
#include "output/output.h"
#include "platform/clock.h"
#include "platform/wake_sem.h"
#include "protocol/protocol.h"

ma_device dev;
std::mutex dev_lock;
bool dev_open = false;
char dev_key[600];
char dev_name[300];
std::atomic<int64_t> hold_until{0};

namespace {

// With PulseAudio, uninit alone joins a worker that waits on the server and is
// never woken once the stream has gone quiet (source suspended, stream killed,
// server gone); stopping first wakes it. Caller has set stopping.
void stop_and_uninit() {
  ma_device_stop(&dev);
  ma_device_uninit(&dev);
}

// now + ms as whole milliseconds, saturated: an absurdly long hold simply never ends.
int64_t deadline_after(double ms) {
  double at = std::trunc(now_ms() + ms);
  if (at >= 9223372036854775807.0) return INT64_MAX;
  return at < 1 ? 1 : static_cast<int64_t>(at);
}

}  // namespace

void dev_close(const char* why) {
  streaming.store(0);
  stopping.store(1);
  watch_stop();
  stop_and_uninit();
  stopping.store(0);
  // No callback runs any more: a gap at the end of this device's audio is
  // marked now rather than before the next device's first record.
  ring_mark_gap();
  dev_open = false;
  dev_key[0] = '\0';
  hold_until.store(0);
  lost.store(0);
  char text[k_closed_cap];
  status(ev_closed(text, why));
}

void dev_discard() {
  stopping.store(1);
  stop_and_uninit();
  stopping.store(0);
}

void handle_hold(double ms) {
  ms = request_ms(ms);
  bool open;
  {
    std::lock_guard lock(dev_lock);
    streaming.store(0);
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

void handle_close() {
  std::lock_guard lock(dev_lock);
  hold_until.store(0);
  if (dev_open) dev_close("closed");
  else status(k_ev_not_open);
}

void release_device() {
  std::lock_guard lock(dev_lock);
  if (dev_open) dev_close("quit");
}

void session_check() {
  std::lock_guard lock(dev_lock);
  if (!dev_open) {
    lost.store(0);  // a leftover from a device already closed
    return;
  }
  if (lost.load()) {
    dev_close("stopped");
    return;
  }
  int64_t until = hold_until.load();
  if (until >= 1 && now_ms() >= static_cast<double>(until)) dev_close("warm window over");
}
