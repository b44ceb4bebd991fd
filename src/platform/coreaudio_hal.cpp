// Core Audio: the HAL's functions, found at run time in the system frameworks.
#include "platform/coreaudio_hal.h"

#include <dlfcn.h>

#include <cstring>

namespace hal {
namespace {

constexpr char k_core_audio_path[] = "/System/Library/Frameworks/CoreAudio.framework/CoreAudio";
constexpr char k_core_foundation_path[] = "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation";

template <typename F>
void find(void* library, const char* symbol, F& out) {
  out = library ? reinterpret_cast<F>(dlsym(library, symbol)) : nullptr;
}

Calls load() {
  // Kept open: the audio library opens the same frameworks for the life of its
  // context, and a system framework is never unloaded anyway.
  void* core_audio = dlopen(k_core_audio_path, RTLD_NOW | RTLD_LOCAL);
  void* core_foundation = dlopen(k_core_foundation_path, RTLD_NOW | RTLD_LOCAL);
  Calls c{};
  find(core_audio, "AudioObjectGetPropertyData", c.get);
  find(core_audio, "AudioObjectSetPropertyData", c.set);
  find(core_audio, "AudioObjectAddPropertyListener", c.add_listener);
  find(core_audio, "AudioObjectRemovePropertyListener", c.remove_listener);
  find(core_foundation, "CFStringGetCString", c.cf_string_get_c_string);
  find(core_foundation, "CFRelease", c.cf_release);
  return c;
}

}  // namespace

const Calls& calls() {
  static const Calls c = load();  // thread-safe once
  return c;
}

bool device_uid(uint32_t device, char* out, long cap) {
  const Calls& c = calls();
  if (!c.cf_string_get_c_string) return false;
  const void* uid = nullptr;  // CFStringRef, ours to release
  if (!get(device, k_device_uid, uid) || !uid) return false;
  const bool ok = c.cf_string_get_c_string(uid, out, cap, k_utf8) != 0;
  if (c.cf_release) c.cf_release(uid);
  return ok;
}

bool device_of_uid(const char* uid, uint32_t& device) {
  const Calls& c = calls();
  if (!c.get) return false;
  // The HAL fills what fits and says how much it wrote; a Mac has a handful of devices.
  uint32_t devices[256];
  uint32_t size = sizeof devices;
  const PropertyAddress address{k_devices, k_scope_global, k_element_main};
  if (c.get(k_system_object, &address, 0, nullptr, &size, devices) != 0) return false;
  for (uint32_t i = 0; i < size / sizeof devices[0]; ++i) {
    char found[256];
    if (device_uid(devices[i], found, sizeof found) && strcmp(found, uid) == 0) {
      device = devices[i];
      return true;
    }
  }
  return false;
}

}  // namespace hal
