// Opening a device for a request: by id, by name, then the system default input.
#include "capture/open.h"

#include <cstring>

#include "capture/context.h"
#include "capture/device.h"
#include "platform/audio_backend.h"
#include "protocol/json.h"

bool default_device_id(ma_device_id& id) {
  if (context_default_input(id)) return true;
  ma_device_info* infos = nullptr;
  ma_uint32 count = 0;
  if (context_devices(&infos, &count) != MA_SUCCESS) return false;
  for (ma_uint32 i = 0; i < count; ++i) {
    if (infos[i].isDefault) {
      id = infos[i].id;
      return true;
    }
  }
  return false;
}

namespace {

// The best input other than the Bluetooth default `skip`: a built-in
// microphone first, then USB, then any other that is neither Bluetooth nor
// virtual (a monitor is the server's own). False when there is none.
bool best_other(const ma_device_id& skip, ma_device_id& id) REQUIRES(dev_lock) {
  ma_device_info* infos = nullptr;
  ma_uint32 count = 0;
  if (context_devices(&infos, &count) != MA_SUCCESS) return false;
  int best = 3;  // rank of the best so far; 3: none
  for (ma_uint32 i = 0; i < count; ++i) {
    if (ma_device_id_equal(&infos[i].id, &skip)) continue;
    const char* transport = context_device_transport(infos[i].id);
    if (strcmp(transport, "bluetooth") == 0 || strcmp(transport, "virtual") == 0) continue;
    const int rank = strcmp(transport, "built-in") == 0 ? 0 : strcmp(transport, "usb") == 0 ? 1 : 2;
    if (rank < best) {
      best = rank;
      id = infos[i].id;
      if (best == 0) break;  // none ranks higher: ask no more devices
    }
  }
  return best < 3;
}

}  // namespace

bool default_choice(bool no_bluetooth, ma_device_id& id, bool& avoided) {
  avoided = false;
  if (!default_device_id(id)) return false;
  if (!no_bluetooth || strcmp(context_device_transport(id), "bluetooth") != 0) return true;
  ma_device_id other;
  if (!best_other(id, other)) return true;  // nothing else: the default as it is
  id = other;
  avoided = true;
  return true;
}

ma_result device_start_default(ma_device_id& id, bool no_bluetooth, bool& avoided) {
  memset(&id, 0, sizeof id);
  avoided = false;
  const bool follows = backend_policy().follows_default_itself;
  if (!follows && !no_bluetooth) return device_start(nullptr);
  if (!default_choice(no_bluetooth, id, avoided)) {
    if (follows) return MA_NO_DEVICE;
    memset(&id, 0, sizeof id);
    return device_start(nullptr);  // the server names no default: its own choice, as without the rule
  }
  return device_start(&id);
}

namespace {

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
  if (context_devices(&infos, &count) != MA_SUCCESS) return false;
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

}  // namespace

ma_result open_chain(const char* id, const char* name, bool no_bluetooth, Opened& opened) {
  // A chain tried again after the server came back starts afresh: a default
  // step that failed the first time says nothing of the device found now.
  opened = Opened{};
  opened.no_bluetooth = no_bluetooth;
  bool busy = false;
  if (open_by_id(id, opened, busy)) {
    opened.how = "id";
    return MA_SUCCESS;
  }
  if (open_by_name(name, opened, busy)) {
    opened.how = "name";
    return MA_SUCCESS;
  }
  ma_result result = device_start_default(opened.id, no_bluetooth, opened.avoided);
  opened.as_default = true;
  bool asked = id[0] != '\0' || name[0] != '\0';
  if (result == MA_SUCCESS) {
    if (asked) opened.how = busy ? "default (asked-for device busy)" : "default (asked-for device not found)";
    else opened.how = opened.avoided ? "default (Bluetooth avoided)" : "default";
  }
  return result;
}
