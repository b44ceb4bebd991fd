// Core Audio: the HAL attaches the handlers of its system notifications to a
// run loop, by default the main thread's (CFRunLoopGetMain) since macOS 10.6.
// This program's main thread sits in fgets and never runs one, so no property
// listener (the library's, or the program's own for the default input and the
// device) would ever be called. AudioHardware.h: when
// kAudioHardwarePropertyRunLoop is set to NULL the HAL uses a thread of its own
// for these notifications. The audio library does not set it.
#include "platform/audio_notifications.h"

#include "platform/coreaudio_hal.h"

void audio_notifications_on_own_thread() {
  const hal::Calls& c = hal::calls();
  if (!c.set) return;
  const hal::PropertyAddress address{hal::k_run_loop, hal::k_scope_global, hal::k_element_main};
  const void* run_loop = nullptr;  // CFRunLoopRef: none of ours
  (void)c.set(hal::k_system_object, &address, 0, nullptr, sizeof run_loop, &run_loop);
}
