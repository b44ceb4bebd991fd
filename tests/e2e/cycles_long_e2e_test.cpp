// Many opens and closes, on one mic and alternating between two: each answered
// as it should be, and nothing left behind (memory, files, server connections).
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

#include "footprint.h"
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

class CyclesLong : public e2e::StreamTest {};

// ---- Many opens and closes ----------------------------------------------------

// What may stay after a thousand cycles: allocator pools the first cycles made
// are reused; a device leaked per cycle (its stream, its server connection and
// thread) would add far more than this over a thousand.
constexpr long k_cycles_rss_kb = 512;

TEST_F(CyclesLong, AThousandOpenHoldCloseCyclesLeaveNothingBehind) {
  // Holds of 0 close at once; a few ms may or may not run out before the close.
  const int holds[] = {0, 1, 3, 5};
  auto cycle = [&](int32_t gen) {
    int hold = holds[gen % std::size(holds)];
    size_t from = log.size();
    send(open_line(gen));
    send(R"({"cmd":"hold","ms":)" + std::to_string(hold) + "}");
    send(R"({"cmd":"close"})");
    // The close's answer is the last "closed" of the cycle; a sync marks its end.
    int32_t s = ++next_sync;
    send(sync_line(s));
    await_from(from, "synced", with("gen", s));
    std::vector<std::string> ev = events_from(from);
    std::vector<std::vector<std::string>> allowed;
    if (hold == 0) {
      allowed = {{"opened:default", "closed:closed", "held:false", "closed:not open"}};
    } else {
      // The window may run out before the "held" that starts it is queued.
      allowed = {{"opened:default", "held:true", "closed:closed"},
                 {"opened:default", "held:true", "closed:warm window over", "closed:not open"},
                 {"opened:default", "closed:warm window over", "held:true", "closed:not open"}};
    }
    if (std::find(allowed.begin(), allowed.end(), ev) == allowed.end()) {
      std::string s2;
      for (const std::string& e : ev) s2 += " " + e;
      ADD_FAILURE() << "cycle " << gen << " (hold " << hold << "):" << s2;
      return false;
    }
    return true;
  };
  for (int32_t gen = 1; gen <= 20; ++gen) ASSERT_TRUE(cycle(gen));
  e2e::expect_no_capture_stream();
  const e2e::Footprint before = e2e::footprint(p.pid(), 1);
  for (int32_t gen = 21; gen <= 1000; ++gen) {
    ASSERT_TRUE(cycle(gen));
    if (gen % 100 == 0) drop_log(log.size());  // keep the log small
  }
  e2e::expect_no_capture_stream();
  const e2e::Footprint after = e2e::footprint(p.pid(), before.clients);
  std::printf("cycles: before %s; after %s\n", e2e::describe(before).c_str(), e2e::describe(after).c_str());
  EXPECT_EQ(before.clients, 1) << "the program's own connection for listing and opening";
  e2e::expect_nothing_left(before, after, k_cycles_rss_kb);
}

TEST_F(CyclesLong, TwoHundredOpensAlternatingBetweenTwoMicsLeaveNothingBehind) {
  const std::string mics[] = {"mic_main", "mic_second"};
  // Opens gen on one mic or the other; returns where its events begin.
  auto open_on = [&](int32_t gen, bool replaces) {
    size_t from = log.size();
    send(open_line(gen, mics[gen % 2]));
    json opened = await_from(from, "opened");
    EXPECT_EQ(opened["how"], "id"s);
    EXPECT_EQ(opened["gen"], gen);
    std::vector<std::string> want = {"opened:id"};
    if (replaces) want.insert(want.begin(), "closed:another device");
    EXPECT_EQ(events_from(from), want) << "gen " << gen;
    return from;
  };
  for (int32_t gen = 1; gen <= 10; ++gen) open_on(gen, gen > 1);
  ASSERT_FALSE(HasFailure());
  const e2e::Footprint before = e2e::footprint(p.pid(), 2);
  size_t last = 0;
  for (int32_t gen = 11; gen <= 210 && !HasFailure(); ++gen) {
    last = open_on(gen, true);
    if (gen % 50 == 0) {  // keep the log small; each open's events were checked
      drop_log(last);
      last = 0;
    }
  }
  await_audio(210, 1600, last);
  send(R"({"cmd":"close"})");
  EXPECT_EQ(await("closed")["why"], "closed"s);
  e2e::expect_no_capture_stream();
  // Compare like with like: one device open, as before.
  size_t from = open_on(211, false);
  await_audio(211, 1600, from);
  const e2e::Footprint after = e2e::footprint(p.pid(), before.clients);
  std::printf("alternating: before %s; after %s\n", e2e::describe(before).c_str(), e2e::describe(after).c_str());
  EXPECT_EQ(before.clients, 2) << "the program's own connection and the open device's";
  e2e::expect_nothing_left(before, after, k_cycles_rss_kb);
  EXPECT_EQ(count_of("stopped"), 0);
}

}  // namespace
