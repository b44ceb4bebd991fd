// The capture devices for the list request and --list.
#include "capture/device_list.h"

#include "capture/context.h"
#include "capture/session.h"

ma_result list_capture_devices(ma_device_info** infos, ma_uint32* count, std::vector<const char*>& transports) {
  MutexLock lock(dev_lock);
  // A server that restarted leaves the context with a dead connection; a new
  // context reaches the new server. Never under an open device, which uses it.
  const bool open = dev_is_open();
  bool renewed = context_refresh(open);
  ma_result result = context_devices(infos, count);
  if (result != MA_SUCCESS && !renewed && !open && context_renew()) result = context_devices(infos, count);
  // The library marks a device that is the default output and has an input
  // too as a default input (Core Audio); the platform's word, where it has
  // one, marks the one default input.
  ma_device_id id;
  if (result == MA_SUCCESS && context_default_input(id))
    for (ma_uint32 i = 0; i < *count; ++i) (*infos)[i].isDefault = ma_device_id_equal(&(*infos)[i].id, &id);
  transports.clear();
  if (result == MA_SUCCESS)
    for (ma_uint32 i = 0; i < *count; ++i) transports.push_back(context_device_transport((*infos)[i].id));
  return result;
}
