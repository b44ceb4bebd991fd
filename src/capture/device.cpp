// The one capture device: its configuration, its start and its teardown.
#include "capture/device.h"

#include "capture/callbacks.h"
#include "capture/context.h"
#include "platform/audio_backend.h"
#include "platform/device_cleanup.h"
#include "platform/device_watch.h"

namespace {

// The library takes it by pointer everywhere (init, start, teardown, the
// platform's watch), from its own threads too.
ma_device dev GUARDED_BY(dev_lock);

}  // namespace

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
  ma_result result = context_device_init(config, dev);
  if (result != MA_SUCCESS) {
    release_failed_device(&dev);
    return result;
  }
  // The library names the device it asked for; the server may have put the
  // stream elsewhere. Read now, before the library's thread runs the stream.
  ma_device_id placed{};
  const bool known = dev.pContext && device_current_id(&dev, placed);
  note_placed(known, placed);
  result = ma_device_start(&dev);
  if (result != MA_SUCCESS) device_teardown();
  return result;
}

// PulseAudio needs the stop: its uninit alone joins a worker that waits on the
// server and is never woken once the stream has gone quiet (source suspended,
// stream killed, server gone); stopping first wakes it. Core Audio must not
// have it: its stop waits for an is-running notification that never comes while
// a device switch is under way or after a sleep stopped the unit behind the
// library's back, and this thread would hang there holding dev_lock, with the
// writer behind it. Uninit disposes of the unit, which stops it.
void device_teardown() {
  device_stopping(true);
  if (backend_policy().stop_before_uninit) ma_device_stop(&dev);
  ma_device_uninit(&dev);
  device_stopping(false);
}

const char* device_name() { return dev.capture.name; }

DeviceFormat device_format() {
  return {dev.sampleRate, dev.capture.channels, dev.capture.internalSampleRate, dev.capture.internalChannels};
}

void device_watch(uint32_t token, void (*on_gone)(uint32_t), void (*on_rate)(uint32_t)) {
  device_watch_start(&dev, token, on_gone, on_rate);
}

// ---- Tests only --------------------------------------------------------------

ma_device* device_for_tests() NO_THREAD_SAFETY_ANALYSIS { return &dev; }
