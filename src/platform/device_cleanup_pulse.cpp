// PulseAudio: close the connection and main loop that the backend's failed
// device initialisation did not. The library loaded libpulse itself; its entry
// points are in the context.
#include "platform/device_cleanup.h"

namespace {
using pa_object_fn = void (*)(void*);  // pa_context_disconnect, pa_context_unref, pa_mainloop_free

void call(ma_proc fn, void* object) { reinterpret_cast<pa_object_fn>(fn)(object); }
}  // namespace

void release_failed_device(ma_device* dev) {
  ma_context* context = dev->pContext;
  // Failed before the backend was reached, or another backend's device.
  if (!context || context->backend != ma_backend_pulseaudio) return;
  if (dev->pulse.pPulseContext) {
    call(context->pulse.pa_context_disconnect, dev->pulse.pPulseContext);
    call(context->pulse.pa_context_unref, dev->pulse.pPulseContext);
    dev->pulse.pPulseContext = nullptr;
  }
  if (dev->pulse.pMainLoop) {
    call(context->pulse.pa_mainloop_free, dev->pulse.pMainLoop);
    dev->pulse.pMainLoop = nullptr;
  }
}
