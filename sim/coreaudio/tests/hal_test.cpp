// The simulated Core Audio on its own, driven through Apple's API as the audio
// library and the program call it: listeners on a thread of the HAL's once the
// run loop is NULL, a device that goes in Apple's order, a unit that renders
// nothing after its device's rate changed, CFString's too-small buffer, a
// property that fails on demand. The scenario is a control file this test
// writes, as the test bed does.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <AudioToolbox/AudioToolbox.h>
#include <CoreAudio/CoreAudio.h>

namespace {

std::string hex(const std::string& s) {
  std::string out;
  char b[3];
  for (unsigned char c : s) {
    snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// One scenario for the process: the HAL reads it once, then follows it.
struct Scenario {
  std::string dir;
  Scenario() {
    char templ[] = "/tmp/pemble-hal.XXXXXX";
    dir = mkdtemp(templ);
    setenv("PEMBLE_COREAUDIO_SIM", dir.c_str(), 1);
    say("add mic_a bltn 1 48000 " + hex("Mic A"));
    say("add mic_b usb_ 2 44100 " + hex("Mic B"));
    say("signal mic_a sine 1000 0.5");
  }
  ~Scenario() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void say(const std::string& line) const {
    std::ofstream(dir + "/control", std::ios::app) << line << "\n";
  }
};
Scenario& scenario() {
  static Scenario s;
  return s;
}

template <typename F>
bool eventually(F done, int ms = 2000) {
  for (int i = 0; i < ms / 2; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

AudioObjectPropertyAddress global(AudioObjectPropertySelector s) {
  return {s, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

AudioObjectID device_of(const std::string& uid) {
  UInt32 size = 0;
  const AudioObjectPropertyAddress devices = global(kAudioHardwarePropertyDevices);
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &size) != noErr) return 0;
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &size, ids.data()) != noErr) return 0;
  for (AudioObjectID id : ids) {
    CFStringRef s = nullptr;
    UInt32 n = sizeof s;
    const AudioObjectPropertyAddress a = global(kAudioDevicePropertyDeviceUID);
    if (AudioObjectGetPropertyData(id, &a, 0, nullptr, &n, &s) != noErr) continue;
    char text[64];
    const bool same = CFStringGetCString(s, text, sizeof text, kCFStringEncodingUTF8) && uid == text;
    CFRelease(s);
    if (same) return id;
  }
  return 0;
}

// What the listeners heard, in order, and on which thread.
struct Heard {
  std::mutex m;
  std::vector<std::string> what;
  std::vector<std::thread::id> threads;
  void add(const std::string& w) {
    std::lock_guard<std::mutex> lock(m);
    what.push_back(w);
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(m);
    return what;
  }
};

OSStatus on_property(AudioObjectID, UInt32 n, const AudioObjectPropertyAddress* a, void* data) {
  auto* h = static_cast<Heard*>(data);
  for (UInt32 i = 0; i < n; ++i) {
    char code[5] = {static_cast<char>(a[i].mSelector >> 24), static_cast<char>(a[i].mSelector >> 16),
                    static_cast<char>(a[i].mSelector >> 8), static_cast<char>(a[i].mSelector), 0};
    h->add(code);
  }
  return noErr;
}

void on_running(void* data, AudioUnit, AudioUnitPropertyID, AudioUnitScope, AudioUnitElement) {
  static_cast<Heard*>(data)->add("unit");
}

struct Capture {
  std::atomic<int> calls{0};
  std::atomic<OSStatus> last{noErr};
  std::atomic<float> peak{0};
  AudioUnit unit = nullptr;
};

OSStatus on_input(void* data, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts, UInt32 bus, UInt32 frames,
                  AudioBufferList*) {
  auto* c = static_cast<Capture*>(data);
  std::vector<float> samples(frames * 2);
  AudioBufferList list{};
  list.mNumberBuffers = 1;
  list.mBuffers[0] = {2, static_cast<UInt32>(samples.size() * sizeof(float)), samples.data()};
  const OSStatus status = AudioUnitRender(c->unit, flags, ts, bus, frames, &list);
  c->last = status;
  if (status == noErr)
    for (float s : samples) c->peak = std::max(c->peak.load(), std::abs(s));
  ++c->calls;
  return status;
}

// The HAL output unit for input on a device, as the library sets it up: f32,
// two channels, at the device's rate.
AudioUnit input_unit(AudioObjectID device, Capture& c, double rate) {
  AudioComponentDescription desc{kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0, 0};
  AudioComponent comp = AudioComponentFindNext(nullptr, &desc);
  AudioUnit u = nullptr;
  EXPECT_EQ(AudioComponentInstanceNew(comp, &u), noErr);
  UInt32 on = 1, off = 0;
  EXPECT_EQ(AudioUnitSetProperty(u, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &on, sizeof on), noErr);
  EXPECT_EQ(AudioUnitSetProperty(u, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &off, sizeof off), noErr);
  EXPECT_EQ(AudioUnitSetProperty(u, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device, sizeof device),
            noErr);
  AudioStreamBasicDescription f{rate, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 8, 1, 8, 2, 32, 0};
  EXPECT_EQ(AudioUnitSetProperty(u, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &f, sizeof f), noErr);
  c.unit = u;
  AURenderCallbackStruct cb{on_input, &c};
  EXPECT_EQ(AudioUnitSetProperty(u, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, &cb, sizeof cb), noErr);
  EXPECT_EQ(AudioUnitInitialize(u), noErr);
  return u;
}

class Hal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scenario();
    const void* none = nullptr;
    const AudioObjectPropertyAddress loop = global(kAudioHardwarePropertyRunLoop);
    ASSERT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &loop, 0, nullptr, sizeof none, &none), noErr);
  }
};

TEST_F(Hal, ListenersAreCalledOnTheHalsThreadNeverTheCallers) {
  Heard heard;
  const AudioObjectPropertyAddress def = global(kAudioHardwarePropertyDefaultInputDevice);
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &def, on_property, &heard), noErr);
  AudioObjectID b = device_of("mic_b");
  ASSERT_NE(b, 0u);
  ASSERT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &def, 0, nullptr, sizeof b, &b), noErr);
  ASSERT_TRUE(eventually([&] { return heard.get().size() == 1; }));
  EXPECT_EQ(heard.get(), std::vector<std::string>{"dIn "});
  EXPECT_NE(heard.threads[0], std::this_thread::get_id());
  AudioObjectID now = 0;
  UInt32 size = sizeof now;
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &def, 0, nullptr, &size, &now), noErr);
  EXPECT_EQ(now, b);
  ASSERT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &def, on_property, &heard), noErr);
  AudioObjectID a = device_of("mic_a");
  ASSERT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &def, 0, nullptr, sizeof a, &a), noErr);
}

// Apple's order when a device goes: its running unit stops, then it is no
// longer alive, then it leaves the list, and only then a new default is named.
TEST_F(Hal, AnUnpluggedDeviceGoesInApplesOrder) {
  scenario().say("add mic_c usb_ 1 48000 " + hex("Mic C"));
  ASSERT_TRUE(eventually([] { return device_of("mic_c") != 0; }));
  const AudioObjectID c_id = device_of("mic_c");
  const AudioObjectPropertyAddress def = global(kAudioHardwarePropertyDefaultInputDevice);
  ASSERT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &def, 0, nullptr, sizeof c_id, &c_id), noErr);
  Heard heard;
  Capture cap;
  AudioUnit u = input_unit(c_id, cap, 48000);
  ASSERT_EQ(AudioOutputUnitStart(u), noErr);
  ASSERT_TRUE(eventually([&] { return cap.calls > 3; }));
  ASSERT_EQ(AudioUnitAddPropertyListener(u, kAudioOutputUnitProperty_IsRunning, on_running, &heard), noErr);
  const AudioObjectPropertyAddress alive = global(kAudioDevicePropertyDeviceIsAlive);
  const AudioObjectPropertyAddress devices = global(kAudioHardwarePropertyDevices);
  ASSERT_EQ(AudioObjectAddPropertyListener(c_id, &alive, on_property, &heard), noErr);
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &devices, on_property, &heard), noErr);
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &def, on_property, &heard), noErr);
  scenario().say("remove mic_c 10 10 10");
  ASSERT_TRUE(eventually([&] { return heard.get().size() == 4; }));
  EXPECT_EQ(heard.get(), (std::vector<std::string>{"unit", "livn", "dev#", "dIn "}));
  UInt32 running = 1, size = sizeof running;
  EXPECT_EQ(AudioUnitGetProperty(u, kAudioOutputUnitProperty_IsRunning, kAudioUnitScope_Global, 0, &running, &size), noErr);
  EXPECT_EQ(running, 0u);
  UInt32 is_alive = 1;
  size = sizeof is_alive;
  EXPECT_EQ(AudioObjectGetPropertyData(c_id, &alive, 0, nullptr, &size, &is_alive), kAudioHardwareBadObjectError)
      << "a device that has gone is no object any more";
  EXPECT_EQ(AudioComponentInstanceDispose(u), noErr);
  AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &devices, on_property, &heard);
  AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &def, on_property, &heard);
}

// The unit converts format and channels, never the rate: once the device's
// nominal rate changed, every render fails until a unit is set up anew.
TEST_F(Hal, AUnitRendersNothingAfterItsDevicesRateChanged) {
  const AudioObjectID a = device_of("mic_a");
  Capture cap;
  AudioUnit u = input_unit(a, cap, 48000);
  ASSERT_EQ(AudioOutputUnitStart(u), noErr);
  ASSERT_TRUE(eventually([&] { return cap.calls > 3 && cap.peak > 0.4f; })) << "the 1 kHz sine at 0.5";
  EXPECT_EQ(cap.last.load(), noErr);
  scenario().say("rate mic_a 16000");
  ASSERT_TRUE(eventually([&] { return cap.last.load() == kAudioUnitErr_CannotDoInCurrentContext; }));
  EXPECT_EQ(AudioComponentInstanceDispose(u), noErr);
  Capture again;
  AudioUnit v = input_unit(a, again, 16000);
  ASSERT_EQ(AudioOutputUnitStart(v), noErr);
  ASSERT_TRUE(eventually([&] { return again.calls > 3; }));
  EXPECT_EQ(again.last.load(), noErr);
  EXPECT_EQ(AudioComponentInstanceDispose(v), noErr);
  scenario().say("rate mic_a 48000");
}

TEST_F(Hal, CFStringGivesNothingForABufferTooSmall) {
  const AudioObjectID b = device_of("mic_b");
  CFStringRef name = nullptr;
  UInt32 size = sizeof name;
  const AudioObjectPropertyAddress a = global(kAudioDevicePropertyDeviceNameCFString);
  ASSERT_EQ(AudioObjectGetPropertyData(b, &a, 0, nullptr, &size, &name), noErr);
  char text[6] = "xxxxx";
  EXPECT_FALSE(CFStringGetCString(name, text, 5, kCFStringEncodingUTF8)) << "\"Mic B\" needs 6 bytes";
  EXPECT_TRUE(CFStringGetCString(name, text, 6, kCFStringEncodingUTF8));
  EXPECT_STREQ(text, "Mic B");
  CFRelease(name);
}

// A property set to fail fails the next COUNT calls with the status given, then works.
TEST_F(Hal, APropertyFailsOnDemandTheNextCountTimes) {
  scenario().say("fail nsrt 2 !dev");
  const AudioObjectID a = device_of("mic_a");
  const AudioObjectPropertyAddress rate = global(kAudioDevicePropertyNominalSampleRate);
  Float64 r = 0;
  UInt32 size = sizeof r;
  ASSERT_TRUE(eventually([&] {
    size = sizeof r;
    return AudioObjectGetPropertyData(a, &rate, 0, nullptr, &size, &r) == kAudioHardwareBadDeviceError;
  }));
  size = sizeof r;
  EXPECT_EQ(AudioObjectGetPropertyData(a, &rate, 0, nullptr, &size, &r), kAudioHardwareBadDeviceError);
  size = sizeof r;
  EXPECT_EQ(AudioObjectGetPropertyData(a, &rate, 0, nullptr, &size, &r), noErr);
  EXPECT_EQ(r, 48000);
}

}  // namespace
