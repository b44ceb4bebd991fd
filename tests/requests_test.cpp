// Unit tests of the request path from a line to its answer (app/requests.cpp):
// the command table and the commands that need no device, handle_next_line,
// and a close or quit from a host that does not read.
//
// Events are observed where the host sees them: status() queues them, and
// flush_status() writes them as status frames into a string (event_capture.h).
#include <cfloat>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/requests.h"
#include "capture/dev_lock.h"
#include "capture/session.h"
#include "protocol/events.h"
#include "protocol/parser.h"
#include "status/status.h"
#include "event_capture.h"
#include "protocol_support.h"
#include "unit_support.h"

using namespace std::string_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using namespace protocol_unit;

std::string synced_event(long long gen) { return R"({"ev":"synced","gen":)" + std::to_string(gen) + "}"; }

const std::string k_unknown = error_event("command", -2, "unknown command");
const std::string k_not_command = error_event("command", -2, "not a command");
const std::string k_too_long = error_event("command", -2, "line too long");

// ---- dispatch -------------------------------------------------------------

class DispatchTest : public EventTest {
 protected:
  // Parses line (which must be a request) and dispatches it.
  bool run(const std::string& line) {
    Request rq{};
    EXPECT_EQ(parse_request(line.c_str(), rq), Parsed::request) << line;
    return dispatch(rq);
  }
};

class UnknownCommandTest : public DispatchTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnknownCommandTest, ReportsError) {
  EXPECT_TRUE(run(GetParam()));
  EXPECT_THAT(take_events(), ElementsAre(k_unknown));
}

INSTANTIATE_TEST_SUITE_P(Commands, UnknownCommandTest,
                         ::testing::Values(R"({"cmd":"LIST"})",    // names are case-sensitive
                                           R"({"cmd":"List"})",    //
                                           R"({"cmd":"list "})",   // no trimming
                                           R"({"cmd":" sync"})",   //
                                           R"({"cmd":"lis"})",     // no prefix matching
                                           R"({"cmd":"listx"})",   //
                                           R"({"cmd":"quitquitquitquitquitquitquitquitquitquit"})",  // cut to 31
                                           R"({"cmd":"x","id":"list"})"));

struct SyncCase {
  const char* name;
  const char* line;
  long long want;
};
void PrintTo(const SyncCase& c, std::ostream* os) { print_label(c, os); }

class SyncTest : public DispatchTest, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(SyncTest, RepliesWithGeneration) {
  EXPECT_TRUE(run(GetParam().line));
  EXPECT_THAT(take_events(), ElementsAre(synced_event(GetParam().want)));
}

INSTANTIATE_TEST_SUITE_P(Generations, SyncTest,
                         ::testing::Values(SyncCase{"NoGen", R"({"cmd":"sync"})", 0},
                                           SyncCase{"Whole", R"({"cmd":"sync","gen":12})", 12},
                                           SyncCase{"Fraction", R"({"cmd":"sync","gen":7.9})", 7},
                                           SyncCase{"Negative", R"({"cmd":"sync","gen":-2})", -2},
                                           SyncCase{"NegativeFraction", R"({"cmd":"sync","gen":-2.7})", -2},
                                           SyncCase{"TooLarge", R"({"cmd":"sync","gen":1e12})", INT32_MAX},
                                           SyncCase{"TooSmall", R"({"cmd":"sync","gen":-1e12})", INT32_MIN},
                                           SyncCase{"NaN", R"({"cmd":"sync","gen":nan})", 0},
                                           SyncCase{"StringGenIgnored", R"({"cmd":"sync","gen":"5"})", 0}),
                         unit::case_name);

TEST_F(DispatchTest, QuitStopsWithoutEvent) {
  EXPECT_FALSE(run(R"({"cmd":"quit"})"));
  EXPECT_THAT(take_events(), IsEmpty());
}

// No audio context was created in this process, so listing fails as the
// library reports it.
TEST_F(DispatchTest, ListWithoutContextReportsLibraryError) {
  EXPECT_TRUE(run(R"({"cmd":"list"})"));
  EXPECT_THAT(take_events(), ElementsAre(error_event("list", -3, "Invalid operation")));
}

TEST_F(DispatchTest, HoldWithNothingOpen) {
  EXPECT_TRUE(run(R"({"cmd":"hold","ms":250})"));
  EXPECT_TRUE(run(R"({"cmd":"hold"})"));
  EXPECT_TRUE(run(R"({"cmd":"hold","ms":-5})"));
  EXPECT_TRUE(run(R"({"cmd":"hold","ms":nan})"));
  EXPECT_THAT(take_events(), ElementsAre(R"({"ev":"held","open":false,"ms":250})",
                                         R"({"ev":"held","open":false,"ms":0})",
                                         R"({"ev":"held","open":false,"ms":-5})",
                                         R"({"ev":"held","open":false,"ms":0})"));
}

TEST_F(DispatchTest, HoldForeverStaysValidJson) {
  EXPECT_TRUE(run(R"({"cmd":"hold","ms":inf})"));
  EXPECT_TRUE(run(R"({"cmd":"hold","ms":-1e999})"));
  auto events = take_events();
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(json::accept(events[0])) << events[0];
  ASSERT_TRUE(json::accept(events[1])) << events[1];
  EXPECT_EQ(json::parse(events[0])["ms"].get<double>(), DBL_MAX);
  EXPECT_EQ(json::parse(events[1])["ms"].get<double>(), -DBL_MAX);
}

TEST_F(DispatchTest, CloseWithNothingOpen) {
  EXPECT_TRUE(run(R"({"cmd":"close"})"));
  EXPECT_THAT(take_events(), ElementsAre(k_ev_not_open));
}

// ---- handle_next_line -----------------------------------------------------

// One call of handle_next_line: what it returns and the events it queues.
struct ReadStep {
  bool more;
  std::vector<std::string> events;
};

struct ReadCase {
  const char* name;
  std::string input;
  std::vector<ReadStep> steps;  // every call, up to and including the last
};
void PrintTo(const ReadCase& c, std::ostream* os) { print_label(c, os); }

class LineReaderTest : public EventTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(LineReaderTest, HandlesEachLine) {
  const ReadCase& c = GetParam();
  std::unique_ptr<FILE, int (*)(FILE*)> in(tmpfile(), fclose);
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(fwrite(c.input.data(), 1, c.input.size(), in.get()), c.input.size());
  rewind(in.get());
  for (size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i + 1));
    EXPECT_EQ(handle_next_line(in.get()), c.steps[i].more);
    EXPECT_EQ(take_events(), c.steps[i].events);
  }
}

const std::string k_sync5 = R"({"cmd":"sync","gen":5})";
const std::string k_sync6 = R"({"cmd":"sync","gen":6})";

// The line right-aligned in total bytes, so a cut anywhere loses its closing brace.
std::string pad_to(const std::string& line, size_t total) { return std::string(total - line.size(), ' ') + line; }

const ReadStep k_eof{false, {}};

const ReadCase k_read_cases[] = {
    {"EmptyInput", "", {k_eof}},
    {"OneLinePerCall", k_sync5 + "\n\n" + R"({"cmd":"close"})" + "\n",
     {{true, {synced_event(5)}}, {true, {}}, {true, {k_ev_not_open}}, k_eof}},
    {"CrLfLine", k_sync5 + "\r\n", {{true, {synced_event(5)}}, k_eof}},
    {"LastLineWithoutNewline", k_sync5, {{true, {synced_event(5)}}, k_eof}},
    {"BlankLinesAreSilent", "\n \t \n\r\n\r", {{true, {}}, {true, {}}, {true, {}}, {true, {}}, k_eof}},
    {"LoneVerticalTab", "\v\n", {{true, {k_not_command}}, k_eof}},
    {"LoneFormFeed", "\f\n", {{true, {k_not_command}}, k_eof}},
    {"Garbage", "hello\n", {{true, {k_not_command}}, k_eof}},
    // Quit stops the loop and leaves the following lines unread.
    {"QuitStops", R"({"cmd":"quit"})"s + "\n" + k_sync6 + "\n", {{false, {}}, {true, {synced_event(6)}}, k_eof}},

    // 4094 bytes and the newline fill the 4096-byte buffer with its zero.
    {"LongestLine", pad_to(k_sync5, 4094) + "\n" + k_sync6 + "\n",
     {{true, {synced_event(5)}}, {true, {synced_event(6)}}, k_eof}},
    {"LongestLastLineWithoutNewline", pad_to(k_sync5, 4094), {{true, {synced_event(5)}}, k_eof}},
    {"OneByteTooLong", pad_to(k_sync5, 4095) + "\n" + k_sync6 + "\n",
     {{true, {k_too_long}}, {true, {synced_event(6)}}, k_eof}},
    {"TwoBytesTooLong", pad_to(k_sync5, 4096) + "\n" + k_sync6 + "\n",
     {{true, {k_too_long}}, {true, {synced_event(6)}}, k_eof}},
    // The rest of an overlong line, however long, is skipped, never read as lines.
    {"ManyTimesTooLong", std::string(4100, 'x') + k_sync5 + std::string(12000, ' ') + "\n" + k_sync6 + "\n",
     {{true, {k_too_long}}, {true, {synced_event(6)}}, k_eof}},
    {"TooLongLastLineWithoutNewline", pad_to(k_sync5, 4095), {{true, {k_too_long}}, k_eof}},
    {"FarTooLongLastLineWithoutNewline", std::string(10000, 'x'), {{true, {k_too_long}}, k_eof}},
    // A NUL byte inside an overlong line must not hide its length: the whole
    // line is too long, and none of it runs as a command.
    {"NulByteInOverlongLine", k_sync5 + "\0"s + std::string(4100, ' ') + k_sync6 + "\n" + R"({"cmd":"close"})" + "\n",
     {{true, {k_too_long}}, {true, {k_ev_not_open}}, k_eof}},
};

INSTANTIATE_TEST_SUITE_P(Inputs, LineReaderTest, ::testing::ValuesIn(k_read_cases), unit::case_name);

// ---- close and quit with a host that does not read --------------------------

// Handles one line on its own thread, as the main thread would.
std::future<bool> handle_line_async(const std::string& text) {
  return std::async(std::launch::async, [text] {
    std::unique_ptr<FILE, int (*)(FILE*)> in(tmpfile(), fclose);
    if (!in || fwrite(text.data(), 1, text.size(), in.get()) != text.size()) return true;
    rewind(in.get());
    return handle_next_line(in.get());
  });
}

// Whether the line's handling ended within a generous bound; if it did not, the
// queue is declared writer-less so that it ends all the same.
bool ended_without_room(std::future<bool>& done) {
  if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return true;
  status_writer_gone();
  done.wait();
  status_writer_back();
  return false;
}

struct ReleaseCase {
  const char* name;
  const char* line;
  bool more;                        // what handle_next_line returns
  std::vector<std::string> replies;  // queued by the line itself
};
void PrintTo(const ReleaseCase& c, std::ostream* os) { print_label(c, os); }

class ReleaseTest : public EventTest, public ::testing::WithParamInterface<ReleaseCase> {
 protected:
  void TearDown() override {
    std::lock_guard lock(dev_lock);
    dev_open_set(false);
  }
};

// A host that stopped reading, then sends close or quit: the device is released
// at once, not when the host reads again, and the "closed" of a close finds the
// slot the room rule keeps for it even in the fullest queue the rule allows.
TEST_P(ReleaseTest, DeviceIsReleasedWithoutWaitingForRoom) {
  const ReleaseCase& c = GetParam();
  const int queued = k_queue_slots - k_release_events;
  for (int i = 0; i < queued; ++i) status("e");
  {
    std::lock_guard lock(dev_lock);
    dev_open_set(true);  // no real device: the request path alone is under test
  }
  std::future<bool> done = handle_line_async(std::string(c.line) + "\n");
  ASSERT_TRUE(ended_without_room(done)) << "waited for the host to read before releasing the device";
  EXPECT_EQ(done.get(), c.more);
  if (c.more) {
    std::lock_guard lock(dev_lock);
    EXPECT_FALSE(dev_is_open()) << "the device is still open";
  }
  std::vector<std::string> want(static_cast<size_t>(queued), "e");
  want.insert(want.end(), c.replies.begin(), c.replies.end());
  EXPECT_EQ(take_events(), want);
}

INSTANTIATE_TEST_SUITE_P(Requests, ReleaseTest,
                         ::testing::Values(ReleaseCase{"close", R"({"cmd":"close"})", true,
                                                       {R"({"ev":"closed","why":"closed"})"}},
                                           // The shutdown that follows closes with "quit".
                                           ReleaseCase{"quit", R"({"cmd":"quit"})", false, {}}),
                         unit::case_name);

// With nothing to release, close only answers, and its answer waits for room
// like any other: it is never dropped.
TEST_F(EventTest, CloseWithNothingOpenWaitsForRoomAndIsAnswered) {
  for (int i = 0; i <= k_room_limit; ++i) status("e");
  std::future<bool> done = handle_line_async(R"({"cmd":"close"})"s + "\n");
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "answered with the queue too full for a request's replies";
  EXPECT_EQ(take_events(), std::vector<std::string>(static_cast<size_t>(k_room_limit) + 1, "e"));
  ASSERT_TRUE(ended_without_room(done));
  EXPECT_TRUE(done.get());
  EXPECT_EQ(take_events(), std::vector<std::string>{k_ev_not_open});
}

}  // namespace
