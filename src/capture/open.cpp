// Opening the capture device: the one device configuration, warm reuse of the
// open device, else the chain by id, by name, then the system default input.
#include "capture/open.h"

#include <cstring>

#include "capture/callbacks.h"
#include "capture/context.h"
#include "capture/first_audio.h"
#include "capture/route.h"
#include "capture/session.h"
#include "capture/stall_watch.h"
#include "output/quitting.h"
#include "output/status.h"
#include "platform/audio_backend.h"
#include "platform/clock.h"
#include "platform/default_input.h"
#include "platform/device_cleanup.h"
#include "protocol/events.h"
#include "protocol/json.h"
#include "protocol/parser.h"

ma_device dev;

ma_device_config device_config(const ma_device_id* id) {
  ma_device_config config = ma_device_config_init(ma_device_type_capture);
  config.sampleRate = 16000;
  config.periodSizeInFrames = 0;
  config.periodSizeInMilliseconds = 10;  // 160 frames a callback at 16 kHz
  // The PulseAudio backend asks the server to keep periods x period for us (the
  // library's default of 3 is 30 ms); latency stays one period. Core Audio
  // keeps no such buffer and ignores it.
  config.periods = k_server_buffer_ms / 10;
  config.dataCallback = on_data;
  config.notificationCallback = on_note;
  config.resampling.linear.lpfOrder = 8;
  config.capture.pDeviceID = id;
  config.capture.format = ma_format_f32;
  config.capture.channels = 1;
  return config;
}

ma_result device_start(const ma_device_id* id) {
  ma_device_config config = device_config(id);
  ma_result result = ma_device_init(&ctx, &config, &dev);
  if (result != MA_SUCCESS) {
    release_failed_device(&dev);
    return result;
  }
  // The library names the device it asked for; the server may have put the
  // stream elsewhere. Read now, before the library's thread runs the stream.
  route_note_placed(&dev);
  result = ma_device_start(&dev);
  if (result != MA_SUCCESS) dev_discard();
  return result;
}

bool default_device_id(ma_device_id& id) {
  if (default_input_id(&ctx, id)) return true;
  ma_device_info* infos = nullptr;
  ma_uint32 count = 0;
  if (ma_context_get_devices(&ctx, nullptr, nullptr, &infos, &count) != MA_SUCCESS) return false;
  for (ma_uint32 i = 0; i < count; ++i) {
    if (infos[i].isDefault) {
      id = infos[i].id;
      return true;
    }
  }
  return false;
}

ma_result device_start_default(ma_device_id& id) {
  memset(&id, 0, sizeof id);
  if (!backend_policy().follows_default_itself) return device_start(nullptr);
  if (!default_device_id(id)) return MA_NO_DEVICE;
  return device_start(&id);
}

void dev_opened(const char* key, bool as_default, const ma_device_id& id) {
  session_opened(key, dev.capture.name);
  stall_watch_start();
  route_watch_start(as_default && backend_policy().follows_default_itself, id);
  // Named as what is heard: where the server placed the stream, or moved it
  // since it started.
  route_rename();
}

namespace {

// What the open device was opened by: an id, or the default (followed by the
// program where the policy says so).
struct Opened {
  ma_device_id id;
  bool as_default = false;
};

// A device that refused access is there but held by another process (hog
// mode on a Mac): the host is told it is busy rather than not found.
bool refused(ma_result result) { return result == MA_ACCESS_DENIED || result == MA_BUSY; }

bool open_by_id(const char* id, Opened& opened, bool& busy) REQUIRES(dev_lock) {
  size_t n = strlen(id);
  if (n == 0 || n >= sizeof(ma_device_id)) return false;
  memset(&opened.id, 0, sizeof opened.id);
  memcpy(&opened.id, id, n);
  const ma_result result = device_start(&opened.id);
  busy = busy || refused(result);
  return result == MA_SUCCESS;
}

// A device answers to its name as the library gives it, and to that name as the
// host was shown it: the library cuts long names at 255 bytes, maybe inside a
// character, and events carry them cut back to the last whole one.
bool name_matches(const char* device_name, const char* name) {
  if (strcmp(device_name, name) == 0) return true;
  size_t shown = utf8_whole_prefix(device_name, strlen(device_name));
  return strlen(name) == shown && memcmp(device_name, name, shown) == 0;
}

// Only the first device of that name is tried; a failed enumeration skips the step.
bool open_by_name(const char* name, Opened& opened, bool& busy) REQUIRES(dev_lock) {
  if (name[0] == '\0') return false;
  ma_device_info* infos = nullptr;
  ma_uint32 count = 0;
  if (ma_context_get_devices(&ctx, nullptr, nullptr, &infos, &count) != MA_SUCCESS) return false;
  for (ma_uint32 i = 0; i < count; ++i) {
    if (name_matches(infos[i].name, name)) {
      opened.id = infos[i].id;
      const ma_result result = device_start(&opened.id);
      busy = busy || refused(result);
      return result == MA_SUCCESS;
    }
  }
  return false;
}

// The device key names what the host asked for: id, a line feed, name; cut to fit.
void make_key(char (&key)[k_dev_key_bytes], const char* id, const char* name) {
  size_t n = strnlen(id, sizeof key - 1);
  memcpy(key, id, n);
  if (n < sizeof key - 1) key[n++] = '\n';
  copy_text(key + n, sizeof key - n, name);
}

// The chain: by id, by name, then the default. Sets how on success. Caller holds
// dev_lock; no device is open.
ma_result open_chain(const Request& rq, const char*& how, Opened& opened) REQUIRES(dev_lock) {
  bool busy = false;
  if (open_by_id(rq.id, opened, busy)) {
    how = "id";
    return MA_SUCCESS;
  }
  if (open_by_name(rq.name, opened, busy)) {
    how = "name";
    return MA_SUCCESS;
  }
  ma_result result = device_start_default(opened.id);
  opened.as_default = true;
  bool asked = rq.id[0] != '\0' || rq.name[0] != '\0';
  if (result == MA_SUCCESS)
    how = !asked ? "default" : busy ? "default (asked-for device busy)" : "default (asked-for device not found)";
  return result;
}

}  // namespace

void handle_open(const Request& rq) {
  int32_t g = request_gen(rq.gen);
  double t0 = now_ms();
  char key[k_dev_key_bytes];
  make_key(key, rq.id, rq.name);

  MutexLock lock(dev_lock);
  // The output has failed: nobody could receive the audio, so nothing is opened.
  if (quitting.load()) return;
  hold_cancel();
  const char* how = nullptr;
  if (dev_is_open()) {
    if (loss_noticed()) dev_close("stopped");  // a lost device is never reused
    if (dev_is_open() && dev_opened_for(key)) {
      how = "warm";
    } else if (dev_is_open()) {
      dev_close("another device");
    }
  }
  // The generation is in place before the first callback of a new device, so
  // that its very first audio already belongs to it.
  silence_ask(g, rq.silence);
  first_audio_open(t0);
  streaming_start(g);

  if (!how) {
    // A server that restarted leaves the context with a dead connection, and a
    // device would open on it all the same (it connects by itself) but be named
    // and chosen from the dead one: reach the new server first.
    bool renewed = context_refresh();
    Opened opened;
    ma_result result = open_chain(rq, how, opened);
    // The server may also go between that look and the open: once more, anew.
    if (result != MA_SUCCESS && !renewed && context_renew()) result = open_chain(rq, how, opened);
    if (result != MA_SUCCESS) {
      streaming_stop();
      lock.unlock();
      status_error(g, "open", result, context_failure_msg());
      return;
    }
    dev_opened(key, opened.as_default, opened.id);
  } else {
    // Moved by the server since it was opened: named as what is heard now.
    route_rename();
  }

  char name[k_esc_name_cap];
  jesc(dev_shown_name(), name, sizeof name);
  char text[k_opened_cap];
  ev_opened(text, g, how, name, context_backend_name(), dev.sampleRate, dev.capture.channels,
            dev.capture.internalSampleRate, dev.capture.internalChannels, now_ms() - t0);
  lock.unlock();
  status(text);
}
