// The output stream: frame bytes, the status queue, the drain's framing of ring
// records, and the writer thread that ties them together, with the capture
// callback and the close feeding it as they do in the program.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <limits>
#include <vector>

#include <unistd.h>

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
#include "unit_support.h"

namespace {

using namespace unit;

constexpr int k_fake_fd = 42;
constexpr uint64_t k_end = k_ring_bytes;  // counter value of the ring's last byte + 1

// ---- Fake output: a scripted write(2) ----------------------------------------

enum class Act { all, part, eintr, zero, epipe };
struct Step {
  Act act;
  size_t n = 0;  // bytes accepted by Act::part
};

// One plain function with static state, as set_frame_output wants. Call i
// follows script[i]; past the end of the script every call accepts everything.
struct FakeOut {
  static inline std::vector<Step> script;
  static inline std::string bytes;          // everything accepted, in order
  static inline std::vector<size_t> asked;  // n of every call
  static inline std::vector<int> fds;       // fd of every call
  static inline std::function<void(size_t)> hook;  // runs first in every call, given its index

  static void reset(std::vector<Step> s = {}) {
    script = std::move(s);
    bytes.clear();
    asked.clear();
    fds.clear();
    hook = nullptr;
  }

  static size_t calls() { return asked.size(); }

  static ssize_t write(int fd, const iovec* iov, int iovcnt) {
    std::string buf;
    for (int k = 0; k < iovcnt; ++k) buf.append(static_cast<const char*>(iov[k].iov_base), iov[k].iov_len);
    size_t n = buf.size();
    size_t i = asked.size();
    if (hook) hook(i);
    asked.push_back(n);
    fds.push_back(fd);
    Step st = i < script.size() ? script[i] : Step{Act::all};
    switch (st.act) {
      case Act::eintr:
        errno = EINTR;
        return -1;
      case Act::epipe:
        errno = EPIPE;
        return -1;
      case Act::zero:
        return 0;
      case Act::part:
        if (st.n < n) n = st.n;
        break;
      case Act::all:
        break;
    }
    bytes.append(buf, 0, n);
    return static_cast<ssize_t>(n);
  }
};

void use_fake(std::vector<Step> script = {}) {
  FakeOut::reset(std::move(script));
  set_frame_output(k_fake_fd, FakeOut::write);
}

std::string bytes_of(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

std::string float_bytes(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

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

// ---- A real pipe, read on its own thread --------------------------------------

class PipeSink {
 public:
  PipeSink() {
    if (pipe(fds_) != 0) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      fds_[0] = fds_[1] = -1;
      return;
    }
    reader_ = std::thread([this] {
      char buf[8192];
      for (;;) {
        ssize_t n = read(fds_[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mu_);
        if (n <= 0) return;
        data_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
  }
  PipeSink(const PipeSink&) = delete;
  PipeSink& operator=(const PipeSink&) = delete;
  ~PipeSink() {
    finish();
    if (fds_[0] >= 0) close(fds_[0]);
  }

  int fd() const { return fds_[1]; }

  // Waits (bounded) until the bytes read so far satisfy pred.
  bool wait_for(const std::function<bool(const std::string&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return pred(data_); });
  }

  // Closes the writing end and returns everything read up to end of file.
  std::string finish() {
    if (fds_[1] >= 0) {
      close(fds_[1]);
      fds_[1] = -1;
    }
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
};

// ---- Fixture ----------------------------------------------------------------

class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    use_fake();
  }

  void TearDown() override {
    set_frame_output(-1, discard_write);
    quitting_clear();
  }

  // Brings the drain's memory of the last announced generation to g, so that
  // a test knows which generations will be announced.
  static void settle_gen(int32_t g) {
    ring_reset();
    float x = 0;
    ASSERT_TRUE(ring_append(g, &x, 1));
    set_frame_output(-1, discard_write);
    ASSERT_EQ(drain(), 0);
    ring_reset();
    use_fake();
  }
};

TEST_F(OutputTest, FirstAudioEverOfGenerationZeroIsAnnouncedToo) {
  drain_forget_gen();
  first_audio_set_at(5);
  first_audio_set_open_at(1);
  std::vector<float> s = samples_from(0, 160);
  ASSERT_TRUE(ring_append(0, s.data(), 160));
  ASSERT_EQ(drain(), 0);
  std::vector<Frame> frames = parse_frames(FakeOut::bytes);
  ASSERT_EQ(frames.size(), 2u) << "the first-audio event, then the audio frame";
  EXPECT_EQ(frames[0].kind, k_kind_status);
  EXPECT_EQ(frames[0].payload, R"({"ev":"first-audio","gen":0,"ms":4.0})");
  EXPECT_EQ(frames[1].kind, k_kind_audio);
  EXPECT_EQ(frames[1].gen, 0);
  EXPECT_EQ(frames[1].payload, float_bytes(s));
}

// ---- write_frame: exact bytes -----------------------------------------------

struct FrameCase {
  const char* name;
  uint8_t kind;
  std::string payload;
  int32_t gen;
  int has_gen;
  std::string head;  // expected header (and generation) bytes
  std::vector<size_t> writes;  // expected size of each write call: one, the whole frame
};
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

std::vector<FrameCase> frame_cases() {
  std::string overflow = R"({"ev":"overflow"})";
  std::string pcm320 = float_bytes(samples_from(0, 320));
  std::string pcm4 = float_bytes(samples_from(1000, 4));
  std::string big(70000, 'x');  // length 0x00011170: every length byte matters
  return {
      {"status_overflow", k_kind_status, overflow, 0, 0, bytes_of({0xA5, 0x53, 0x11, 0x00, 0x00, 0x00}), {23}},
      {"audio_320_gen7", k_kind_audio, pcm320, 7, 1,
       bytes_of({0xA5, 0x41, 0x04, 0x05, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00}), {1290}},
      {"audio_gen_minus_1", k_kind_audio, pcm4, -1, 1,
       bytes_of({0xA5, 0x41, 0x14, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}), {26}},
      {"audio_gen_byte_order", k_kind_audio, "", 0x01020304, 1,
       bytes_of({0xA5, 0x41, 0x04, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01}), {10}},
      {"status_empty", k_kind_status, "", 0, 0, bytes_of({0xA5, 0x53, 0x00, 0x00, 0x00, 0x00}), {6}},
      {"status_long", k_kind_status, big, 0, 0, bytes_of({0xA5, 0x53, 0x70, 0x11, 0x01, 0x00}), {70006}},
  };
}

int write_case(const FrameCase& c) {
  return write_frame(c.kind, c.payload.data(), static_cast<uint32_t>(c.payload.size()), c.gen, c.has_gen);
}

class WriteFrameBytes : public OutputTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(WriteFrameBytes, WholeFrameIsOneExactGatheredWrite) {
  const FrameCase& c = GetParam();
  ASSERT_EQ(write_case(c), 0);
  EXPECT_EQ(FakeOut::bytes, c.head + c.payload);
  EXPECT_EQ(FakeOut::asked, c.writes) << "header, generation and payload go out in one write";
  EXPECT_EQ(FakeOut::fds, std::vector<int>(c.writes.size(), k_fake_fd));
}

INSTANTIATE_TEST_SUITE_P(Frames, WriteFrameBytes, ::testing::ValuesIn(frame_cases()),
                         case_name);

// ---- write_frame: interrupted and partial writes ------------------------------

struct Script {
  const char* name;
  std::vector<Step> steps;
};
void PrintTo(const Script& c, std::ostream* os) { *os << c.name; }

std::vector<Script> resumable_scripts() {
  std::vector<Step> dribble(40, Step{Act::part, 1});
  // Short counts that stop inside and exactly at each piece's end: header (6),
  // generation (10 for audio), payload.
  return {
      {"eintr_first", {{Act::eintr}}},
      {"eintr_repeated", {{Act::eintr}, {Act::eintr}, {Act::eintr}}},
      {"header_short_then_eintr", {{Act::part, 2}, {Act::eintr}, {Act::part, 3}}},
      {"stops_at_header_end", {{Act::part, 6}, {Act::eintr}}},
      {"stops_inside_gen", {{Act::part, 7}, {Act::part, 1}, {Act::eintr}, {Act::part, 2}}},
      {"stops_at_gen_end", {{Act::part, 10}}},
      {"stops_inside_payload", {{Act::part, 13}, {Act::eintr}, {Act::part, 1}, {Act::part, 100}}},
      {"one_byte_at_a_time", dribble},
  };
}

class WriteFrameResumes : public OutputTest,
                          public ::testing::WithParamInterface<std::tuple<Script, FrameCase>> {};

TEST_P(WriteFrameResumes, FrameStaysByteExact) {
  const auto& [script, c] = GetParam();
  use_fake(script.steps);
  ASSERT_EQ(write_case(c), 0);
  EXPECT_EQ(FakeOut::bytes, c.head + c.payload);
}

INSTANTIATE_TEST_SUITE_P(Frames, WriteFrameResumes,
                         ::testing::Combine(::testing::ValuesIn(resumable_scripts()),
                                            ::testing::ValuesIn(std::vector<FrameCase>{frame_cases()[0],
                                                                                       frame_cases()[1],
                                                                                       frame_cases()[2]})),
                         [](const auto& pi) {
                           return std::string(std::get<0>(pi.param).name) + "_" + std::get<1>(pi.param).name;
                         });

// ---- write_frame: failures ----------------------------------------------------

struct FailCase {
  const char* name;
  bool audio;
  std::vector<Step> steps;
  size_t calls;          // the failing call is the last one made
  size_t bytes_written;  // accepted before the failure
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class WriteFrameFails : public OutputTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(WriteFrameFails, ReturnsMinusOneAndWritesNoMore) {
  const FailCase& c = GetParam();
  const FrameCase fc = frame_cases()[c.audio ? 1 : 0];
  use_fake(c.steps);
  EXPECT_EQ(write_case(fc), -1);
  EXPECT_EQ(FakeOut::calls(), c.calls);
  EXPECT_EQ(FakeOut::bytes, (fc.head + fc.payload).substr(0, c.bytes_written));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, WriteFrameFails,
    ::testing::Values(FailCase{"zero_on_header", false, {{Act::zero}}, 1, 0},
                      FailCase{"epipe_on_header", true, {{Act::epipe}}, 1, 0},
                      FailCase{"zero_after_partial_header", true, {{Act::part, 3}, {Act::zero}}, 2, 3},
                      FailCase{"epipe_after_eintrs", false, {{Act::eintr}, {Act::eintr}, {Act::epipe}}, 3, 0},
                      FailCase{"epipe_on_gen", true, {{Act::part, 6}, {Act::epipe}}, 2, 6},
                      FailCase{"zero_on_audio_payload", true, {{Act::part, 10}, {Act::zero}}, 2, 10},
                      FailCase{"epipe_mid_status_payload", false, {{Act::part, 6}, {Act::part, 5}, {Act::epipe}}, 3, 11}),
    case_name);

TEST_F(OutputTest, FramesThroughARealPipeReadBackExactly) {
  PipeSink pipe_sink;
  set_frame_output(pipe_sink.fd());
  std::vector<FrameCase> cases = frame_cases();
  std::string big_pcm = float_bytes(samples_from(7, k_frame_max_samples));
  std::string expected;
  for (const FrameCase& c : cases) {
    ASSERT_EQ(write_case(c), 0) << c.name;
    expected += c.head + c.payload;
  }
  ASSERT_EQ(write_frame(k_kind_audio, big_pcm.data(), static_cast<uint32_t>(big_pcm.size()), 3, 1), 0);
  expected += bytes_of({0xA5, 0x41, 0x04, 0x40, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}) + big_pcm;
  set_frame_output(-1, discard_write);
  EXPECT_EQ(pipe_sink.finish(), expected);
}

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

// ---- Drain ------------------------------------------------------------------

struct Rec {
  int32_t gen;
  uint32_t n;
};

// An expected output frame: audio of gen with n samples, or a status text.
struct Out {
  char kind;
  int32_t gen = 0;
  uint32_t n = 0;
  std::string text = {};
};
Out audio(int32_t gen, uint32_t n) { return {'A', gen, n}; }
Out event(std::string text) { return {'S', 0, 0, std::move(text)}; }

struct DrainCase {
  const char* name;
  int32_t announced;  // generation the drain last announced before the case
  std::vector<Rec> records;
  std::vector<Out> frames;
};
void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.name; }

class DrainTest : public OutputTest {
 protected:
  // Appends the records at counter value start; returns every sample appended, in order.
  static std::vector<float> place(uint64_t start, const std::vector<Rec>& records) {
    ring_reset(start);
    std::vector<float> all;
    for (const Rec& r : records) {
      std::vector<float> s = samples_from(static_cast<uint32_t>(all.size()), r.n);
      EXPECT_TRUE(ring_append(r.gen, s.data(), r.n));
      all.insert(all.end(), s.begin(), s.end());
    }
    return all;
  }

  // Checks the drained frames against expected, and that the audio carries
  // exactly the samples appended (bit for bit, in order).
  static void expect_frames(const std::vector<Out>& expected, const std::vector<float>& samples) {
    std::vector<Frame> got = parse_frames(FakeOut::bytes);
    ASSERT_EQ(got.size(), expected.size());
    std::string pcm;
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      if (expected[i].kind == 'A') {
        ASSERT_EQ(got[i].kind, k_kind_audio);
        EXPECT_EQ(got[i].gen, expected[i].gen);
        EXPECT_EQ(got[i].samples(), expected[i].n);
        pcm += got[i].payload;
      } else {
        ASSERT_EQ(got[i].kind, k_kind_status);
        EXPECT_EQ(got[i].payload, expected[i].text);
      }
    }
    EXPECT_TRUE(pcm == float_bytes(samples)) << "audio payload differs from the samples appended";
  }
};

const char k_first_audio_2[] = R"({"ev":"first-audio","gen":2,"ms":123.5})";

std::vector<DrainCase> drain_cases() {
  return {
      {"small_records_join", 3, std::vector<Rec>(10, Rec{3, 512}), {audio(3, 4096), audio(3, 1024)}},
      {"record_never_cut_to_fill_a_frame", 3, {{3, 3000}, {3, 3000}}, {audio(3, 3000), audio(3, 3000)}},
      {"exact_fit_joins", 3, {{3, 4000}, {3, 96}}, {audio(3, 4096)}},
      {"one_over_starts_new_frame", 3, {{3, 4000}, {3, 97}}, {audio(3, 4000), audio(3, 97)}},
      {"full_frame_records", 3, std::vector<Rec>(3, Rec{3, 4096}), {audio(3, 4096), audio(3, 4096), audio(3, 4096)}},
      {"full_frame_then_one", 3, {{3, 4096}, {3, 1}}, {audio(3, 4096), audio(3, 1)}},
      {"long_record_behind_pending", 3, {{3, 100}, {3, 10000}},
       {audio(3, 100), audio(3, 4096), audio(3, 4096), audio(3, 1808)}},
      {"long_record_rest_not_shared", 3, {{3, 10000}, {3, 100}},
       {audio(3, 4096), audio(3, 4096), audio(3, 1808), audio(3, 100)}},
      {"long_record_exact_multiple", 3, {{3, 8192}}, {audio(3, 4096), audio(3, 4096)}},
      {"one_over_a_frame", 3, {{3, 4097}}, {audio(3, 4096), audio(3, 1)}},
      {"generation_change_mid_drain", 1, {{1, 100}, {1, 100}, {2, 50}, {2, 50}},
       {audio(1, 200), event(k_first_audio_2), audio(2, 100)}},
      {"new_generation_first", 1, {{2, 160}}, {event(k_first_audio_2), audio(2, 160)}},
      {"generation_change_before_long_record", 1, {{1, 100}, {2, 5000}},
       {audio(1, 100), event(k_first_audio_2), audio(2, 4096), audio(2, 904)}},
      {"negative_generation", 1, {{1, 10}, {-1, 10}},
       {audio(1, 10), event(R"({"ev":"first-audio","gen":4294967295,"ms":123.5})"), audio(-1, 10)}},
  };
}

struct Start {
  const char* name;
  uint64_t at;
};
void PrintTo(const Start& c, std::ostream* os) { *os << c.name; }

const Start k_starts[] = {
    {"at_0", 0},
    {"header_across_end", k_end - 4},  // gen in the last 4 bytes, count in the first 4
    {"header_at_end", k_end - 8},      // samples start at 0
    {"samples_across_end", k_end - 8 - 1000},
    {"far_counter", (uint64_t{1} << 40) - 6},  // unaligned, many laps in
};

class DrainFraming : public DrainTest, public ::testing::WithParamInterface<std::tuple<DrainCase, Start>> {};

TEST_P(DrainFraming, WritesEveryRecordAsExpectedFrames) {
  const auto& [c, start] = GetParam();
  settle_gen(c.announced);
  first_audio_set_at(1123.5);
  first_audio_set_open_at(1000);
  std::vector<float> samples = place(start.at, c.records);
  uint64_t w = ring_published();

  ASSERT_EQ(drain(), 0);
  expect_frames(c.frames, samples);
  EXPECT_EQ(ring_consumed(), w) << "every whole record is consumed";
  EXPECT_EQ(ring_published(), w);
}

INSTANTIATE_TEST_SUITE_P(Drain, DrainFraming,
                         ::testing::Combine(::testing::ValuesIn(drain_cases()), ::testing::ValuesIn(k_starts)),
                         [](const auto& pi) {
                           return std::string(std::get<0>(pi.param).name) + "_" + std::get<1>(pi.param).name;
                         });

TEST_F(DrainTest, GenerationIsAnnouncedOnceAcrossDrains) {
  settle_gen(4);
  first_audio_set_at(20.5);
  first_audio_set_open_at(10);
  std::vector<float> a = place(0, {{5, 10}});
  ASSERT_EQ(drain(), 0);
  expect_frames({event(R"({"ev":"first-audio","gen":5,"ms":10.5})"), audio(5, 10)}, a);

  use_fake();
  std::vector<float> b = place(ring_published(), {{5, 10}});
  ASSERT_EQ(drain(), 0);
  expect_frames({audio(5, 10)}, b);
}

// A generation's first records may be drained only after a later open has
// replaced the open time: its "first-audio" still gives its own delay, from
// its own open to its own first audio, never the later open's (which would
// even be negative).
TEST_F(DrainTest, FirstAudioGivesItsOwnDelayWhateverOpensCameSince) {
  settle_gen(4);
  std::vector<float> s = samples_from(0, 160);
  auto first_audio = [](int32_t gen, double ms) {
    char text[160];
    snprintf(text, sizeof text, R"({"ev":"first-audio","gen":%d,"ms":%.1f})", gen, ms);
    return std::string(text);
  };

  const double open5 = now_ms() - 100;
  first_audio_set_open_at(open5);
  callbacks_set_gen(5);
  callbacks_set_streaming(1);
  on_data(nullptr, nullptr, s.data(), 160);
  const double first5 = first_audio_first_at();
  // The next open begins before the writer has read anything of gen 5.
  const double open6 = now_ms() + 60000;
  first_audio_set_open_at(open6);
  callbacks_set_gen(6);
  ASSERT_EQ(drain(), 0);
  std::vector<Frame> got = parse_frames(FakeOut::bytes);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, first_audio(5, first5 - open5));
  EXPECT_GE(first5 - open5, 100.0);

  use_fake();
  first_audio_set_open_at(now_ms() - 30);  // gen 6's open, as it really began
  const double open6_real = first_audio_open_at();
  on_data(nullptr, nullptr, s.data(), 160);
  ASSERT_EQ(drain(), 0);
  got = parse_frames(FakeOut::bytes);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, first_audio(6, first_audio_first_at() - open6_real));
  callbacks_set_streaming(0);
}

class DrainTooFewBytes : public DrainTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(DrainTooFewBytes, WritesNothing) {
  settle_gen(3);
  const uint64_t r = k_end - 3;
  memset(ring_storage(), 0x11, k_ring_bytes);  // whatever lies there is no record yet
  ring_reset(r, r + GetParam());
  EXPECT_EQ(drain(), 0);
  EXPECT_EQ(FakeOut::calls(), 0u);
  EXPECT_EQ(ring_consumed(), r);
}

INSTANTIATE_TEST_SUITE_P(Drain, DrainTooFewBytes, ::testing::Values(0u, 4u, 7u));

struct DrainFail {
  const char* name;
  std::vector<Rec> records;  // drained with generation 3 announced
  size_t fail_call;          // 1-based write call that fails with EPIPE
  int64_t ring_r_after;      // bytes past the start; -1: not checked
};
void PrintTo(const DrainFail& c, std::ostream* os) { *os << c.name; }

class DrainFails : public DrainTest, public ::testing::WithParamInterface<DrainFail> {};

TEST_P(DrainFails, ReturnsMinusOneAndKeepsTheRecordInHand) {
  const DrainFail& c = GetParam();
  settle_gen(3);
  std::vector<Step> steps(c.fail_call - 1, Step{Act::all});
  steps.push_back({Act::epipe});
  use_fake(steps);
  const uint64_t start = k_end - 4;
  place(start, c.records);

  EXPECT_EQ(drain(), -1);
  EXPECT_EQ(FakeOut::calls(), c.fail_call) << "nothing is written after the failed write";
  if (c.ring_r_after >= 0) {
    EXPECT_EQ(ring_consumed() - start, static_cast<uint64_t>(c.ring_r_after));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Drain, DrainFails,
    ::testing::Values(
        // The frames of one drain go out in one write; a record copied into it
        // is consumed, so only a record that had to wait for room is in hand.
        DrainFail{"long_record", {{3, 10000}}, 1, 8 + 40000},
        DrainFail{"first_audio_event", {{4, 10}}, 1, 8 + 40},
        DrainFail{"pending_frames", {{3, 10}, {4, 10}, {4, 5000}}, 1, 3 * 8 + 40 + 40 + 20000},
        // A full batch (16 frames of 4096 samples) is written before the next
        // record is taken; when that write fails, the record stays in the ring.
        DrainFail{"record_after_a_full_batch", std::vector<Rec>(17, Rec{3, 4096}), 1, 16 * (8 + 16384)},
        DrainFail{"second_batch", std::vector<Rec>(40, Rec{3, 4096}), 2, 32 * (8 + 16384)},
        DrainFail{"long_record_past_a_full_batch", {{3, 20 * 4096}}, 1, 0}),
    case_name);

// ---- Drain: "silent" and "sound" ------------------------------------------------

// What the silence cases put in the ring, in order: a record, a gap left by
// dropped records, or the end of a writer cycle (a drain).
enum class PieceKind { record, gap, cycle };
struct Piece {
  PieceKind kind;
  int32_t gen = 0;
  std::vector<int32_t> runs = {};  // the record's samples: -n for n exact zeros, +n for n that are not
};

// n exact zeros, or n samples that are not, as 10 ms records (the last one shorter).
std::vector<Piece> records_of(int32_t gen, int32_t n) {
  std::vector<Piece> out;
  const int32_t sign = n < 0 ? -1 : 1;
  for (int32_t left = n * sign; left > 0; left -= 160) out.push_back({PieceKind::record, gen, {sign * std::min(left, 160)}});
  return out;
}
std::vector<Piece> zeros(int32_t gen, int32_t n) { return records_of(gen, -n); }
std::vector<Piece> sound(int32_t gen, int32_t n) { return records_of(gen, n); }
Piece record(int32_t gen, std::vector<int32_t> runs) { return {PieceKind::record, gen, std::move(runs)}; }
const Piece k_gap{PieceKind::gap};
const Piece k_cycle{PieceKind::cycle};

std::vector<Piece> join(std::initializer_list<std::vector<Piece>> parts) {
  std::vector<Piece> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An event and the audio samples written before it, all generations together.
struct Mark {
  std::string text;
  uint64_t at;
  bool operator==(const Mark&) const = default;
};
void PrintTo(const Mark& m, std::ostream* os) { *os << m.text << " @" << m.at; }

std::string silent_ev(int32_t g) { return R"({"ev":"silent","gen":)" + std::to_string(g) + "}"; }
std::string sound_ev(int32_t g) { return R"({"ev":"sound","gen":)" + std::to_string(g) + "}"; }
std::string first_ev(int32_t g) { return R"({"ev":"first-audio","gen":)" + std::to_string(g) + R"(,"ms":123.5})"; }
const std::string k_overflow = R"({"ev":"overflow"})";

struct SilenceCase {
  const char* name;
  std::vector<int32_t> asking;  // the generations whose open asked; generation 2 was announced before
  std::vector<Piece> pieces;
  std::vector<Mark> marks;
};
void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }

std::vector<SilenceCase> silence_cases() {
  return {
      // Counted from the generation's first audio; told once per stretch.
      {"second_of_zeros_from_the_first_audio", {3}, join({zeros(3, 17600), sound(3, 320)}),
       {{silent_ev(3), 16000}, {sound_ev(3), 17600}}},
      {"told_once_however_long_the_silence", {3}, join({zeros(3, 48000), sound(3, 160), zeros(3, 16000)}),
       {{silent_ev(3), 16000}, {sound_ev(3), 48000}, {silent_ev(3), 48000 + 160 + 16000}}},
      // One zero short of the second, twice over: never silence.
      {"one_short_of_a_second_is_no_silence", {3},
       join({zeros(3, 15840), {record(3, {-159, 1, -159, 1})}, zeros(3, 15840), {record(3, {-159, 1})}}), {}},
      {"exactly_a_second_ending_a_record", {3}, join({sound(3, 160), zeros(3, 16000), sound(3, 160)}),
       {{silent_ev(3), 16160}, {sound_ev(3), 16160}}},
      // The second completes inside a record, counted from the last sound
      // inside an earlier one: both events split their records.
      {"events_split_records_where_they_fall", {3},
       join({{record(3, {10, -150})}, zeros(3, 15840), {record(3, {-10, -100, 50})}, sound(3, 160)}),
       {{silent_ev(3), 160 + 15840 + 10}, {sound_ev(3), 160 + 15840 + 110}}},
      // The count goes on across the drains of writer cycles, and so does a silence told.
      {"count_goes_on_across_cycles", {3},
       join({zeros(3, 8000), {k_cycle}, zeros(3, 7999), {k_cycle}, {record(3, {-1, 5})}, {k_cycle}, sound(3, 160)}),
       {{silent_ev(3), 16000}, {sound_ev(3), 16000}}},
      {"silence_told_goes_on_across_cycles", {3}, join({zeros(3, 16000), {k_cycle}, zeros(3, 640), {k_cycle}, sound(3, 1)}),
       {{silent_ev(3), 16000}, {sound_ev(3), 16640}}},
      // Missing audio is neither silence nor sound.
      {"gap_neither_ends_the_count_nor_adds_to_it", {3}, join({zeros(3, 8000), {k_gap}, zeros(3, 8000), sound(3, 160)}),
       {{k_overflow, 8000}, {silent_ev(3), 16000}, {sound_ev(3), 16000}}},
      {"gap_after_silent_is_no_sound", {3}, join({zeros(3, 16000), {k_gap}, zeros(3, 160), sound(3, 160)}),
       {{silent_ev(3), 16000}, {k_overflow, 16000}, {sound_ev(3), 16160}}},
      // A new generation starts its own count, and only a generation that asked is told.
      {"new_generation_counts_anew", {3, 4}, join({zeros(3, 12000), zeros(4, 12000), zeros(4, 4000)}),
       {{first_ev(4), 12000}, {silent_ev(4), 12000 + 16000}}},
      {"silence_told_ends_with_its_generation", {3, 4}, join({zeros(3, 16000), zeros(4, 160), sound(4, 160)}),
       {{silent_ev(3), 16000}, {first_ev(4), 16000}}},
      {"only_the_generation_that_asked", {4}, join({zeros(3, 20000), zeros(4, 20000)}),
       {{first_ev(4), 20000}, {silent_ev(4), 36000}}},
      {"nothing_without_the_ask", {}, join({zeros(3, 20000), sound(3, 160), zeros(3, 20000)}), {}},
  };
}

class DrainSilence : public DrainTest,
                     public ::testing::WithParamInterface<std::tuple<SilenceCase, Start>> {};

// A gap marker, as the producer leaves it where it dropped records.
void put_gap() {
  const uint64_t w = ring_published();
  const uint8_t head[8] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  for (uint64_t i = 0; i < 8; ++i) ring_storage()[(w + i) & k_ring_mask] = head[i];
  ring_reset(ring_consumed(), w + 8);
}

TEST_P(DrainSilence, EventsStandAmongTheAudioWhereTheyHappened) {
  const auto& [c, start] = GetParam();
  // Each open records its ask before its generation's first audio.
  settle_gen(2);
  first_audio_set_at(1123.5);
  first_audio_set_open_at(1000);
  for (int32_t g : {3, 4}) silence_ask(g, std::find(c.asking.begin(), c.asking.end(), g) != c.asking.end());

  ring_reset(start.at);
  std::vector<float> sent;
  std::vector<int32_t> gens;  // of each sample sent
  for (const Piece& p : c.pieces) {
    if (p.kind == PieceKind::cycle) {
      ASSERT_EQ(drain(), 0);
    } else if (p.kind == PieceKind::gap) {
      put_gap();
    } else {
      std::vector<float> s;
      for (int32_t run : p.runs) {
        for (int32_t i = 0; i < std::abs(run); ++i) {
          // Both zeros are zero: a muted input may give either.
          if (run < 0) s.push_back(i % 2 ? -0.0f : 0.0f);
          else s.push_back(sample_value(static_cast<uint32_t>(sent.size() + s.size())));
        }
      }
      ASSERT_TRUE(ring_append(p.gen, s.data(), static_cast<uint32_t>(s.size())));
      sent.insert(sent.end(), s.begin(), s.end());
      gens.insert(gens.end(), s.size(), p.gen);
    }
  }
  ASSERT_EQ(drain(), 0);

  std::vector<Mark> marks;
  std::string pcm;
  uint64_t at = 0;
  for (const Frame& f : parse_frames(FakeOut::bytes)) {
    if (f.kind == k_kind_status) {
      marks.push_back({f.payload, at});
      continue;
    }
    ASSERT_LE(f.samples(), k_frame_max_samples);
    ASSERT_LE(at + f.samples(), gens.size());
    for (uint32_t i = 0; i < f.samples(); ++i) ASSERT_EQ(f.gen, gens[at + i]) << "sample " << at + i;
    pcm += f.payload;
    at += f.samples();
  }
  std::vector<Mark> expected{{first_ev(3), 0}};
  expected.insert(expected.end(), c.marks.begin(), c.marks.end());
  EXPECT_EQ(marks, expected);
  EXPECT_TRUE(pcm == float_bytes(sent)) << "audio lost, duplicated, reordered or changed";
  EXPECT_EQ(ring_consumed(), ring_published());
}

INSTANTIATE_TEST_SUITE_P(Drain, DrainSilence,
                         ::testing::Combine(::testing::ValuesIn(silence_cases()), ::testing::ValuesIn(k_starts)),
                         [](const auto& pi) {
                           return std::string(std::get<0>(pi.param).name) + "_" + std::get<1>(pi.param).name;
                         });

// A record longer than a frame is cut at frame lengths, and where an event
// falls: the frames around the split keep their lengths otherwise.
TEST_F(DrainTest, SilenceInsideALongRecordSplitsOnlyTheFrameItFallsIn) {
  settle_gen(2);
  first_audio_set_at(1123.5);
  first_audio_set_open_at(1000);
  silence_ask(3, true);
  std::vector<float> s(20000, 0.0f);
  ASSERT_TRUE(ring_append(3, s.data(), 20000));
  ASSERT_EQ(drain(), 0);
  expect_frames({event(first_ev(3)), audio(3, 4096), audio(3, 4096), audio(3, 4096), audio(3, 3712), event(silent_ev(3)), audio(3, 384),
                 audio(3, 3616)},
                s);
}

// Records that join into one frame join as before on either side of an event.
TEST_F(DrainTest, SoundSplitsTheRunOfRecordsJustBeforeIt) {
  settle_gen(2);
  first_audio_set_at(1123.5);
  first_audio_set_open_at(1000);
  silence_ask(3, true);
  std::vector<float> s(16000 + 480, 0.0f);
  s[16000 + 200] = 0.25f;
  for (uint32_t at = 0; at < s.size(); at += 160) ASSERT_TRUE(ring_append(3, s.data() + at, 160));
  ASSERT_EQ(drain(), 0);
  // 25 records of 160 fill each frame to 4000: the silence completes after
  // the 4th frame's last record, the sound comes 200 samples later.
  expect_frames({event(first_ev(3)), audio(3, 4000), audio(3, 4000), audio(3, 4000), audio(3, 4000),
                 event(silent_ev(3)), audio(3, 200),
                 event(sound_ev(3)), audio(3, 280)},
                s);
}

// Where the audio library resamples, its filter leaves the smallest subnormals
// behind after a signal, for good: that dust is silence, and the first normal
// sample after it, however small, is sound.
TEST_F(DrainTest, SubnormalDustIsSilenceAndTheSmallestNormalIsSound) {
  settle_gen(2);
  first_audio_set_at(1123.5);
  first_audio_set_open_at(1000);
  silence_ask(3, true);
  const float dust = std::numeric_limits<float>::denorm_min();
  std::vector<float> s(16000 + 480);
  for (size_t i = 0; i < s.size(); ++i) s[i] = i % 3 == 0 ? dust : i % 3 == 1 ? -dust : 0.0f;
  s[200] = std::numeric_limits<float>::min() * 0.999f;  // the largest subnormal: still silence
  s[16000 + 200] = std::numeric_limits<float>::min();
  for (uint32_t at = 0; at < s.size(); at += 160) ASSERT_TRUE(ring_append(3, s.data() + at, 160));
  ASSERT_EQ(drain(), 0);
  expect_frames({event(first_ev(3)), audio(3, 4000), audio(3, 4000), audio(3, 4000), audio(3, 4000),
                 event(silent_ev(3)), audio(3, 200),
                 event(sound_ev(3)), audio(3, 280)},
                s);
}

// The drain looks up each generation's ask when it meets its records: the
// latest open of a number wins, and a generation is forgotten only after
// sixteen opens came since.
TEST(SilenceAsk, LatestOpenOfANumberWinsAndSixteenAreKept) {
  silence_ask_forget();
  EXPECT_FALSE(silence_asked(7)) << "never opened";
  silence_ask(7, true);
  EXPECT_TRUE(silence_asked(7));
  silence_ask(7, false);
  EXPECT_FALSE(silence_asked(7));
  silence_ask(7, true);
  for (int32_t g = 100; g < 115; ++g) silence_ask(g, false);
  EXPECT_TRUE(silence_asked(7)) << "fifteen opens since";
  silence_ask(115, false);
  EXPECT_FALSE(silence_asked(7)) << "sixteen opens since";
  silence_ask_forget();
  EXPECT_FALSE(silence_asked(115));
}

// ---- Writer thread --------------------------------------------------------------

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
