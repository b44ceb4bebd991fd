// The few Core Audio HAL calls the program makes itself, beside the audio
// library, each where the library falls short (the files that use them say
// which fault each mends). Looked up at run time, as the library reaches Core
// Audio, so no framework header is needed to build; the four-char constants are
// written out and checked against Apple's headers wherever those exist.
// Core Audio builds only.
#pragma once

#include <cstdint>

#if __has_include(<CoreAudio/AudioHardware.h>)
#include <CoreAudio/AudioHardware.h>
#define PEMBLE_HAVE_CORE_AUDIO_HEADERS 1
#endif

namespace hal {

struct PropertyAddress {  // AudioObjectPropertyAddress
  uint32_t selector;
  uint32_t scope;
  uint32_t element;
};

constexpr uint32_t four_cc(const char (&c)[5]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(c[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(c[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(c[2])) << 8 | static_cast<uint32_t>(static_cast<unsigned char>(c[3]));
}

constexpr uint32_t k_system_object = 1;                           // kAudioObjectSystemObject
constexpr uint32_t k_scope_global = four_cc("glob");              // kAudioObjectPropertyScopeGlobal
constexpr uint32_t k_element_main = 0;                            // kAudioObjectPropertyElementMain
constexpr uint32_t k_run_loop = four_cc("rnlp");                  // kAudioHardwarePropertyRunLoop
constexpr uint32_t k_default_input = four_cc("dIn ");             // kAudioHardwarePropertyDefaultInputDevice
constexpr uint32_t k_devices = four_cc("dev#");                   // kAudioHardwarePropertyDevices
constexpr uint32_t k_device_is_alive = four_cc("livn");           // kAudioDevicePropertyDeviceIsAlive
constexpr uint32_t k_nominal_sample_rate = four_cc("nsrt");       // kAudioDevicePropertyNominalSampleRate
constexpr uint32_t k_device_uid = four_cc("uid ");                // kAudioDevicePropertyDeviceUID
constexpr uint32_t k_transport_type = four_cc("tran");            // kAudioDevicePropertyTransportType
// The transports the program tells apart (kAudioDeviceTransportType...).
constexpr uint32_t k_transport_built_in = four_cc("bltn");        // BuiltIn
constexpr uint32_t k_transport_usb = four_cc("usb ");             // USB
constexpr uint32_t k_transport_bluetooth = four_cc("blue");       // Bluetooth
constexpr uint32_t k_transport_bluetooth_le = four_cc("blea");    // BluetoothLE
constexpr uint32_t k_transport_virtual = four_cc("virt");         // Virtual
constexpr uint32_t k_transport_aggregate = four_cc("grup");       // Aggregate
constexpr uint32_t k_transport_auto_aggregate = four_cc("fgrp");  // AutoAggregate
constexpr uint32_t k_utf8 = 0x08000100;                           // kCFStringEncodingUTF8

#ifdef PEMBLE_HAVE_CORE_AUDIO_HEADERS
static_assert(k_system_object == kAudioObjectSystemObject);
static_assert(k_scope_global == kAudioObjectPropertyScopeGlobal);
static_assert(k_element_main == kAudioObjectPropertyElementMain);
static_assert(k_run_loop == kAudioHardwarePropertyRunLoop);
static_assert(k_default_input == kAudioHardwarePropertyDefaultInputDevice);
static_assert(k_devices == kAudioHardwarePropertyDevices);
static_assert(k_device_is_alive == kAudioDevicePropertyDeviceIsAlive);
static_assert(k_nominal_sample_rate == kAudioDevicePropertyNominalSampleRate);
static_assert(k_device_uid == kAudioDevicePropertyDeviceUID);
static_assert(k_transport_type == kAudioDevicePropertyTransportType);
static_assert(k_transport_built_in == kAudioDeviceTransportTypeBuiltIn);
static_assert(k_transport_usb == kAudioDeviceTransportTypeUSB);
static_assert(k_transport_bluetooth == kAudioDeviceTransportTypeBluetooth);
static_assert(k_transport_bluetooth_le == kAudioDeviceTransportTypeBluetoothLE);
static_assert(k_transport_virtual == kAudioDeviceTransportTypeVirtual);
static_assert(k_transport_aggregate == kAudioDeviceTransportTypeAggregate);
static_assert(k_transport_auto_aggregate == kAudioDeviceTransportTypeAutoAggregate);
static_assert(sizeof(PropertyAddress) == sizeof(AudioObjectPropertyAddress));
#endif
#if __has_include(<CoreFoundation/CFString.h>)
#include <CoreFoundation/CFString.h>
static_assert(k_utf8 == kCFStringEncodingUTF8);
#endif

// AudioObjectPropertyListenerProc
using ListenerProc = int32_t (*)(uint32_t object, uint32_t count, const PropertyAddress* addresses, void* data);

// The HAL's functions, or null where the system lacks one.
struct Calls {
  int32_t (*get)(uint32_t, const PropertyAddress*, uint32_t, const void*, uint32_t*, void*);
  int32_t (*set)(uint32_t, const PropertyAddress*, uint32_t, const void*, uint32_t, const void*);
  int32_t (*add_listener)(uint32_t, const PropertyAddress*, ListenerProc, void*);
  int32_t (*remove_listener)(uint32_t, const PropertyAddress*, ListenerProc, void*);
  unsigned char (*cf_string_get_c_string)(const void*, char*, long, uint32_t);  // CFStringGetCString
  void (*cf_release)(const void*);                                     // CFRelease
};

// Loaded once, on first use, from any thread.
const Calls& calls();

// A property of fixed size, read whole: false if the call failed or gave another size.
template <typename T>
bool get(uint32_t object, uint32_t selector, T& out) {
  const Calls& c = calls();
  if (!c.get) return false;
  const PropertyAddress address{selector, k_scope_global, k_element_main};
  uint32_t size = sizeof out;
  return c.get(object, &address, 0, nullptr, &size, &out) == 0 && size == sizeof out;
}

// The UID of device as UTF-8 in out (cap bytes, zero-terminated): false when
// the HAL cannot say, or the UID does not fit. Any thread.
bool device_uid(uint32_t device, char* out, long cap);

// The device whose UID is uid, from the system's device list: false when none
// is, or the HAL cannot say. Any thread.
bool device_of_uid(const char* uid, uint32_t& device);

}  // namespace hal
