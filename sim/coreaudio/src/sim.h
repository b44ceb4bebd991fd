// The simulated Core Audio's insides, shared by its files: the HAL's objects
// (the system object and its devices), the notification thread, the scenario
// that drives them, and the simulated clock. One lock guards it all, as the
// HAL's own state is one process-wide set; no listener or IO callback is ever
// called with it held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../include/pemble_sim_types.h"

namespace sim {

// What a device's microphone hears.
struct Signal {
  enum Kind { zeros, sine, file } kind = zeros;
  double hz = 0;
  double amp = 0;
  int channel = 0;  // 1-based: the signal on that channel alone; 0: on every channel
  std::shared_ptr<const std::vector<float>> samples;  // file: mono, at file_rate
  double file_rate = 0;
  uint64_t serial = 0;  // changes with every new signal, so a unit starts a file from its beginning
};

struct Device {
  AudioObjectID id = 0;
  std::string uid;
  std::string name;
  UInt32 transport = kAudioDeviceTransportTypeBuiltIn;
  UInt32 channels = 1;
  double rate = 48000;                            // nominal
  std::vector<double> rates{16000, 24000, 44100, 48000};  // available nominal rates
  UInt32 buffer_frames = 512;
  bool alive = true;
  bool muted = false;
  bool hogged = false;  // another process holds it in hog mode
  Signal signal;
};

// The process-wide state of the simulated HAL.
struct Hal {
  std::mutex m;
  std::vector<Device> devices;  // in the order of kAudioHardwarePropertyDevices
  AudioObjectID default_input = 0;
  AudioObjectID next_id = 0x20;
  bool permission = true;
  bool permission_pending = false;  // the first-run prompt is up: devices run, no IO reaches the process
  bool run_loop_null = false;  // kAudioHardwarePropertyRunLoop set to NULL: notifications on the HAL's thread
  double stop_notice_delay_ms = 0;  // how late a unit's IsRunning notice comes
  struct Fail {
    OSStatus status;
    int count;
  };
  std::map<UInt32, Fail> fails;  // selector (or AudioUnit property id) -> the next `count` calls fail
  uint64_t signal_serial = 0;
};

Hal& hal();

// Reads the scenario the test bed wrote, once, before the first call answers.
void ensure_started();

Device* find_device(Hal& h, AudioObjectID id);  // under h.m
Device* find_device_uid(Hal& h, const std::string& uid);

// A property change to tell the listeners of (object, selector); `after_ms`
// delays it. Queued under h.m; called on the notification thread.
void notify(AudioObjectID object, UInt32 selector, double after_ms = 0);
// An AudioUnit property change, on the same thread.
void notify_unit(AudioUnit unit, UInt32 property, double after_ms = 0);

// A selector or AudioUnit property that the scenario set to fail: its status,
// or noErr. Counts the call. Under h.m.
OSStatus take_failure(Hal& h, UInt32 selector);

// The simulated clocks, in nanoseconds: monotonic (counts sleep), awake (does not).
uint64_t now_ns();
uint64_t awake_ns();
bool asleep();
void sleep_begin();
void sleep_end();

// The audio units' side, for the scenario: every unit on the device stops as
// an unplugged device's does (IsRunning goes false, no more IO).
void units_device_gone(AudioObjectID device);
// Every unit in the process stops, as when the audio service restarts.
void units_all_gone();
// Tells the test bed which devices this process is running units on.
void publish_streams();
// Calls a unit's listeners for `property`, if the unit still exists. Notification thread.
void deliver_unit_notice(AudioUnit unit, UInt32 property);

// A sample of the device's signal at device frame `frame` of a unit's run,
// channel `ch` (0-based). Lock-free reads of a copy the unit holds.
float signal_sample(const Signal& s, uint64_t frame, double rate, UInt32 ch);

}  // namespace sim
