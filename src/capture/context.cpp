// The audio context: made at start-up, made again after its server went away.
#include "capture/context.h"

#include "capture/route.h"
#include "capture/session.h"
#include "platform/audio_backend.h"
#include "platform/audio_notifications.h"
#include "platform/context_reach.h"
#include "platform/default_input.h"

ma_context ctx;

namespace {

// The context is made and remade on the main thread, always under dev_lock.
bool ctx_live GUARDED_BY(dev_lock) = false;      // ctx holds a working context
bool ctx_was_live GUARDED_BY(dev_lock) = false;  // it did once: a failure now means the server went away

}  // namespace

bool context_create() {
  // Before the library registers its listeners for a new default input: they
  // must be called although the main thread never runs a run loop.
  audio_notifications_on_own_thread();
  // Once per process; nothing where the server moves the stream itself.
  default_input_watch(on_default_input_changed);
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

bool context_refresh() {
  // The reach is asked only of a live context with no device on it: the device
  // shares nothing with it, but the check runs the context's own connection.
  bool reaches = ctx_live && !dev_is_open() && context_reaches_server(&ctx);
  if (!context_should_renew(dev_is_open(), ctx_live, reaches)) return false;
  context_renew();
  return true;
}

const char* context_failure_msg() {
  MutexLock lock(dev_lock);
  return !ctx_live && ctx_was_live ? k_msg_no_server : nullptr;
}

ma_result list_capture_devices(ma_device_info** infos, ma_uint32* count) {
  MutexLock lock(dev_lock);
  // A server that restarted leaves the context with a dead connection; a new
  // context reaches the new server. Never under an open device, which uses it.
  bool renewed = context_refresh();
  ma_result result = ma_context_get_devices(&ctx, nullptr, nullptr, infos, count);
  if (result != MA_SUCCESS && !renewed && !dev_is_open() && context_renew())
    result = ma_context_get_devices(&ctx, nullptr, nullptr, infos, count);
  // The library marks a device that is the default output and has an input
  // too as a default input (Core Audio); the platform's word, where it has
  // one, marks the one default input.
  ma_device_id id;
  if (result == MA_SUCCESS && default_input_id(&ctx, id))
    for (ma_uint32 i = 0; i < *count; ++i) (*infos)[i].isDefault = ma_device_id_equal(&(*infos)[i].id, &id);
  return result;
}

const char* context_backend_name() { return ma_get_backend_name(platform_backend()); }
