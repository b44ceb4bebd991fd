// PulseAudio: the library reports a suspended or killed stream itself, and the
// stall watch catches a source removed under a stream opened by id within a
// second; the server has nothing more to tell.
#include "platform/device_watch.h"

#include <cstring>

void device_watch_start(ma_device*, uint32_t, void (*)(uint32_t), void (*)(uint32_t)) {}

void device_watch_stop() {}

bool device_current_id(ma_device* dev, ma_device_id& id) {
  // The stream records the source the server moved it to; it is read on the
  // device's own main loop thread, the one that delivers the move.
  if (dev->pContext->backend != ma_backend_pulseaudio) return false;
  using GetDeviceName = const char* (*)(const void* stream);  // pa_stream_get_device_name
  auto name_of = reinterpret_cast<GetDeviceName>(dev->pContext->pulse.pa_stream_get_device_name);
  const char* name = name_of && dev->pulse.pStreamCapture ? name_of(dev->pulse.pStreamCapture) : nullptr;
  if (!name || !name[0] || strlen(name) >= sizeof id.pulse) return false;
  memset(&id, 0, sizeof id);
  memcpy(id.pulse, name, strlen(name));
  return true;
}
