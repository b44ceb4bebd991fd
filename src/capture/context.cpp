// The audio context and the one device configuration.
#include "capture/capture.h"
#include "platform/audio_backend.h"
#include "platform/audio_notifications.h"
#include "platform/device_cleanup.h"

ma_context ctx;

namespace {

// Main thread only: the context is made and remade there, under dev_lock once
// other threads run.
bool ctx_live = false;      // ctx holds a working context
bool ctx_was_live = false;  // it did at some time: a failure now means the server went away

}  // namespace

bool context_create() {
  // Before the library registers its listeners for a new default input: they
  // must be called although the main thread never runs a run loop.
  audio_notifications_on_own_thread();
  ma_backend backends[1] = {platform_backend()};
  ma_context_config config = ma_context_config_init();
  config.threadPriority = ma_thread_priority_realtime;
  ctx_live = ma_context_init(backends, 1, &config, &ctx) == MA_SUCCESS;
  ctx_was_live = ctx_was_live || ctx_live;
  return ctx_live;
}

bool context_renew() {
  if (ctx_live) ma_context_uninit(&ctx);
  return context_create();
}

void context_release() {
  if (ctx_live) ma_context_uninit(&ctx);
  ctx_live = false;
}

const char* context_failure_msg() { return !ctx_live && ctx_was_live ? k_msg_no_server : nullptr; }

ma_result list_capture_devices(ma_device_info** infos, ma_uint32* count) {
  MutexLock lock(dev_lock);
  ma_result result = ma_context_get_devices(&ctx, nullptr, nullptr, infos, count);
  // A server that restarted leaves the context with a dead connection; a new
  // context reaches the new server. Never under an open device, which uses it.
  if (result != MA_SUCCESS && !dev_open && context_renew())
    result = ma_context_get_devices(&ctx, nullptr, nullptr, infos, count);
  return result;
}

const char* context_backend_name() { return ma_get_backend_name(platform_backend()); }

ma_device_config device_config(const ma_device_id* id) {
  ma_device_config config = ma_device_config_init(ma_device_type_capture);
  config.sampleRate = 16000;
  config.periodSizeInFrames = 0;
  config.periodSizeInMilliseconds = 10;  // 160 frames a callback at 16 kHz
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
  result = ma_device_start(&dev);
  if (result != MA_SUCCESS) dev_discard();
  return result;
}
