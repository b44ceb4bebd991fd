// Core Audio: the HAL's functions, found at run time in the system frameworks.
#include "platform/coreaudio_hal.h"

#include <dlfcn.h>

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

}  // namespace hal
