// The status queue (status/status_queue.cpp) as the writer flushes it: each
// event once and in queue order, the slots and the room rule the main thread
// waits on, a flush that fails, events from several threads, and the library's
// events (the notification callback's) against the reserve kept for them.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <latch>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/callbacks.h"
#include "output/output.h"
#include "platform/wake_sem.h"
#include "status/status.h"
#include "output_support.h"
#include "unit_support.h"

namespace {

using namespace unit;

// ---- Status queue -------------------------------------------------------------

using StatusQueueTest = OutputTest;

TEST_F(StatusQueueTest, FlushWritesCopiesInQueueOrderOnce) {
  char buf[32] = R"({"ev":"a"})";
  status(buf);
  strcpy(buf, "overwritten");  // the caller keeps its buffer
  status(R"({"ev":"b"})");
  status("");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(wake_sem_wait_ms(0)) << "each event wakes the writer";
  EXPECT_FALSE(wake_sem_wait_ms(0));

  ASSERT_EQ(flush_status(), 0);
  EXPECT_EQ(FakeOut::bytes, bytes_of({0xA5, 0x53, 10, 0, 0, 0}) + R"({"ev":"a"})" +
                                bytes_of({0xA5, 0x53, 10, 0, 0, 0}) + R"({"ev":"b"})" +
                                bytes_of({0xA5, 0x53, 0, 0, 0, 0}));

  use_fake();
  EXPECT_EQ(flush_status(), 0);
  EXPECT_EQ(FakeOut::calls(), 0u) << "a flushed event is not written twice";
}

TEST_F(StatusQueueTest, SixtyFifthEventIsDroppedAndRoomReturnsAfterFlush) {
  for (int i = 0; i <= k_queue_slots; ++i) status(("e" + std::to_string(i)).c_str());
  ASSERT_EQ(flush_status(), 0);
  std::vector<std::string> texts = status_texts(parse_frames(FakeOut::bytes));
  ASSERT_EQ(texts.size(), static_cast<size_t>(k_queue_slots));
  for (int i = 0; i < k_queue_slots; ++i) EXPECT_EQ(texts[static_cast<size_t>(i)], "e" + std::to_string(i));

  use_fake();
  status("again");
  ASSERT_EQ(flush_status(), 0);
  EXPECT_EQ(status_texts(parse_frames(FakeOut::bytes)), std::vector<std::string>{"again"});
}

// The main thread waits before a request until its replies and the library's
// events fit; the writer taking events out, or ending, lets it go on.
TEST_F(StatusQueueTest, MainThreadWaitsForRoomUntilTheWriterMakesIt) {
  const int limit = k_room_limit;
  for (bool writer_ends : {false, true}) {
    SCOPED_TRACE(writer_ends ? "writer ends" : "writer flushes");
    status_writer_back();
    for (int i = 0; i < limit; ++i) status("e");
    auto at_limit = std::async(std::launch::async, status_wait_room);
    ASSERT_EQ(at_limit.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "room left: no wait";

    status("one too many");
    auto waiting = std::async(std::launch::async, status_wait_room);
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "returned while the queue was too full for a request's replies";
    if (writer_ends) {
      status_writer_gone();
    } else {
      ASSERT_EQ(flush_status(), 0);
    }
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    use_fake();
    flush_status();
  }
  status_writer_back();
}

struct FlushFail {
  const char* name;
  size_t fail_call;  // 1-based write call that fails; the five events go out in one
  size_t bytes_before;  // accepted before the failure, by the calls before it
};
void PrintTo(const FlushFail& c, std::ostream* os) { *os << c.name; }

class StatusFlushFails : public OutputTest, public ::testing::WithParamInterface<FlushFail> {};

TEST_P(StatusFlushFails, StopsAtTheFailedWriteAndDropsTheRest) {
  const FlushFail& c = GetParam();
  std::vector<Step> steps;
  if (c.fail_call > 1) steps.push_back({Act::part, c.bytes_before});
  steps.push_back({Act::epipe});
  use_fake(steps);
  for (int i = 0; i < 5; ++i) status(("event-" + std::to_string(i)).c_str());

  EXPECT_EQ(flush_status(), -1);
  EXPECT_EQ(FakeOut::calls(), c.fail_call) << "nothing is written after the failed write";
  std::string all;
  for (int i = 0; i < 5; ++i) all += bytes_of({0xA5, 0x53, 7, 0, 0, 0}) + "event-" + std::to_string(i);
  EXPECT_EQ(FakeOut::bytes, all.substr(0, c.bytes_before));

  // The unwritten events are gone (and freed: the leak checker watches this).
  use_fake();
  EXPECT_EQ(flush_status(), 0);
  EXPECT_EQ(FakeOut::calls(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Queue, StatusFlushFails,
                         ::testing::Values(FlushFail{"first_header", 1, 0}, FlushFail{"first_payload", 2, 6},
                                           FlushFail{"third_payload", 2, 32}, FlushFail{"last_header", 2, 52}),
                         case_name);

TEST_F(StatusQueueTest, EventsFromSeveralThreadsAllArriveEachThreadInOrder) {
  constexpr int k_threads = 4;
  constexpr int k_each = 16;
  static_assert(k_threads * k_each == k_queue_slots);
  std::latch go(k_threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([t, &go] {
      go.arrive_and_wait();
      for (int i = 0; i < k_each; ++i) status(("t" + std::to_string(t) + "-" + std::to_string(i)).c_str());
    });
  }
  for (auto& th : threads) th.join();

  ASSERT_EQ(flush_status(), 0);
  std::vector<std::string> texts = status_texts(parse_frames(FakeOut::bytes));
  ASSERT_EQ(texts.size(), static_cast<size_t>(k_threads * k_each));
  int next[k_threads] = {};
  for (const std::string& s : texts) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(sscanf(s.c_str(), "t%d-%d", &t, &i), 2) << s;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, k_threads);
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order, lost or duplicated";
    next[t] = i + 1;
  }
  for (int t = 0; t < k_threads; ++t) EXPECT_EQ(next[t], k_each);
}

// The reserve for the library's events is a bound: a burst of reroutes while
// the host does not read takes one slot, so a later "stopped" and the replies
// of a request admitted at the room limit all still fit.
TEST_F(StatusQueueTest, RerouteBurstCannotCrowdOutStoppedOrReplies) {
  for (int i = 0; i < k_room_limit; ++i) status(("e" + std::to_string(i)).c_str());
  auto admitted = std::async(std::launch::async, status_wait_room);
  ASSERT_EQ(admitted.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a request is admitted here";

  callbacks_set_streaming(1);
  ma_device_notification note{};
  note.type = ma_device_notification_type_rerouted;
  for (int i = 0; i < 3 * k_queue_slots; ++i) on_note(&note);
  note.type = ma_device_notification_type_stopped;
  on_note(&note);
  for (int i = 0; i < k_request_events; ++i) status(("reply" + std::to_string(i)).c_str());
  status("release");  // a close that released the device without waiting

  ASSERT_EQ(flush_status(), 0);
  std::vector<std::string> want;
  for (int i = 0; i < k_room_limit; ++i) want.push_back("e" + std::to_string(i));
  want.push_back(R"({"ev":"device-changed"})");
  want.push_back(R"({"ev":"stopped"})");
  for (int i = 0; i < k_request_events; ++i) want.push_back("reply" + std::to_string(i));
  want.push_back("release");
  EXPECT_EQ(status_texts(parse_frames(FakeOut::bytes)), want);
}

// One "device-changed" waits at most, and it stands where the last reroute
// happened: the events queued between keep their order before it.
TEST_F(StatusQueueTest, WaitingDeviceChangedMovesToTheLatestReroute) {
  ma_device_notification reroute{};
  reroute.type = ma_device_notification_type_rerouted;
  status("a");
  on_note(&reroute);
  status("b");
  on_note(&reroute);
  status("c");
  on_note(&reroute);
  on_note(&reroute);
  status("d");
  ASSERT_EQ(flush_status(), 0);
  EXPECT_EQ(status_texts(parse_frames(FakeOut::bytes)),
            (std::vector<std::string>{"a", "b", "c", R"({"ev":"device-changed"})", "d"}));

  // Once written, the next reroute is news again.
  use_fake();
  on_note(&reroute);
  ASSERT_EQ(flush_status(), 0);
  EXPECT_EQ(status_texts(parse_frames(FakeOut::bytes)), std::vector<std::string>{R"({"ev":"device-changed"})"});
}

}  // namespace
