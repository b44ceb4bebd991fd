// Core Audio: the default input, read from the HAL and watched with a property
// listener of the program's own. The library's list marks a device that is the
// default output and also has an input as a default input too (it reuses one
// record for both directions), so it cannot name the default input alone; and
// the library's own following of the default (a stream opened without an id)
// frees the old unit twice after a re-initialisation that fails.
#include "platform/default_input.h"

#include <cstring>

#include "platform/coreaudio_hal.h"

bool default_input_id(const ma_context* context, ma_device_id& id) {
  if (context->backend != ma_backend_coreaudio) return false;
  uint32_t device = 0;
  if (!hal::get(hal::k_system_object, hal::k_default_input, device) || device == 0) return false;
  memset(&id, 0, sizeof id);
  return hal::device_uid(device, id.coreaudio, sizeof id.coreaudio);
}

namespace {

void (*change_handler)() = nullptr;  // set once before the listener is added

int32_t on_default_input(uint32_t, uint32_t, const hal::PropertyAddress*, void*) {
  change_handler();
  return 0;
}

}  // namespace

void default_input_watch(void (*on_change)()) {
  const hal::Calls& c = hal::calls();
  if (!c.add_listener || change_handler) return;
  change_handler = on_change;
  const hal::PropertyAddress address{hal::k_default_input, hal::k_scope_global, hal::k_element_main};
  (void)c.add_listener(hal::k_system_object, &address, on_default_input, nullptr);
}
