// Core Audio: property listeners on the device and on the system's device list.
// The library listens to neither: a device opened by id that is unplugged may
// never report a stop, and after a change of its nominal rate every render
// call fails before the data callback (miniaudio.h 0.11.25, around 35221), so
// both would wait out the stall watch's six seconds while the user speaks into
// nothing. The HAL says so at once. A rate change is not a device gone: a
// Bluetooth headset changes its rate in place, same UID, whenever its
// microphone opens (its hands-free profile), and the stream only needs setting
// up again at the new rate.
#include "platform/device_watch.h"

#include <atomic>
#include <cstdint>

#include "platform/coreaudio_hal.h"

namespace {

// What the listeners compare against; written under dev_lock before the
// listeners are added, read on the HAL's thread.
std::atomic<uint32_t> watched_device{0};    // AudioObjectID; 0: none
std::atomic<uint32_t> watched_token{0};
std::atomic<double> watched_rate{0};  // the rate the stream was set up with
// Stored before the listeners are added.
std::atomic<void (*)(uint32_t)> gone_handler{nullptr};
std::atomic<void (*)(uint32_t)> rate_handler{nullptr};

enum class Seen { nothing, gone, rate_changed };

Seen look_at(uint32_t device, double rate) {
  uint32_t alive = 0;
  // A read that fails once may be the HAL busy with the device: read again
  // before calling it gone.
  if (!hal::get(device, hal::k_device_is_alive, alive) && !hal::get(device, hal::k_device_is_alive, alive))
    return Seen::gone;
  if (alive == 0) return Seen::gone;
  double now = 0;
  // A rate that cannot be read is left to the other listeners and the stall watch.
  if (rate > 0 && hal::get(device, hal::k_nominal_sample_rate, now) && now != rate) return Seen::rate_changed;
  return Seen::nothing;
}

void tell(uint32_t token, Seen seen) {
  if (seen == Seen::gone) gone_handler.load()(token);
  if (seen == Seen::rate_changed) rate_handler.load()(token);
}

// The token rides in the listener's data, so a notification for a device
// closed since is told apart without touching memory that may be gone.
int32_t on_property(uint32_t, uint32_t, const hal::PropertyAddress*, void* data) {
  const uint32_t token = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
  const uint32_t device = watched_device.load();
  if (device == 0 || token != watched_token.load()) return 0;
  tell(token, look_at(device, watched_rate.load()));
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

void device_watch_start(ma_device* dev, uint32_t token, void (*on_gone)(uint32_t), void (*on_rate)(uint32_t)) {
  device_watch_stop();
  if (dev->pContext->backend != ma_backend_coreaudio) return;  // a unit test's stand-in
  const uint32_t device = dev->coreaudio.deviceObjectIDCapture;
  if (device == 0) return;
  // The rate the library set the unit up with, not a later read: a switch
  // during the start would otherwise become the rate compared against.
  const double rate = dev->capture.internalSampleRate;
  gone_handler.store(on_gone);
  rate_handler.store(on_rate);
  watched_rate.store(rate);
  watched_token.store(token);
  watched_device.store(device);
  listen(true, device, token);
  // What changed before the listeners were there.
  tell(token, look_at(device, rate));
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
