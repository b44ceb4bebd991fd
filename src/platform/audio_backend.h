// The one audio backend the program uses on this platform, and what the session
// must do differently for it.
#pragma once

#include <miniaudio.h>

// The platform's own audio system; no other backend is ever tried.
ma_backend platform_backend();

// What a backend needs from the capture session. Both backends' values are
// compiled on every platform, so that every build's unit tests check both; the
// build chooses which one is in force (platform_policy).
struct BackendPolicy {
  const char* backend;       // the library's name for the backend
  double first_stall_ms;     // the stall watch's allowance before a device's first callback (awake ms)
  double stall_ms;           // its allowance between callbacks after that (awake ms)
  bool stop_before_uninit;   // whether a device is stopped before it is torn down
  bool follows_default_itself;  // the default is opened by its id, and the program follows it (capture/route.cpp)
};

// PulseAudio (and PipeWire through it). A stream whose source is removed, or
// whose server dies, just stops calling back: one quiet second is a loss, two
// before the first call, which a source waking from suspension may need. Its
// uninit alone can hang, so a device is stopped first (capture/session.cpp). A
// stream opened without a source follows the server's default, moved by the
// server itself; the library reports the move.
inline constexpr BackendPolicy k_pulse_policy{"PulseAudio", 2000, 1000, true, false};

// Core Audio. The library lets a capture stream go quiet without a word: it
// drops the stop of a default device that was unplugged, ignores a failed
// re-initialisation or restart after a reroute, and listens for neither sleep,
// another process taking the device, nor a change of the device's rate (the
// render call then fails and the library returns before the data callback).
// Both allowances are six seconds of awake time. No Apple document bounds how
// long a Bluetooth headset takes to switch from its listening profile (A2DP) to
// its headset profile (HFP) when its microphone opens, nor how long the HAL
// takes to bring a device back after a wake; both are commonly a second or
// three, and six leaves room. The allowance between callbacks is as long as
// the first one because a reroute of a default device rebuilds the stream
// inside the library and may switch a Bluetooth profile the same way, with no
// word to the stall watch until it is done. Uninit alone: the library's stop waits
// for an is-running notification that never comes while a device switch is
// under way or after a sleep stopped the unit, and the library's own uninit
// no longer stops first for that reason (miniaudio.h, ma_device_uninit).
//
// The default is opened by its UID, never as "the default": the library's own
// following of the default input (ma_default_device_changed__coreaudio) frees
// the old unit and its buffer list on the way to a new device and, when the new
// one cannot be made, leaves both pointers behind, so the next reroute or the
// close frees them again and the process crashes (miniaudio.h 0.11.25, around
// 36193 and 35723). Opened by id, a device is never handed to that code; the
// program follows the default with a listener of its own and reopens the device
// itself, which also gives the new device's name and reports a failure as a loss.
inline constexpr BackendPolicy k_coreaudio_policy{"Core Audio", 6000, 6000, false, true};

// The policy of this platform's backend.
const BackendPolicy& platform_policy();

// The policy in force: the platform's, or the one a unit test put in force.
// Any thread.
const BackendPolicy& backend_policy();

// Puts policy in force (null: the platform's again). Unit tests only, while no
// device is open; the program never calls it.
void backend_policy_use(const BackendPolicy* policy);
