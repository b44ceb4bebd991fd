// Core Audio: the device's kAudioDevicePropertyTransportType, found by its UID.
#include "platform/device_transport.h"

#include "platform/coreaudio_hal.h"

const char* device_transport(ma_context* context, const ma_device_id& id) {
  if (context->backend != ma_backend_coreaudio) return k_transport_unknown;
  uint32_t device = 0;
  uint32_t transport = 0;
  if (!hal::device_of_uid(id.coreaudio, device) || !hal::get(device, hal::k_transport_type, transport))
    return k_transport_unknown;
  switch (transport) {
    case hal::k_transport_built_in: return "built-in";
    case hal::k_transport_usb: return "usb";
    case hal::k_transport_bluetooth:
    case hal::k_transport_bluetooth_le: return "bluetooth";
    case hal::k_transport_virtual: return "virtual";
    case hal::k_transport_aggregate:
    case hal::k_transport_auto_aggregate: return "aggregate";
    case 0: return k_transport_unknown;  // kAudioDeviceTransportTypeUnknown
    default: return "other";             // PCI, FireWire, Thunderbolt, HDMI, AirPlay, a phone's microphone...
  }
}
