// The audio context: made at start-up, made again after its server went away.
#include "capture/context.h"

#include "platform/audio_backend.h"
#include "platform/audio_notifications.h"
#include "platform/context_reach.h"
#include "platform/default_input.h"
#include "platform/device_transport.h"

namespace {

// The context is made and remade on the main thread, always under dev_lock;
// the library takes it by pointer, from the device's threads too.
ma_context ctx;
bool ctx_live GUARDED_BY(dev_lock) = false;      // ctx holds a working context
bool ctx_was_live GUARDED_BY(dev_lock) = false;  // it did once: a failure now means the server went away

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
  MutexLock lock(dev_lock);
  if (ctx_live) ma_context_uninit(&ctx);
  ctx_live = false;
}

bool context_should_renew(bool device_open, bool live, bool reaches_server) {
  return !device_open && (!live || !reaches_server);
}

bool context_refresh(bool device_open) {
  // The reach is asked only of a live context with no device on it: the device
  // shares nothing with it, but the check runs the context's own connection.
  bool reaches = ctx_live && !device_open && context_reaches_server(&ctx);
  if (!context_should_renew(device_open, ctx_live, reaches)) return false;
  context_renew();
  return true;
}

const char* context_failure_msg() {
  MutexLock lock(dev_lock);
  return !ctx_live && ctx_was_live ? k_msg_no_server : nullptr;
}

ma_result context_devices(ma_device_info** infos, ma_uint32* count) {
  return ma_context_get_devices(&ctx, nullptr, nullptr, infos, count);
}

ma_result context_device_info(const ma_device_id& id, ma_device_info& info) {
  return ma_context_get_device_info(&ctx, ma_device_type_capture, &id, &info);
}

bool context_default_input(ma_device_id& id) { return default_input_id(&ctx, id); }

const char* context_device_transport(const ma_device_id& id) { return device_transport(&ctx, id); }

ma_result context_device_init(const ma_device_config& config, ma_device& device) {
  return ma_device_init(&ctx, &config, &device);
}

const char* context_backend_name() { return ma_get_backend_name(platform_backend()); }

// ---- Tests only --------------------------------------------------------------

ma_result context_init_for_tests(ma_backend backend, const ma_context_config& config) {
  return ma_context_init(&backend, 1, &config, &ctx);
}

void context_uninit_for_tests() { ma_context_uninit(&ctx); }
