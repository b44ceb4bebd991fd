// Core Audio: property listeners on the device and on the system's device list.
// The library listens to neither: a device opened by id that is unplugged may
// never report a stop, and after a change of its nominal rate every render
// call fails before the data callback (miniaudio.h 0.11.25, around 35221), so
// both would wait out the stall watch's six seconds while the user speaks into
// nothing. The HAL says so at once.
#include "platform/device_watch.h"

#include <atomic>
#include <cstdint>

#include "platform/coreaudio_hal.h"

namespace {

// What the listeners compare against; written under dev_lock before the
// listeners are added, read on the HAL's thread.
std::atomic<uint32_t> watched_device{0};    // AudioObjectID; 0: none
std::atomic<uint32_t> watched_token{0};
std::atomic<double> watched_rate{0};
std::atomic<void (*)(uint32_t)> gone_handler{nullptr};  // stored before the listeners are added

bool device_gone(uint32_t device, double rate) {
  uint32_t alive = 0;
  if (!hal::get(device, hal::k_device_is_alive, alive) || alive == 0) return true;
  double now = 0;
  // A rate that cannot be read is left to the other listeners and the stall watch.
  return rate > 0 && hal::get(device, hal::k_nominal_sample_rate, now) && now != rate;
}

// The token rides in the listener's data, so a notification for a device
// closed since is told apart without touching memory that may be gone.
int32_t on_property(uint32_t, uint32_t, const hal::PropertyAddress*, void* data) {
  const uint32_t token = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
  const uint32_t device = watched_device.load();
  if (device == 0 || token != watched_token.load()) return 0;
  if (device_gone(device, watched_rate.load())) gone_handler.load()(token);
  return 0;
}

constexpr uint32_t k_device_properties[] = {hal::k_device_is_alive, hal::k_nominal_sample_rate};

void listen(bool add, uint32_t device, uint32_t token) {
  const hal::Calls& c = hal::calls();
  auto call = add ? c.add_listener : c.remove_listener;
  if (!call) return;
  void* data = reinterpret_cast<void*>(static_cast<uintptr_t>(token));
  for (uint32_t selector : k_device_properties) {
    const hal::PropertyAddress address{selector, hal::k_scope_global, hal::k_element_main};
    (void)call(device, &address, on_property, data);
  }
  const hal::PropertyAddress devices{hal::k_devices, hal::k_scope_global, hal::k_element_main};
  (void)call(hal::k_system_object, &devices, on_property, data);
}

}  // namespace

void device_watch_start(ma_device* dev, uint32_t token, void (*on_gone)(uint32_t)) {
  device_watch_stop();
  if (dev->pContext->backend != ma_backend_coreaudio) return;  // a unit test's stand-in
  const uint32_t device = dev->coreaudio.deviceObjectIDCapture;
  if (device == 0) return;
  double rate = 0;
  if (!hal::get(device, hal::k_nominal_sample_rate, rate)) rate = 0;
  gone_handler.store(on_gone);
  watched_rate.store(rate);
  watched_token.store(token);
  watched_device.store(device);
  listen(true, device, token);
}

void device_watch_stop() {
  const uint32_t device = watched_device.exchange(0);
  if (device != 0) listen(false, device, watched_token.load());
}

bool device_current_id(ma_device* dev, ma_device_id& id) {
  // The library re-reads the UID whenever it moves a stream itself.
  if (dev->pContext->backend != ma_backend_coreaudio) return false;
  id = dev->capture.id;
  return id.coreaudio[0] != '\0';
}
