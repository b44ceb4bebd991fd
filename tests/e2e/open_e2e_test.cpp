// Which device an open picks (by id, by name, the default), what it falls back
// to, descriptions that come back intact, and failed opens that leave nothing
// behind on the server.
//
// Every test ends by checking the whole stream it read (see e2e::StreamCheck) and,
// unless it ended the program itself, that a quit still ends it cleanly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "footprint.h"
#include "stream_fixture.h"
#include "testbed.h"

namespace {

using host::Frame;
using host::Player;
using host::tone_of;
using nlohmann::json;
using namespace std::string_literals;

using e2e::Clock;
using e2e::expect_capture_sources;
using e2e::joined;
using e2e::k_server_ms;
using e2e::ms_since;
using e2e::open_line;
using e2e::tones_everywhere;

class Open : public e2e::StreamTest {};

// ---- Which device an open picks ---------------------------------------------

struct DeviceCase {
  const char* why;
  std::string id;
  std::string name;
  std::string how;
  std::string source;  // where the stream must be; empty: on no mic_ source
  std::string opened_name;
};

// Every mic plays its own tone, so the audio itself shows which one was opened.
TEST_F(Open, EachRequestOpensTheDeviceItNamesOrTheDefault) {
  std::vector<Player> tones = tones_everywhere();
  // The server names a monitor in its own words (and language): ask for the list.
  send(R"({"cmd":"list"})");
  const json devices = await("devices");
  std::string monitor_name;
  for (const json& d : devices.value("list", json::array()))
    if (d.value("id", "") == "feed_mic_odd.monitor") monitor_name = d.value("name", "");
  ASSERT_FALSE(monitor_name.empty());

  const std::string not_found = "default (asked-for device not found)";
  const DeviceCase cases[] = {
      {"by id", "mic_second", "", "id", "mic_second", "Second Microphone"},
      {"by a name with quote, backslash and UTF-8", "", host::k_odd_description, "name", "mic_odd",
       host::k_odd_description},
      {"a missing id", "mic_nowhere", "", not_found, "mic_main", "Test Microphone"},
      {"an id too long for the library", std::string(300, 'm'), "", not_found, "mic_main",
       "Test Microphone"},
      {"two devices share the name: the first", "", "Twin Microphone", "name", "mic_twin_a", "Twin Microphone"},
      {"the id wins over the name", "mic_twin_b", "Twin Microphone", "id", "mic_twin_b", "Twin Microphone"},
      {"a missing id falls through to the name", "mic_nowhere", "Second Microphone", "name", "mic_second",
       "Second Microphone"},
      {"a missing name", "", "Nowhere Microphone", not_found, "mic_main", "Test Microphone"},
      {"names match exactly", "", "Second Microphone ", not_found, "mic_main", "Test Microphone"},
      {"an id is not a name", "", "mic_second", not_found, "mic_main", "Test Microphone"},
      {"a name is not an id", "Second Microphone", "", not_found, "mic_main", "Test Microphone"},
      {"a monitor is a capture device too", "feed_mic_odd.monitor", "", "id", "", monitor_name},
      {"nothing asked for", "", "", "default", "mic_main", "Test Microphone"},
  };
  int32_t gen = 10;
  bool first = true;
  for (const DeviceCase& c : cases) {
    SCOPED_TRACE(c.why);
    ++gen;
    size_t from = log.size();
    send(open_line(gen, c.id, c.name));
    json opened = await_from(from, "opened");
    EXPECT_EQ(opened["gen"], gen);
    EXPECT_EQ(opened["how"], c.how);
    EXPECT_EQ(opened["name"], c.opened_name);
    // Each of these opens another device: the old one is closed first.
    std::vector<std::string> want = {"opened:" + c.how};
    if (!first) want.insert(want.begin(), "closed:another device");
    EXPECT_EQ(events_from(from), want);
    first = false;
    const std::string& src = c.source;
    if (src.empty()) {
      // The monitor carries what is played into the feed: mic_odd's tone.
      await_tone(gen, tone_of("mic_odd"), from);
      expect_capture_sources({});
    } else {
      await_tone(gen, tone_of(src), from);
      expect_capture_sources({src});
    }
  }
}

TEST_F(Open, AVanishedDeviceFallsBackToTheDefault) {
  ASSERT_EQ(e2e::testbed("remove-mic", {"mic_second"}), 0);
  send(open_line(1, "mic_second", "Second Microphone"));
  json opened = await("opened");
  EXPECT_EQ(opened["how"], "default (asked-for device not found)"s);
  EXPECT_EQ(opened["name"], "Test Microphone"s);
  await_audio(1, 1600);
  expect_capture_sources({"mic_main"});
}

// Descriptions the server holds byte for byte: control characters travel
// escaped both ways, and a description longer than the library keeps comes back
// cut at a whole character, under which name it must open again.
TEST_F(Open, UnusualDescriptionsComeBackIntactAndOpenByName) {
  const std::string ctl_desc = "Tab\there \x01 end";
  std::string long_desc = "\xC3\x84";  // a 2-byte character puts the library's cut inside a 3-byte one
  for (int i = 0; i < 100; ++i) long_desc += "\xE6\x97\xA5";
  ASSERT_EQ(e2e::testbed("add-mic", {"mic_ctl", ctl_desc}), 0);
  ASSERT_EQ(e2e::testbed("add-mic", {"mic_long", long_desc}), 0);
  Player ctl_tone = e2e::play_tone("mic_ctl", 600, 60, 0.4);
  Player long_tone = e2e::play_tone("mic_long", 800, 60, 0.4);

  size_t from = log.size();
  send(open_line(1, "", ctl_desc));
  json opened = await_from(from, "opened");
  EXPECT_EQ(opened["how"], "name"s);
  EXPECT_EQ(opened["name"], ctl_desc);
  await_tone(1, 600, from);
  expect_capture_sources({"mic_ctl"});

  from = log.size();
  send(open_line(2, "mic_long"));
  opened = await_from(from, "opened");
  EXPECT_EQ(opened["how"], "id"s);
  // The library keeps 255 bytes: the Ä and 84 whole characters, then one byte of the 85th.
  const std::string reported = long_desc.substr(0, 2 + 84 * 3);
  ASSERT_EQ(opened["name"], reported);
  await_tone(2, 800, from);

  // The host knows the device only by the name it was given.
  from = log.size();
  send(open_line(3, "", reported));
  opened = await_from(from, "opened");
  ASSERT_EQ(opened["how"], "name"s) << "the reported name does not open its device";
  await_tone(3, 800, from);
  expect_capture_sources({"mic_long"});
}

// ---- Failed opens leave nothing behind ----------------------------------------

// The backend keeps a server connection of a device that fails to initialise
// (an id that names no source, say); the program releases it, so a host that
// keeps asking for a missing device does not pile up connections.
TEST(OpenFailure, AMissingIdLeavesNoServerConnectionBehind) {
  host::Proc p = e2e::start_mic();
  auto open_and_close = [&](int gen, const std::string& id) {
    e2e::send(p, R"({"cmd":"open","gen":)" + std::to_string(gen) + R"(,"id":")" + id + R"("})");
    json opened = e2e::expect_event(p, "opened");
    EXPECT_EQ(opened["how"], id.empty() ? "default" : "default (asked-for device not found)");
    e2e::send(p, R"({"cmd":"close"})");
    EXPECT_EQ(e2e::expect_event(p, "closed")["why"], "closed");
  };
  open_and_close(1, "");
  long before = e2e::mic_clients();
  ASSERT_GE(before, 0) << "the server cannot be asked for its clients";
  for (int gen = 2; gen < 7; ++gen) open_and_close(gen, "no_such_source");
  // The server takes note of a closed connection a moment after the client.
  long after = 0;
  e2e::eventually([&] { return (after = e2e::mic_clients()) == before; }, 2000, 50);
  EXPECT_EQ(after, before) << "each failed open left a connection to the server";
}

}  // namespace
