// Core Audio: the HAL attaches the handlers of its system notifications to a
// run loop, by default the main thread's (CFRunLoopGetMain) since macOS 10.6.
// This program's main thread sits in fgets and never runs one, so the library's
// listener for a new default input would never be called and a stream opened
// as the default would not follow the system's choice. AudioHardware.h: when
// kAudioHardwarePropertyRunLoop is set to NULL the HAL uses a thread of its own
// for these notifications. The audio library does not set it.
//
// The framework's headers are not needed: the one function is looked up at run
// time, as the audio library itself reaches Core Audio, and the constants are
// written out as their four-char codes.
#include "platform/audio_notifications.h"

#include <cstdint>
#include <dlfcn.h>

namespace {

struct PropertyAddress {  // AudioObjectPropertyAddress
  uint32_t selector;
  uint32_t scope;
  uint32_t element;
};

// AudioObjectSetPropertyData(object, address, qualifier size, qualifier, data size, data) -> OSStatus
using SetPropertyData = int32_t (*)(uint32_t, const PropertyAddress*, uint32_t, const void*, uint32_t, const void*);

constexpr uint32_t four_cc(const char (&c)[5]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(c[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(c[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(c[2])) << 8 | static_cast<uint32_t>(static_cast<unsigned char>(c[3]));
}

constexpr uint32_t k_system_object = 1;                // kAudioObjectSystemObject
constexpr uint32_t k_property_run_loop = four_cc("rnlp");  // kAudioHardwarePropertyRunLoop
constexpr uint32_t k_scope_global = four_cc("glob");       // kAudioObjectPropertyScopeGlobal
constexpr uint32_t k_element_main = 0;                 // kAudioObjectPropertyElementMain

constexpr char k_core_audio_path[] = "/System/Library/Frameworks/CoreAudio.framework/CoreAudio";

}  // namespace

void audio_notifications_on_own_thread() {
  // Kept open: the audio library opens the same framework for the life of its
  // context, and a system framework is never unloaded anyway.
  static void* core_audio = dlopen(k_core_audio_path, RTLD_NOW | RTLD_LOCAL);
  if (!core_audio) return;
  auto set = reinterpret_cast<SetPropertyData>(dlsym(core_audio, "AudioObjectSetPropertyData"));
  if (!set) return;
  const PropertyAddress address{k_property_run_loop, k_scope_global, k_element_main};
  const void* run_loop = nullptr;  // CFRunLoopRef: none of ours
  (void)set(k_system_object, &address, 0, nullptr, sizeof run_loop, &run_loop);
}
