// The session: the one place that decides what happens to the device. Opening
// it for a request, hold and close, and what the writer does for it: how long
// it may sleep, the stall look, and its check, which acts on what the route saw
// and closes a lost device or one whose warm window ran out.
#include "capture/session.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "capture/callbacks.h"
#include "capture/context.h"
#include "capture/device.h"
#include "capture/first_audio.h"
#include "capture/open.h"
#include "capture/route.h"
#include "capture/stall_watch.h"
#include "platform/audio_backend.h"
#include "platform/clock.h"
#include "platform/device_transport.h"
#include "protocol/events.h"
#include "protocol/json.h"
#include "ring/ring.h"
#include "status/quitting.h"
#include "status/status.h"

namespace {

bool dev_open GUARDED_BY(dev_lock) = false;
char dev_key[k_dev_key_bytes] GUARDED_BY(dev_lock);  // id LF name of the request that opened it
bool dev_no_bluetooth GUARDED_BY(dev_lock) = false;   // and its rule on a Bluetooth default
char dev_name[k_dev_name_bytes] GUARDED_BY(dev_lock);
const char* dev_transport GUARDED_BY(dev_lock) = k_transport_unknown;  // of the device heard
// The warm-window deadline, whole ms; 0 = none. Stored under dev_lock (and
// cleared by any thread); the writer reads it without.
std::atomic<int64_t> hold_until{0};

// now + ms as whole milliseconds, saturated: an absurdly long hold simply never ends.
int64_t deadline_after(double ms) {
  double at = std::trunc(now_ms() + ms);
  if (at >= 9223372036854775807.0) return INT64_MAX;
  return at < 1 ? 1 : static_cast<int64_t>(at);
}

// The device key names what the host asked for: id, a line feed, name; cut to fit.
void make_key(char (&key)[k_dev_key_bytes], const char* id, const char* name) {
  size_t n = strnlen(id, sizeof key - 1);
  memcpy(key, id, n);
  if (n < sizeof key - 1) key[n++] = '\n';
  copy_text(key + n, sizeof key - n, name);
}

// How the device heard reaches the machine, asked once for each device named.
void learn_transport() REQUIRES(dev_lock) {
  ma_device_id id;
  dev_transport = route_device(id) ? context_device_transport(id) : k_transport_unknown;
}

// Names the open device as what is heard: where the server placed the stream,
// or moved it since it started. True when the name changed.
bool rename_as_heard() REQUIRES(dev_lock) {
  ma_device_info info;
  if (!route_moved_name(info)) return false;
  copy_text(dev_name, sizeof dev_name, info.name);
  return true;
}

// The end of a device the session had open, already torn down with its
// watches stopped: nothing more of it reaches the ring, and "closed" says why.
void forget(const char* why) REQUIRES(dev_lock) {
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

// Stops the open device's watches and tears it down, before it is forgotten
// or replaced.
void unwatch_and_tear_down() REQUIRES(dev_lock) {
  stall_watch_stop();
  route_watch_stop();
  device_teardown();
}

// Closes the open device: its watches stopped, torn down, forgotten.
void close_open(const char* why) REQUIRES(dev_lock) {
  streaming_stop();
  unwatch_and_tear_down();
  forget(why);
}

// Tears the device down and starts `to` in its place, in the same session: the
// generation, streaming or held, and the warm window stay as they are. A new
// device that fails is a loss, told at once. `follows`: the new device follows
// the default as the old one did.
void reopen(const ma_device_id& to, bool follows) REQUIRES(dev_lock) {
  unwatch_and_tear_down();
  ma_device_id id = to;
  if (device_start(&id) != MA_SUCCESS) {
    note_loss();
    forget("stopped");
    return;
  }
  copy_text(dev_name, sizeof dev_name, device_name());
  stall_watch_start();
  route_watch_start(follows, dev_no_bluetooth, id);
  learn_transport();
  status_coalesced(k_ev_device_changed);
}

}  // namespace

bool session_begin() {
  const bool made = context_create();
  route_follow_default();
  return made;
}

void session_opened(const char* key, const Opened& opened) {
  dev_open = true;
  copy_text(dev_key, sizeof dev_key, key);
  dev_no_bluetooth = opened.no_bluetooth;
  copy_text(dev_name, sizeof dev_name, device_name());
  stall_watch_start();
  route_watch_start(opened.as_default && backend_policy().follows_default_itself, opened.no_bluetooth, opened.id);
  rename_as_heard();
  learn_transport();
}

void session_open(const OpenAsk& ask, OpenReply& reply) {
  double t0 = now_ms();
  char key[k_dev_key_bytes];
  make_key(key, ask.id, ask.name);

  MutexLock lock(dev_lock);
  if (quitting_now()) {
    reply.outcome = OpenReply::quitting;
    return;
  }
  hold_until.store(0);
  const char* how = nullptr;
  if (dev_open) {
    if (loss_noticed()) close_open("stopped");  // a lost device is never reused
    if (dev_open && strcmp(dev_key, key) == 0 && dev_no_bluetooth == ask.no_bluetooth) {
      how = "warm";
    } else if (dev_open) {
      close_open("another device");
    }
  }
  // The generation is in place before the first callback of a new device, so
  // that its very first audio already belongs to it.
  silence_ask(ask.gen, ask.silence);
  first_audio_open(t0);
  streaming_start(ask.gen);

  if (!how) {
    // A server that restarted leaves the context with a dead connection, and a
    // device would open on it all the same (it connects by itself) but be named
    // and chosen from the dead one: reach the new server first.
    bool renewed = context_refresh(dev_open);
    Opened opened;
    ma_result result = open_chain(ask.id, ask.name, ask.no_bluetooth, opened);
    // The server may also go between that look and the open: once more, anew.
    if (result != MA_SUCCESS && !renewed && context_renew())
      result = open_chain(ask.id, ask.name, ask.no_bluetooth, opened);
    if (result != MA_SUCCESS) {
      streaming_stop();
      reply.outcome = OpenReply::failed;
      reply.result = result;
      return;
    }
    session_opened(key, opened);
    how = opened.how;
  } else {
    // Moved by the server since it was opened: named as what is heard now.
    if (rename_as_heard()) learn_transport();
  }

  reply.outcome = OpenReply::opened;
  reply.result = MA_SUCCESS;
  reply.how = how;
  copy_text(reply.name, sizeof reply.name, dev_name);
  reply.transport = dev_transport;
  const DeviceFormat format = device_format();
  reply.rate = format.rate;
  reply.channels = format.channels;
  reply.device_rate = format.device_rate;
  reply.device_channels = format.device_channels;
  reply.ms = now_ms() - t0;
}

bool session_hold(double ms) {
  MutexLock lock(dev_lock);
  streaming_stop();
  if (dev_open) {
    if (ms <= 0) close_open("closed");
    else hold_until.store(deadline_after(ms));
  }
  return dev_open;
}

bool session_close(const char* why) {
  MutexLock lock(dev_lock);
  hold_until.store(0);
  if (!dev_open) return false;
  close_open(why);
  return true;
}

bool dev_is_open() { return dev_open; }

const char* dev_shown_name() { return dev_name; }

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

void session_reroute(double now) {
  const RouteVerdict verdict = route_check(now, dev_open);
  switch (verdict.kind) {
    case RouteVerdict::reopen: reopen(verdict.to, verdict.follows); break;
    case RouteVerdict::lost: note_loss(); break;
    case RouteVerdict::stay: break;
  }
}

void session_check() {
  MutexLock lock(dev_lock);
  // A reroute or a device gone first: either may end in a loss closed below.
  session_reroute(now_ms());
  if (!dev_open) {
    loss_clear();  // a leftover from a device already closed
    return;
  }
  if (loss_noticed()) {
    close_open("stopped");
    return;
  }
  int64_t until = hold_until.load();
  if (until >= 1 && now_ms() >= static_cast<double>(until)) close_open("warm window over");
}

void session_stall_look(double) {
  uint32_t epoch = 0;
  if (!stall_watch_found(epoch)) return;
  if (!dev_lock.try_lock()) return;
  if (dev_open && stall_watch_still(epoch) && !loss_noticed()) note_loss();
  dev_lock.unlock();
}

// ---- Tests only --------------------------------------------------------------

void capture_reset() {
  callbacks_reset();
  first_audio_reset();
  hold_until.store(0);
  route_reset();
}

void dev_open_set(bool open) { dev_open = open; }

int64_t hold_deadline() { return hold_until.load(); }

void hold_deadline_set(int64_t ms) { hold_until.store(ms); }
