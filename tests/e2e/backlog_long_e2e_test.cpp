// A host that floods requests while it does not read: every reply comes, in order.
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

class BacklogLong : public e2e::StreamTest {};

// ---- A host that floods requests while it does not read -----------------------

// The writer waits on a full pipe while the host sends hundreds of requests:
// the replies wait with them, none is dropped, and once the host reads again
// each comes, in the order asked.
TEST_F(BacklogLong, HundredsOfRequestsWhileNotReadingAreAllAnsweredInOrder) {
  open_streaming(1);
  const size_t from = log.size();
  p.set_stall_output(true);
  usleep(2000000);  // a second of audio fills the pipe; the writer now waits on it
  std::vector<std::string> want;
  for (int32_t i = 0; i < 300; ++i) {
    send(sync_line(5000 + i));
    want.push_back("synced:" + std::to_string(5000 + i));
    if (i % 10 == 9) {
      send(R"({"cmd":"list"})");
      want.push_back("devices");
    }
  }
  usleep(1000000);
  p.set_stall_output(false);
  await_from(from, "synced", with("gen", 5299), 30000);
  sync();
  std::vector<std::string> have;
  for (size_t i = from; i < log.size(); ++i) {
    if (!log[i].is_status()) continue;
    json e = host::event(log[i]);
    if (e["ev"] == "synced" && e["gen"].get<int32_t>() >= 5000 && e["gen"].get<int32_t>() < 5300)
      have.push_back("synced:" + std::to_string(e["gen"].get<int32_t>()));
    else if (e["ev"] == "devices")
      have.push_back("devices");
  }
  EXPECT_EQ(have.size(), want.size());
  EXPECT_EQ(have, want);
  EXPECT_EQ(count_of("overflow"), 0);
  EXPECT_EQ(count_of("stopped"), 0);
  // The audio went on all the while.
  await_audio(1, 3 * 16000, from);
}

}  // namespace
