// Holds the simulated Core Audio's constants to Apple's: compiled on a Mac,
// against the system's own headers, every value in the simulator's table must
// equal the one Apple's headers give. Never linked into anything.
#if __has_include(<CoreAudio/CoreAudio.h>) && __has_include(<AudioToolbox/AudioToolbox.h>)
#include <AudioToolbox/AudioToolbox.h>
#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>

// kAudioObjectPropertyElementMaster is deprecated, and still what the library
// uses before macOS 12's SDK.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#define PEMBLE_SIM_K(name, value) \
  static_assert(static_cast<unsigned long long>(name) == static_cast<unsigned long long>(static_cast<UInt32>(value)), #name);
#define PEMBLE_SIM_E(name, value) static_assert(static_cast<OSStatus>(name) == static_cast<OSStatus>(value), #name);
#include "include/pemble_sim_constants.inc"
#pragma clang diagnostic pop
#endif
