// What a Mac does to a capture device, played by the simulated Core Audio
// (scripts/audio-testbed-coreaudio-sim) under the audio library's own Core
// Audio backend and the program's Core Audio files: the default input changed,
// a device unplugged with and without a successor, a reroute whose new device
// fails, a late stop notice from the unit a reroute left, the audio service
// restarting, sleep and wake, another process taking the device, and a refused
// permission. Each case holds the program to what the README's Core Audio
// table promises the host, event by event. Built in the coreaudio-sim build only.
#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "stream_fixture.h"
#include "testbed.h"

namespace {

using nlohmann::json;
using namespace std::string_literals;
using e2e::expect_capture_sources;
using e2e::ms_since;
using e2e::tones_everywhere;
using host::description_of;
using host::Player;
using host::tone_of;

// The simulated Mac's test bed: a command of the coreaudio-sim kind.
void mac(const std::string& sub, const std::vector<std::string>& args) {
  ASSERT_EQ(e2e::testbed(sub, args), 0) << "audio-testbed " << sub;
}

class CoreAudio : public e2e::StreamTest {
 protected:
  // The next open after a loss works: the default opens, mic's tone is heard, it closes.
  void expect_next_open_streams(int32_t gen, const std::string& mic) {
    size_t from = log.size();
    open_streaming(gen);
    await_tone(gen, tone_of(mic), from);
    send(R"({"cmd":"close"})");
    EXPECT_EQ(await("closed")["why"], "closed"s);
  }
};

TEST(CoreAudioBed, RunsAgainstTheSimulatedMac) {
  ASSERT_EQ(e2e::testbed_server(), "coreaudio-sim") << "the Core Audio tests run with PEMBLE_AUDIO_SERVER=coreaudio-sim";
}

// The default input changes under a device that follows it, streaming or held:
// the program opens the new default by its UID in the same generation.
TEST_F(CoreAudio, ANewDefaultInputIsFollowedStreamingOrHeld) {
  std::vector<Player> tones = tones_everywhere();
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "streaming");
    const int32_t gen = held ? 2 : 1;
    const std::string from_mic = held ? "mic_second" : "mic_main";
    const std::string to_mic = held ? "mic_main" : "mic_second";
    size_t from = log.size();
    open_maybe_held(gen, "", held);
    if (!held) await_tone(gen, tone_of(from_mic), from);
    size_t changed = log.size();
    mac("set-default", {to_mic});
    await_from(changed, "device-changed");
    sync();
    EXPECT_EQ(events_from(changed), std::vector<std::string>{"device-changed"});
    expect_capture_sources({to_mic});
    if (!held) {
      await_tone(gen, tone_of(to_mic), changed);
      continue;
    }
    // The warm reopen names the device now heard.
    size_t reopen = log.size();
    json opened = open_streaming(gen + 1);
    EXPECT_EQ(opened["how"], "warm"s);
    EXPECT_EQ(opened["name"], description_of(to_mic));
    await_tone(gen + 1, tone_of(to_mic), reopen);
  }
}

// A device opened by id stays where it is when the default changes.
TEST_F(CoreAudio, ADeviceOpenedByIdIsNotMovedByANewDefault) {
  std::vector<Player> tones = tones_everywhere();
  open_streaming(1, "mic_twin_b");
  size_t changed = log.size();
  mac("set-default", {"mic_twin_a"});
  pump(500);
  sync();
  EXPECT_EQ(events_from(changed), std::vector<std::string>{});
  await_tone(1, tone_of("mic_twin_b"), log.size());
  expect_capture_sources({"mic_twin_b"});
}

// Unplugged while open: as the default, the new default takes over (the HAL
// names it after the device went); with none, or opened by id, it is a loss,
// told at once (the default's within its half second of waiting for a successor).
TEST_F(CoreAudio, AnUnpluggedDeviceIsFollowedOrToldLostAtOnce) {
  std::vector<Player> tones = tones_everywhere();
  // The default, with a successor.
  size_t from = log.size();
  open_streaming(1);
  await_tone(1, tone_of("mic_main"), from);
  size_t removed = log.size();
  mac("remove-mic", {"mic_main"});
  await_from(removed, "device-changed");
  await_tone(1, tone_of("mic_second"), removed);
  sync();
  EXPECT_EQ(events_from(removed), std::vector<std::string>{"device-changed"});
  expect_capture_sources({"mic_second"});

  // By id: a loss, well inside the stall watch's six seconds.
  size_t by_id = log.size();
  open_streaming(2, "mic_twin_a");
  size_t gone = log.size();
  auto t0 = e2e::Clock::now();
  mac("remove-mic", {"mic_twin_a"});
  EXPECT_LT(await_loss(gone, t0), 3000) << "a device gone is told by its notifications, not the stall watch";
  sync();
  EXPECT_EQ(events_from(by_id), (std::vector<std::string>{"closed:another device", "opened:id", "stopped", "closed:stopped"}));

  // The default with no other input left: a loss after the half second.
  for (const char* other : {"mic_odd", "mic_twin_b"}) mac("remove-mic", {other});
  open_streaming(3);
  size_t last = log.size();
  t0 = e2e::Clock::now();
  mac("remove-mic", {"mic_second"});
  EXPECT_LT(await_loss(last, t0), 3000);
  expect_capture_sources({});
  mac("add-mic", {"mic_main", description_of("mic_main"), "bltn"});
  Player again = e2e::play_tone("mic_main", tone_of("mic_main"), 30);  // a device plugged in anew hears anew
  expect_next_open_streams(4, "mic_main");
}

// A reroute whose new device cannot be set on the unit (it went between the
// lookup and the call): the library reports the failure, the host is told the
// loss at once, and the next open works. Without the build's fix to the library
// the failed open would count as a success on a disposed unit.
TEST_F(CoreAudio, ARerouteWhoseNewDeviceFailsIsALossAndTheNextOpenWorks) {
  std::vector<Player> tones = tones_everywhere();
  open_streaming(1);
  size_t from = log.size();
  mac("fail", {"2000", "1"});  // kAudioOutputUnitProperty_CurrentDevice, once
  auto t0 = e2e::Clock::now();
  mac("set-default", {"mic_second"});
  EXPECT_LT(await_loss(from, t0), 3000);
  sync();
  EXPECT_EQ(events_from(from), (std::vector<std::string>{"stopped", "closed:stopped"}));
  expect_next_open_streams(2, "mic_second");
}

// The unit a reroute left behind reports its stop late: the notice belongs to
// the old device, so the device now streaming is not lost.
TEST_F(CoreAudio, ALateStopNoticeFromTheOldUnitIsNotALoss) {
  std::vector<Player> tones = tones_everywhere();
  mac("stop-delay", {"300"});
  open_streaming(1);
  size_t changed = log.size();
  mac("remove-mic", {"mic_main"});
  await_from(changed, "device-changed");
  pump(1000);
  await_tone(1, tone_of("mic_second"), log.size());
  sync();
  EXPECT_EQ(events_from(changed), std::vector<std::string>{"device-changed"});
}

// The audio service restarts (coreaudiod ends and comes back): every unit
// stops and every device goes. A loss, and the next open works.
TEST_F(CoreAudio, TheAudioServiceGoingDownIsALossAndTheNextOpenWorks) {
  std::vector<Player> tones = tones_everywhere();
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "streaming");
    const int32_t gen = held ? 3 : 1;
    open_maybe_held(gen, "", held);
    size_t from = log.size();
    auto t0 = e2e::Clock::now();
    e2e::testbed_kill_server();
    EXPECT_LT(await_loss(from, t0), 3000);
    e2e::testbed_restart_server();
    tones = tones_everywhere();
    expect_next_open_streams(gen + 1, "mic_main");
  }
}

// A sleep stops the audio without a word and awake time stands still, so the
// stall watch never counts it: after the wake the same generation goes on.
TEST_F(CoreAudio, ASleepLongerThanTheStallAllowanceIsNoLoss) {
  std::vector<Player> tones = tones_everywhere();
  open_streaming(1);
  size_t from = log.size();
  mac("sleep", {});
  pump(7000);  // past the six seconds the stall watch allows, in wall time
  mac("wake", {});
  await_tone(1, tone_of("mic_main"), log.size());
  sync();
  EXPECT_EQ(events_from(from), std::vector<std::string>{});
}

// Another process takes the device in hog mode: no notification reaches a
// client, its callbacks just stop; the stall watch tells the loss after six
// seconds of awake time.
TEST_F(CoreAudio, ADeviceHoggedByAnotherProcessIsCaughtByTheStallWatch) {
  std::vector<Player> tones = tones_everywhere();
  open_streaming(1, "mic_second");
  size_t from = log.size();
  auto t0 = e2e::Clock::now();
  mac("hog", {"mic_second", "1"});
  const double ms = await_loss(from, t0);
  EXPECT_GE(ms, 5500);
  EXPECT_LT(ms, 9000);
  mac("hog", {"mic_second", "0"});
}

// A device another process holds in hog mode refuses a new client: an open
// that asks for it by id or by name falls back to the default, told as busy
// rather than not found.
TEST_F(CoreAudio, AnOpenOfAHoggedDeviceSaysItIsBusy) {
  std::vector<Player> tones = tones_everywhere();
  mac("hog", {"mic_second", "1"});
  int32_t gen = 0;
  for (const char* by : {"id", "name"}) {
    SCOPED_TRACE(by);
    size_t from = log.size();
    const bool by_id = std::string(by) == "id";
    json opened = open_streaming(++gen, by_id ? "mic_second" : "", by_id ? "" : "Second Microphone");
    EXPECT_EQ(opened["how"], "default (asked-for device busy)"s);
    EXPECT_EQ(opened["name"], "Test Microphone"s);
    await_tone(gen, tone_of("mic_main"), from);
    send(R"({"cmd":"close"})");
    EXPECT_EQ(await("closed")["why"], "closed"s);
  }
  // Let go, it opens as asked.
  mac("hog", {"mic_second", "0"});
  json opened = open_streaming(++gen, "mic_second");
  EXPECT_EQ(opened["how"], "id"s);
}

// An audio interface with eight inputs and the microphone on the first: the
// library mixes every input channel down to mono, an average, so the voice
// arrives an eighth as loud (about 18 dB down). Measured here for the README,
// which says what a host can do about it.
TEST_F(CoreAudio, AMicrophoneOnOneInputOfAnEightInputInterfaceArrivesAnEighthAsLoud) {
  mac("add-mic", {"mic_interface", "Eight Input Interface", "usb_", "8", "48000"});
  mac("signal", {"mic_interface", "sine", "440", "0.8", "1"});  // on input 1 alone
  size_t from = log.size();
  json opened = open_streaming(1, "mic_interface");
  EXPECT_EQ(opened["deviceChannels"], 8);
  const size_t clean = await_tone(1, 440, from).value_or(log.size());
  std::vector<float> heard = await_audio(1, 8000, clean);
  const double amp = host::tone_amplitude(std::span<const float>(heard).last(8000), 440);
  EXPECT_NEAR(amp, 0.8 / 8, 0.01) << "the input channels are averaged: " << 20 * std::log10(amp / 0.8) << " dB";
}

// A refused permission: the device runs and hands over exact zeros; a host that
// asked hears "silent" a second after the first audio.
TEST_F(CoreAudio, ARefusedPermissionGivesZerosToldAsSilent) {
  std::vector<Player> tones = tones_everywhere();
  mac("permission", {"denied"});
  send(e2e::open_silence_line(1));
  await_first_audio(1);
  await("silent");
  for (float s : audio(1)) ASSERT_EQ(s, 0.0f);
  mac("permission", {"granted"});
  await("sound");
  await_tone(1, tone_of("mic_main"), log.size());
}

// The first time an app asks for the microphone, macOS shows its prompt; until
// the user answers, no audio reaches the program. Answered within the stall
// watch's six seconds, the dictation just starts late; left longer, it is a
// loss, and the next open after the answer works.
TEST_F(CoreAudio, APermissionPromptLeftUpPastTheStallAllowanceIsALoss) {
  std::vector<Player> tones = tones_everywhere();
  mac("permission", {"pending"});
  send(e2e::open_line(1));
  await("opened");
  pump(2000);
  EXPECT_EQ(audio_count(1), 0u) << "no audio while the prompt is up";
  mac("permission", {"granted"});
  await_tone(1, tone_of("mic_main"), 0);
  sync();
  EXPECT_EQ(count_of("stopped"), 0);

  send(R"({"cmd":"close"})");
  await("closed");
  mac("permission", {"pending"});
  size_t from = log.size();
  auto t0 = e2e::Clock::now();
  send(e2e::open_line(2));
  EXPECT_GE(await_loss(from, t0), 5500);
  mac("permission", {"granted"});
  expect_next_open_streams(3, "mic_main");
}

}  // namespace

namespace {

// A session as a host meets it, event by event as the README's Core Audio table
// says: open the default, the default unplugged (the next one takes over), the
// device plugged in again (nothing), made the default again (followed), its rate
// changed in place (set up again), closed.
TEST_F(CoreAudio, AScriptedSessionGivesWhatTheTablePromises) {
  std::vector<Player> tones = tones_everywhere();
  size_t from = log.size();
  open_streaming(1);
  await_tone(1, tone_of("mic_main"), from);
  size_t mark = log.size();
  mac("remove-mic", {"mic_main"});
  await_from(mark, "device-changed");
  await_tone(1, tone_of("mic_second"), mark);
  mac("add-mic", {"mic_main", description_of("mic_main"), "bltn"});
  Player again = e2e::play_tone("mic_main", tone_of("mic_main"), 30);
  pump(300);
  mark = log.size();
  mac("set-default", {"mic_main"});
  await_from(mark, "device-changed");
  await_tone(1, tone_of("mic_main"), mark);
  mark = log.size();
  mac("rate", {"mic_main", "44100"});
  await_from(mark, "device-changed");
  await_tone(1, tone_of("mic_main"), log.size());
  send(R"({"cmd":"close"})");
  await("closed");
  sync();
  EXPECT_EQ(events_from(from), (std::vector<std::string>{"opened:default", "device-changed", "device-changed",
                                                        "device-changed", "closed:closed"}));
}

// A Bluetooth headset switches to its hands-free profile when its microphone
// opens: its nominal rate changes in place, same UID, and the unit set up at the
// old rate renders nothing more. The program sets the device up again at the
// new rate in the same generation: one "device-changed", the same device's
// audio, no loss; opened by id or as the default alike.
TEST_F(CoreAudio, ABluetoothHeadsetsProfileSwitchIsFollowedOnTheSameDevice) {
  std::vector<Player> tones = tones_everywhere();
  mac("add-mic", {"mic_headset", "Headset Microphone", "blue", "1", "48000"});
  Player headset = e2e::play_tone("mic_headset", 1300, 60);
  struct Case {
    const char* why;
    const char* id;
    const char* rate;
  };
  const Case cases[] = {{"opened by id", "mic_headset", "16000"}, {"opened as the default", "", "24000"}};
  int32_t gen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (!*c.id) mac("set-default", {"mic_headset"});
    size_t from = log.size();
    json opened = open_streaming(++gen, c.id);
    EXPECT_EQ(opened["name"], "Headset Microphone"s);
    await_tone(gen, 1300, from);
    size_t switched = log.size();
    mac("rate", {"mic_headset", c.rate});
    await_from(switched, "device-changed");
    await_tone(gen, 1300, log.size());
    sync();
    EXPECT_EQ(events_from(switched), std::vector<std::string>{"device-changed"});
    expect_capture_sources({"mic_headset"});
    // A warm reopen names the same device, at its new rate.
    size_t reopen = log.size();
    opened = open_streaming(++gen, c.id);
    EXPECT_EQ(opened["how"], "warm"s);
    EXPECT_EQ(opened["name"], "Headset Microphone"s);
    EXPECT_EQ(opened["deviceRate"], std::stoi(c.rate));
    await_tone(gen, 1300, reopen);
  }
}

}  // namespace
