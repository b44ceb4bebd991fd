// The audio server dies under an open device and comes back: the loss is told
// once, and the restarted server serves the next request.
//
// The suite is named *Long, so it runs only under the "long" label.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "stream_fixture.h"
#include "testbed.h"

namespace {

using host::Frame;
using nlohmann::json;
using namespace std::string_literals;

using e2e::Clock;
using e2e::k_server_ms;
using e2e::ms_since;
using e2e::open_line;
using e2e::sync_line;
using e2e::with;

class ServerLossLong : public e2e::StreamTest {};

// ---- The audio server dies and comes back -------------------------------------

// The server is killed under an open device: the program says "stopped", then
// "closed" with "stopped", once; it stays alive, answers while the server is
// down (a list fails and says so), and its very first request to the restarted
// server works, as does an open, which streams. Neither server tells its clients
// it went: the stall watch notices the silence, on both.
TEST_F(ServerLossLong, KilledServerStopsTheDeviceAndARestartedOneServesAgain) {
  struct Case {
    const char* why;
    bool held;
    bool list_first;  // the first request to the new server: list, or open
  };
  const Case cases[] = {
      {"streaming; list first after the restart", false, true},
      {"held; open first after the restart", true, false},
  };
  int32_t gen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    open_streaming(++gen);
    if (c.held) {
      send(R"({"cmd":"hold","ms":60000})");
      EXPECT_EQ(await("held")["open"], true);
    }
    size_t from = log.size();
    e2e::testbed_kill_server();
    auto killed_at = Clock::now();
    await_from(from, "stopped");
    double stopped_ms = ms_since(killed_at);
    EXPECT_EQ(await_from(from, "closed")["why"], "stopped"s);
    double closed_ms = ms_since(killed_at);
    ASSERT_TRUE(find(from, "closed")) << "the loss went unnoticed";
    std::printf("server loss (%s, %s): \"stopped\" after %.0f ms, \"closed\" after %.0f ms\n",
                e2e::testbed_server().c_str(), c.held ? "held" : "streaming", stopped_ms, closed_ms);
    sync();
    EXPECT_EQ(events_from(from), (std::vector<std::string>{"stopped", "closed:stopped"}));

    // While the server is down a list fails, and says where.
    size_t down = log.size();
    send(R"({"cmd":"list"})");
    json error = await_from(down, "error");
    EXPECT_EQ(error["stage"], "list"s) << error.dump();
    EXPECT_FALSE(find(down, "devices"));
    sync();
    // Expected, so not to be taken for a fault when the log is checked at the end.
    log.erase(log.begin() + static_cast<long>(down), log.end());

    e2e::testbed_restart_server();
    size_t back = log.size();
    if (c.list_first) {
      send(R"({"cmd":"list"})");
      sync();
      ASSERT_TRUE(find(back, "devices")) << "the first list after the restart: " << events_text(back);
      const json devices = host::event(log[*find(back, "devices")]);
      std::vector<std::string> ids;
      for (const json& d : devices["list"]) ids.push_back(d.value("id", ""));
      EXPECT_NE(std::find(ids.begin(), ids.end(), "mic_main"), ids.end()) << devices.dump();
    }
    size_t reopen = log.size();
    json opened = open_streaming(++gen);
    EXPECT_EQ(opened["how"], "default"s);
    EXPECT_EQ(opened["name"], "Test Microphone"s);
    await_audio(gen, 3200, reopen);
    EXPECT_EQ(e2e::capture_stream_count(), 1u);
    EXPECT_FALSE(find(back, "error")) << events_text(back);
    send(R"({"cmd":"close"})");
    EXPECT_EQ(await("closed")["why"], "closed"s);
  }
}

}  // namespace
