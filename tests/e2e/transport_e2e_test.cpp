// Each device's transport, and an open that avoids a Bluetooth headset's
// microphone when the host asks ("bluetooth": false), against every server the
// tests run on: the test bed makes a microphone the server reports as a
// Bluetooth headset (PulseAudio and PipeWire: a source carrying
// device.bus=bluetooth and a headset's form factor; the simulated Mac: a
// device whose transport is Bluetooth). Each case checks what "opened" says and
// that the device it names is the one heard.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream_fixture.h"
#include "testbed.h"

namespace {

using nlohmann::json;
using namespace std::string_literals;
using e2e::tones_everywhere;
using host::Player;
using host::tone_of;

constexpr char k_headset[] = "mic_headset";
constexpr char k_headset_name[] = "Headset Microphone";
constexpr double k_headset_hz = 1300;

std::string open_no_bluetooth(int32_t gen, const std::string& id = "") {
  json line = {{"cmd", "open"}, {"gen", gen}, {"bluetooth", false}};
  if (!id.empty()) line["id"] = id;
  return line.dump();
}

class Transport : public e2e::StreamTest {
 protected:
  void SetUp() override {
    e2e::StreamTest::SetUp();
    ASSERT_EQ(e2e::testbed("add-mic", {k_headset, k_headset_name, "bluetooth"}), 0);
    tones_ = tones_everywhere();
    tones_.push_back(e2e::play_tone(k_headset, k_headset_hz, 90));
  }
  void TearDown() override {
    e2e::StreamTest::TearDown();
    // The next test's server starts as the test bed makes it.
    e2e::testbed_stop();
  }

  // Sends line (an open of gen), waits for its "opened" and its first audio,
  // then for the tone of the mic it names; returns "opened".
  json open_and_hear(int32_t gen, const std::string& line, const std::string& mic) {
    size_t from = log.size();
    send(line);
    json opened = await_from(from, "opened");
    await_first_audio(gen, from);
    await_tone(gen, mic == k_headset ? k_headset_hz : tone_of(mic), from);
    return opened;
  }

  std::vector<Player> tones_;
};

// The list names every device's transport as the server tells it; a monitor
// of a feed sink is the server's own, virtual.
TEST_F(Transport, TheListShowsEachDevicesTransport) {
  send(R"({"cmd":"list"})");
  json list = await("devices")["list"];
  ASSERT_TRUE(list.is_array());
  int headsets = 0;
  for (const json& d : list) {
    const std::string id = d["id"];
    ASSERT_TRUE(d.contains("transport")) << d.dump();
    if (id == k_headset) {
      ++headsets;
      EXPECT_EQ(d["transport"], "bluetooth"s);
      EXPECT_EQ(d["name"], k_headset_name);
    } else if (const host::TestbedMic* mic = host::testbed_mic(id)) {
      EXPECT_EQ(d["transport"], mic->transport) << id;
    } else {
      EXPECT_EQ(d["transport"], "virtual"s) << id;
    }
  }
  EXPECT_EQ(headsets, 1);
}

// A Bluetooth default: heard as it is without the member; with it, the
// built-in microphone is opened instead and named; a headset asked for by id
// is opened as asked; a default that is no headset is opened as without the
// member. Every "opened" names the device heard and its transport.
TEST_F(Transport, ABluetoothDefaultIsAvoidedOnlyWhenTheHostAsks) {
  ASSERT_EQ(e2e::set_default_mic(k_headset), 0);
  struct Case {
    const char* why;
    bool no_bluetooth;
    const char* id;
    const char* how;
    const char* heard;
    const char* name;
    const char* transport;
  };
  const Case cases[] = {
      {"not asked: the headset", false, "", "default", k_headset, k_headset_name, "bluetooth"},
      {"asked: the built-in microphone", true, "", "default (Bluetooth avoided)", "mic_main", "Test Microphone",
       "built-in"},
      {"asked, but the headset by id", true, k_headset, "id", k_headset, k_headset_name, "bluetooth"},
  };
  int32_t gen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ++gen;
    const std::string line = c.no_bluetooth ? open_no_bluetooth(gen, c.id) : e2e::open_line(gen, c.id);
    json opened = open_and_hear(gen, line, c.heard);
    EXPECT_EQ(opened["how"], c.how);
    EXPECT_EQ(opened["name"], c.name);
    EXPECT_EQ(opened["transport"], c.transport);
  }
  // The same ask again is warm, on the same device.
  ++gen;
  json warm = open_and_hear(gen, open_no_bluetooth(gen, k_headset), k_headset);
  EXPECT_EQ(warm["how"], "warm"s);

  // A default that is no headset: the member changes nothing of the choice.
  ASSERT_EQ(e2e::set_default_mic("mic_second"), 0);
  ++gen;
  json plain = open_and_hear(gen, open_no_bluetooth(gen), "mic_second");
  EXPECT_EQ(plain["how"], "default"s);
  EXPECT_EQ(plain["name"], "Second Microphone"s);
  EXPECT_EQ(plain["transport"], "usb"s);
}

// The best other input: a built-in microphone first, then USB; a virtual
// device never; and with no other input, the headset as it is.
TEST_F(Transport, TheBestOtherInputIsTakenAndTheHeadsetWhenNothingElseExists) {
  ASSERT_EQ(e2e::set_default_mic(k_headset), 0);
  struct Step {
    const char* why;
    std::vector<const char*> remove;  // before the open
    const char* how;
    const char* heard;
    const char* transport;
  };
  const Step steps[] = {
      {"no built-in microphone: USB", {"mic_main"}, "default (Bluetooth avoided)", "mic_second", "usb"},
      {"only a virtual one besides: the headset", {"mic_second", "mic_twin_a", "mic_twin_b"}, "default", k_headset,
       "bluetooth"},
  };
  int32_t gen = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.why);
    send(R"({"cmd":"close"})");
    await("closed");
    for (const char* mic : s.remove) ASSERT_EQ(e2e::testbed("remove-mic", {mic}), 0) << mic;
    // A removed default leaves the server to name another: the headset stays it.
    ASSERT_EQ(e2e::set_default_mic(k_headset), 0);
    ++gen;
    json opened = open_and_hear(gen, open_no_bluetooth(gen), s.heard);
    EXPECT_EQ(opened["how"], s.how);
    EXPECT_EQ(opened["transport"], s.transport);
  }
}

// A headset that becomes the default while the program streams under the
// member does not take the stream. Where the program follows the default
// itself (the simulated Mac), a new default that is no headset is followed
// ("device-changed"); on PulseAudio and PipeWire a default opened under the
// member is opened by its source name, so the server moves it nowhere and it
// stays where it was opened.
TEST_F(Transport, AHeadsetThatBecomesTheDefaultDoesNotTakeTheStream) {
  json opened = open_and_hear(1, open_no_bluetooth(1), "mic_main");
  EXPECT_EQ(opened["how"], "default"s);
  size_t from = log.size();
  ASSERT_EQ(e2e::set_default_mic(k_headset), 0);
  pump(1500);  // a reroute, if one came, would be here by now
  sync();
  EXPECT_EQ(e2e::event_words(log, from), std::vector<std::string>{}) << "the stream stayed on the built-in one";
  await_tone(1, tone_of("mic_main"), from);
  e2e::expect_capture_sources({"mic_main"});

  from = log.size();
  ASSERT_EQ(e2e::set_default_mic("mic_second"), 0);
  if (e2e::testbed_server() == "coreaudio-sim") {
    await_from(from, "device-changed");
    await_tone(1, tone_of("mic_second"), log.size());
    e2e::expect_capture_sources({"mic_second"});
  } else {
    pump(1500);
    sync();
    EXPECT_EQ(e2e::event_words(log, from), std::vector<std::string>{});
    await_tone(1, tone_of("mic_main"), from);
    e2e::expect_capture_sources({"mic_main"});
  }
}

}  // namespace
