// The writer thread (output/writer.cpp), which ties the status queue and the
// drain together, with the capture callback and the close feeding it as they
// do in the program.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/requests.h"
#include "capture/callbacks.h"
#include "capture/dev_lock.h"
#include "capture/first_audio.h"
#include "capture/session.h"
#include "output/output.h"
#include "platform/clock.h"
#include "platform/wake_sem.h"
#include "protocol/parser.h"
#include "ring/ring.h"
#include "status/quitting.h"
#include "status/status.h"
#include "drain_support.h"
#include "output_support.h"
#include "unit_support.h"

namespace {

using namespace unit;

// ---- Writer thread --------------------------------------------------------------

// A close request, as the request loop hands it on.
void dispatch_close() {
  Request rq{};
  strcpy(rq.cmd, "close");
  EXPECT_TRUE(dispatch(rq));
}

// A hold request of ms, as the request loop hands it on.
void dispatch_hold(double ms) {
  Request rq{};
  strcpy(rq.cmd, "hold");
  rq.ms = ms;
  EXPECT_TRUE(dispatch(rq));
}

// The stream as a host reads it: a run of audio frames of one generation as
// "audio G", a "first-audio" event as "first-audio G", any other event as its text.
std::vector<std::string> stream_shape(const std::string& bytes) {
  const std::string first_audio = R"({"ev":"first-audio","gen":)";
  std::vector<std::string> out;
  for (const Frame& f : parse_frames(bytes)) {
    std::string item = f.payload;
    if (f.kind == k_kind_audio) {
      item = "audio " + std::to_string(f.gen);
      if (!out.empty() && out.back() == item) continue;
    } else if (f.payload.starts_with(first_audio)) {
      std::string rest = f.payload.substr(first_audio.size());
      item = "first-audio " + rest.substr(0, rest.find(','));
    }
    out.push_back(item);
  }
  return out;
}

// Runs writer_main_p on its own thread; never leaves it running.
class WriterThread {
 public:
  WriterThread() {
    thread_ = std::thread([this] {
      writer_main_p(nullptr);
      done_.store(true);
    });
  }
  WriterThread(const WriterThread&) = delete;
  WriterThread& operator=(const WriterThread&) = delete;
  ~WriterThread() { stop(); }

  // Waits (bounded) for the writer to end by itself; stops it if it does not.
  bool ended() {
    for (int i = 0; i < 20000 && !done_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!done_.load()) {
      stop();
      return false;
    }
    thread_.join();
    return true;
  }

  // Asks the writer to quit and waits for it.
  void stop() {
    if (!thread_.joinable()) return;
    quitting_set();
    wake_sem_signal();
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

using WriterTest = DrainTest;

// One cycle: each event stands where it was queued among the audio, before the
// records published after it and after those published before it.
TEST_F(WriterTest, EventsOfACycleStandWhereTheyWereQueuedAmongTheAudio) {
  settle_gen(2);
  PipeSink sink;
  set_frame_output(sink.fd());
  std::vector<float> samples = place(k_end - 8, {{2, 160}});
  status(R"({"ev":"one"})");  // queued between the audio
  for (uint32_t i = 1; i <= 2; ++i) {
    std::vector<float> more = samples_from(160 * i, 160);
    ASSERT_TRUE(ring_append(2, more.data(), 160));
    samples.insert(samples.end(), more.begin(), more.end());
  }
  status(R"({"ev":"two"})");

  WriterThread writer;
  ASSERT_TRUE(sink.wait_for([](const std::string& s) { return s.find(R"({"ev":"two"})") != std::string::npos; }));
  writer.stop();

  FakeOut::bytes = sink.finish();
  expect_frames({audio(2, 160), event(R"({"ev":"one"})"), audio(2, 320), event(R"({"ev":"two"})")}, samples);
  EXPECT_EQ(ring_consumed(), ring_published());
}

TEST_F(WriterTest, QuitWritesWhatArrivedDuringTheLastCycle) {
  settle_gen(2);
  std::vector<float> late = samples_from(0, 160);
  // While the writer writes its first event, audio and another event arrive
  // and the program starts to quit: the writer must still write both.
  FakeOut::hook = [&late](size_t call) {
    if (call != 0) return;
    ring_append(2, late.data(), 160);
    status(R"({"ev":"late"})");
    quitting_set();
  };
  status(R"({"ev":"first"})");

  WriterThread writer;
  ASSERT_TRUE(writer.ended()) << "quitting ends the writer";
  expect_frames({event(R"({"ev":"first"})"), audio(2, 160), event(R"({"ev":"late"})")}, late);
}

struct WriterFail {
  const char* name;
  int events;
  std::vector<Rec> records;
  std::vector<Step> steps;
  size_t calls;  // write calls made, the failed one last
};
void PrintTo(const WriterFail& c, std::ostream* os) { *os << c.name; }

class WriterFails : public WriterTest, public ::testing::WithParamInterface<WriterFail> {};

TEST_P(WriterFails, FailedWriteSetsQuittingAndEndsTheWriter) {
  const WriterFail& c = GetParam();
  settle_gen(3);
  use_fake(c.steps);
  for (int i = 0; i < c.events; ++i) status(R"({"ev":"x"})");
  place(0, c.records);

  WriterThread writer;
  ASSERT_TRUE(writer.ended()) << "the writer must end by itself after a failed write";
  EXPECT_TRUE(quitting_now());
  EXPECT_EQ(FakeOut::calls(), c.calls) << "nothing is written after the failed write";
}

INSTANTIATE_TEST_SUITE_P(Writer, WriterFails,
                         ::testing::Values(WriterFail{"event", 2, {}, {{Act::epipe}}, 1},
                                           // One write carries the cycle: the audio, then the events.
                                           WriterFail{"second_event", 3, {}, {{Act::part, 16}, {Act::epipe}}, 2},
                                           WriterFail{"audio", 1, {{3, 160}}, {{Act::part, 650}, {Act::epipe}}, 2},
                                           WriterFail{"stream_closed", 1, {}, {{Act::zero}}, 1}),
                         case_name);

// Dropped records leave one "overflow" per gap, standing exactly where the
// audio was cut: after the last record before the drops, before the first after.
TEST_F(WriterTest, OneOverflowEventPerGapWhereTheAudioWasCut) {
  settle_gen(3);
  const uint32_t fill = static_cast<uint32_t>((k_ring_bytes - k_record_header - k_gap_reserve) / 4);
  PipeSink sink;
  set_frame_output(sink.fd());
  WriterThread writer;
  const std::string overflow = R"({"ev":"overflow"})";
  auto overflows = [&](const std::string& s) {
    size_t n = 0;
    for (size_t at = s.find(overflow); at != std::string::npos; at = s.find(overflow, at + 1)) ++n;
    return n;
  };

  std::vector<float> sent;
  std::vector<Out> expected;
  for (int gap = 1; gap <= 2; ++gap) {
    SCOPED_TRACE("gap " + std::to_string(gap));
    // The writer sleeps (nothing signals it): fill the ring (all but the gap
    // reserve), then drop.
    std::vector<float> full = samples_from(static_cast<uint32_t>(sent.size()), fill);
    ASSERT_TRUE(ring_append(3, full.data(), fill));
    sent.insert(sent.end(), full.begin(), full.end());
    for (uint32_t left = fill; left > 0; left -= std::min(left, k_frame_max_samples))
      expected.push_back(audio(3, std::min(left, k_frame_max_samples)));
    float x = 1;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(ring_append(3, &x, 1));
    ASSERT_TRUE(ring_gap_pending());
    wake_sem_signal();
    // The writer frees the ring; the next record brings the gap's marker.
    const size_t audio_bytes = sent.size() * 4;
    ASSERT_TRUE(sink.wait_for([&](const std::string& s) { return s.size() >= audio_bytes; }));
    std::vector<float> next = samples_from(static_cast<uint32_t>(sent.size()), 160);
    ASSERT_TRUE(ring_append(3, next.data(), 160));
    sent.insert(sent.end(), next.begin(), next.end());
    EXPECT_FALSE(ring_gap_pending()) << "the marker takes the flag's place";
    expected.push_back(event(overflow));
    expected.push_back(audio(3, 160));
    wake_sem_signal();
    ASSERT_TRUE(sink.wait_for([&](const std::string& s) { return overflows(s) >= static_cast<size_t>(gap); }));
  }
  writer.stop();

  FakeOut::bytes = sink.finish();
  expect_frames(expected, sent);
}

// A host that reads slower than audio arrives: while the cycle writes, more
// audio is published. The events it took wait only for the audio published
// before them; the rest follows in the next cycle, nothing lost.
TEST_F(WriterTest, EventsWaitOnlyForTheAudioPublishedBeforeThem) {
  settle_gen(2);
  constexpr uint32_t k_period = 160;
  constexpr uint32_t k_burst = 500;  // more records than one gathered write carries
  std::vector<float> sent;
  auto publish = [&sent] {
    for (uint32_t i = 0; i < k_burst; ++i) {
      std::vector<float> s = samples_from(static_cast<uint32_t>(sent.size()), k_period);
      EXPECT_TRUE(ring_append(2, s.data(), k_period));
      sent.insert(sent.end(), s.begin(), s.end());
    }
  };
  publish();
  const std::string synced = R"({"ev":"synced","gen":1})";
  status(synced.c_str());
  FakeOut::hook = [&publish](size_t call) {
    if (call < 8) publish();
  };
  ASSERT_EQ(flush_status(), 0);
  FakeOut::hook = nullptr;

  std::vector<Frame> frames = parse_frames(FakeOut::bytes);
  size_t before = 0;
  size_t at = 0;
  while (at < frames.size() && frames[at].kind == k_kind_audio) before += frames[at++].samples();
  ASSERT_LT(at, frames.size()) << "the reply was not written by the cycle that took it";
  EXPECT_EQ(frames[at].payload, synced);
  EXPECT_EQ(before, size_t{k_burst} * k_period) << "the reply waited for audio published after it";

  ASSERT_EQ(flush_status(), 0);  // the next cycle
  std::string pcm;
  for (const Frame& f : parse_frames(FakeOut::bytes))
    if (f.kind == k_kind_audio) pcm += f.payload;
  EXPECT_TRUE(pcm == float_bytes(sent)) << "audio lost, duplicated or reordered";
  EXPECT_EQ(ring_consumed(), ring_published());
}

// Events queued from another thread while the writer runs, each right after a
// record: every event must stand after exactly the audio published before it,
// however the writer's cycle falls between the two. An event queued while the
// writer has taken the queue but not yet seen where the ring ends is the case
// that matters: its record is then published too, and the event, left for the
// next cycle, must not go out after it.
TEST_F(WriterTest, EventsQueuedDuringACycleStandWhereTheyWereQueued) {
  settle_gen(2);
  PipeSink sink;
  set_frame_output(sink.fd());
  constexpr uint32_t k_period = 4;  // small records: many cycles, the ring never full
  constexpr int k_marks = 40000;
  WriterThread writer;
  for (int i = 0; i < k_marks; ++i) {
    std::vector<float> s = samples_from(static_cast<uint32_t>(i) * k_period, k_period);
    ASSERT_TRUE(ring_append(2, s.data(), k_period));
    status_wait_room();
    char text[64];
    snprintf(text, sizeof text, R"({"ev":"mark","n":%d})", i);
    status(text);
  }
  const std::string last = R"({"ev":"mark","n":)" + std::to_string(k_marks - 1) + "}";
  ASSERT_TRUE(sink.wait_for([&](const std::string& out) { return out.find(last) != std::string::npos; }));
  writer.stop();

  size_t samples = 0;
  int marks = 0;
  int misplaced = 0;
  for (const Frame& f : parse_frames(sink.finish())) {
    if (f.kind == k_kind_audio) {
      samples += f.samples();
      continue;
    }
    int n = -1;
    if (sscanf(f.payload.c_str(), R"({"ev":"mark","n":%d})", &n) != 1) continue;
    EXPECT_EQ(n, marks) << "marks out of order";
    ++marks;
    if (samples != (static_cast<size_t>(n) + 1) * k_period && misplaced++ < 3)
      ADD_FAILURE() << "mark " << n << " after " << samples << " samples, queued after "
                    << (static_cast<size_t>(n) + 1) * k_period;
  }
  EXPECT_EQ(marks, k_marks);
  EXPECT_EQ(misplaced, 0);
}

// Records dropped while generation 5 streams, then a hold: the held device's
// callback marks the gap at once, so "overflow" ends generation 5 and the next
// generation is not taken for the one that was cut.
TEST_F(WriterTest, GapAtTheEndOfAGenerationIsNotBlamedOnTheNext) {
  settle_gen(4);
  std::vector<float> period = samples_from(0, 160);
  callbacks_set_gen(5);
  callbacks_set_streaming(1);
  for (int i = 0; i < 20000 && !ring_gap_pending(); ++i) on_data(nullptr, nullptr, period.data(), 160);
  ASSERT_TRUE(ring_gap_pending()) << "the host does not read: the ring fills";
  on_data(nullptr, nullptr, period.data(), 160);

  dispatch_hold(500);  // nothing is open here: streaming stops, "held" is queued
  on_data(nullptr, nullptr, period.data(), 160);  // the held device still calls back
  ASSERT_EQ(flush_status(), 0);  // the host reads again

  // A warm open of generation 6, then its first audio.
  status(R"({"ev":"opened","gen":6})");
  ASSERT_EQ(flush_status(), 0);
  callbacks_set_gen(6);
  callbacks_set_streaming(1);
  on_data(nullptr, nullptr, period.data(), 160);
  ASSERT_EQ(flush_status(), 0);

  // The held callback marks the gap after "held" was queued, so the overflow
  // stands behind it; either way it ends generation 5, before anything of 6.
  EXPECT_EQ(stream_shape(FakeOut::bytes),
            (std::vector<std::string>{"first-audio 5", "audio 5", R"({"ev":"held","open":false,"ms":500})",
                                      R"({"ev":"overflow"})", R"({"ev":"opened","gen":6})", "first-audio 6",
                                      "audio 6"}));
  EXPECT_FALSE(ring_gap_pending());
}

// However the records filled the ring, a drop then a close leaves room for the
// gap's marker: the last gap is reported even when nothing is opened again.
struct FillEnd {
  const char* name;
  uint64_t left;  // bytes free in front of the 160-sample periods that fill the ring
};
void PrintTo(const FillEnd& c, std::ostream* os) { *os << c.name; }

class LastGapAtClose : public WriterTest, public ::testing::WithParamInterface<FillEnd> {};

TEST_P(LastGapAtClose, IsReportedBeforeTheClose) {
  const FillEnd& c = GetParam();
  settle_gen(3);
  const uint64_t start = k_end - 4;
  ring_reset(start);
  // One long record sets how the periods behind it end the fill.
  const auto head = static_cast<uint32_t>((k_ring_bytes - c.left - k_record_header) / 4);
  std::vector<float> big = samples_from(0, head);
  ASSERT_TRUE(ring_append(3, big.data(), head));
  std::vector<float> period = samples_from(head, 160);
  callbacks_set_gen(3);
  first_audio_set_gen(3);
  callbacks_set_streaming(1);
  for (int i = 0; i < 10 && !ring_gap_pending(); ++i) on_data(nullptr, nullptr, period.data(), 160);
  ASSERT_TRUE(ring_gap_pending());
  {
    std::lock_guard lock(dev_lock);
    dev_open_set(true);  // no real device: the close path alone is under test
  }
  dispatch_close();

  ASSERT_EQ(flush_status(), 0);
  EXPECT_EQ(stream_shape(FakeOut::bytes),
            (std::vector<std::string>{"audio 3", R"({"ev":"overflow"})", R"({"ev":"closed","why":"closed"})"}));
  EXPECT_FALSE(ring_gap_pending());
  EXPECT_EQ(ring_consumed(), ring_published());
}

INSTANTIATE_TEST_SUITE_P(Writer, LastGapAtClose,
                         ::testing::Values(FillEnd{"periods_end_with_no_byte_free", 3 * 648},
                                           FillEnd{"periods_end_with_4_bytes_free", 3 * 648 + 4},
                                           FillEnd{"periods_end_with_a_marker_s_room", 3 * 648 + 8},
                                           FillEnd{"periods_end_with_a_marker_and_reserve_s_room", 3 * 648 + 16},
                                           FillEnd{"periods_end_one_sample_short", 4 * 648 - 4}),
                         case_name);

TEST_F(WriterTest, LossWithoutDeviceIsClearedWithoutEvent) {
  PipeSink sink;
  set_frame_output(sink.fd());
  callbacks_set_lost(1);
  WriterThread writer;
  bool cleared = false;
  for (int i = 0; i < 20000 && !(cleared = callbacks_lost() == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(cleared) << "the writer's check runs on its own while a loss waits";
  writer.stop();
  EXPECT_EQ(sink.finish(), "");
}

TEST_F(WriterTest, LiveCaptureArrivesWholeAndInOrder) {
  settle_gen(7);
  PipeSink sink;
  set_frame_output(sink.fd());
  first_audio_set_gen(7);
  callbacks_set_gen(8);
  first_audio_set_open_at(now_ms());
  callbacks_set_streaming(1);
  WriterThread writer;

  constexpr uint32_t k_records = 1500;
  constexpr uint32_t k_period = 160;
  std::vector<float> sent;
  for (uint32_t i = 0; i < k_records; ++i) {
    std::vector<float> s = samples_from(i * k_period, k_period);
    on_data(nullptr, nullptr, s.data(), k_period);
    sent.insert(sent.end(), s.begin(), s.end());
    if (i % 64 == 0) std::this_thread::yield();
  }
  callbacks_set_streaming(0);
  writer.stop();  // the last cycle drains what is left

  std::vector<Frame> frames = parse_frames(sink.finish());
  ASSERT_FALSE(frames.empty());
  char first_audio[160];
  snprintf(first_audio, sizeof first_audio, R"({"ev":"first-audio","gen":8,"ms":%.1f})",
           first_audio_first_at() - first_audio_open_at());
  ASSERT_EQ(frames[0].kind, k_kind_status);
  EXPECT_EQ(frames[0].payload, first_audio);
  std::string pcm;
  for (size_t i = 1; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i].kind, k_kind_audio) << "frame " << i;
    EXPECT_EQ(frames[i].gen, 8);
    EXPECT_LE(frames[i].samples(), k_frame_max_samples);
    EXPECT_EQ(frames[i].samples() % k_period, 0u) << "a record was cut";
    pcm += frames[i].payload;
  }
  EXPECT_TRUE(pcm == float_bytes(sent)) << "audio lost, duplicated or reordered";
  EXPECT_FALSE(ring_gap_pending());
  EXPECT_EQ(ring_consumed(), ring_published());
}

}  // namespace
