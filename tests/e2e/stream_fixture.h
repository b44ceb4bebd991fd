// The fixture every end-to-end test of a running pemble-mic stands on: one
// program started against the test bed, every frame it wrote kept in order in a
// log, the waits the tests share (an event, audio, a sync round trip), and the
// end of the program (quit or end of input, exit 0, nothing on stderr).
//
// Every frame the program wrote is checked, whole, by StreamCheck: at the end
// of the test, or earlier when a long test drops the front of its log to stay
// small (drop_log), so that even the longest streams are checked.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testbed.h"

namespace e2e {

// Waits on the audio server: generous, since a loaded machine is slow, not wrong.
inline constexpr int k_server_ms = 15000;

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The program's ring, as the tests see it from outside: one record is the
// generation and a count, then 160 float samples (10 ms).
inline constexpr long k_record_bytes = 8 + 160 * 4;
inline constexpr long k_ring_bytes = 4L << 20;
// Records are dropped whole, so the ring holds this many samples at most.
inline constexpr long k_ring_samples = k_ring_bytes / k_record_bytes * 160;

// When each audio frame of a stretch arrived and how many samples had come by
// then. A frame leaves the program some time after its last sample was
// captured; the smallest such delay over a second is the bare pipeline latency,
// which stays put unless audio goes missing (the count falls behind the clock)
// or repeats (it runs ahead).
struct Pace {
  Clock::time_point start = Clock::now();
  struct Arrival {
    double at_ms;
    double samples;
  };
  std::vector<Arrival> arrivals;
  double samples = 0;

  double now() const { return ms_since(start); }
  void add(size_t n) {
    samples += static_cast<double>(n);
    arrivals.push_back({now(), samples});
  }
  double least_offset(double lo, double hi) const {
    double best = 1e300;
    for (const Arrival& a : arrivals)
      if (a.at_ms >= lo && a.at_ms <= hi) best = std::min(best, a.at_ms - a.samples * 1000.0 / host::k_rate);
    return best;
  }
  double first() const { return arrivals.front().at_ms; }
  double last() const { return arrivals.back().at_ms; }
  // How far the count fell behind the clock (ms) from the first second to the last.
  double drift() const { return least_offset(last() - 1000, last()) - least_offset(first(), first() + 1000); }
};

// Request lines.
std::string open_line(int64_t gen, const std::string& id = "", const std::string& name = "");
// An open that asks for "silent" and "sound".
std::string open_silence_line(int64_t gen);
std::string sync_line(int32_t gen);

// What every stream must hold to, frame by frame in the order written: each
// audio frame belongs to the generation of the last "first-audio"; a
// "first-audio" comes directly before its generation's first audio frame and
// only once per generation (no test reuses one); samples are finite; no more
// "overflow" than allowed, and no "error" unless allowed. "silent" and "sound"
// come for a generation that asked and for no other, exactly where the program
// counts them: "silent" directly after the audio frame whose last sample is
// the 16000th exact zero since the generation's first audio or its last other
// sample (a gap neither ends the count nor adds to it), once per such stretch;
// "sound" directly before the frame whose first sample is the first other one
// after it. So every test's stream shows both servers' silences are told, and
// that a host that does not ask sees none of it.
struct StreamCheck {
  bool errors_allowed = false;
  long overflows_allowed = 0;
  // The generations whose open asked for them (StreamTest::send notes each).
  std::set<int32_t> silence_asked;

  // Checks the next frame of the stream; a fault is a test failure, naming
  // the frame's place in the whole stream.
  void feed(const host::Frame& f);
  long overflows() const { return overflows_; }
  uint64_t frames() const { return index_; }

 private:
  uint64_t index_ = 0;  // frames fed so far
  std::optional<int32_t> current_;
  std::optional<int32_t> announced_just_now_;  // the frame before was its first-audio
  std::set<int32_t> announced_;
  long overflows_ = 0;
  bool audio_broken_ = false;  // one failure for a broken audio stream, not thousands
  // The current generation's silence, as the program counts it.
  uint64_t zeros_ = 0;
  bool told_ = false;        // "silent" came, "sound" not yet
  bool silent_due_ = false;  // the frame before completed the second
  bool sound_due_ = false;   // the frame before was "sound"
  bool silence_broken_ = false;  // one failure, not one per frame
  void silence_fault(uint64_t frame, const std::string& what);
  void silence_audio(uint64_t frame, const host::Frame& f);
  void silence_event(uint64_t frame, const std::string& ev, const nlohmann::json& e);
};

// The events from log[from] on, one word each, leaving out "first-audio" and
// "synced" (their place depends on timing): "closed:why", "opened:how",
// "held:true", or the bare event name.
std::vector<std::string> event_words(const std::vector<host::Frame>& log, size_t from);
std::string joined(const std::vector<std::string>& v);

// A predicate for find() and await_from(): the event's member equals value.
inline auto with(std::string member, nlohmann::json value) {
  return [member = std::move(member), value = std::move(value)](const nlohmann::json& e) {
    return e.contains(member) && e[member] == value;
  };
}
inline bool any_event(const nlohmann::json&) { return true; }

class StreamTest : public ::testing::Test {
 protected:
  host::Proc p;
  std::vector<host::Frame> log;  // frames read and not yet dropped, in order
  StreamCheck check;             // every frame, the dropped ones included
  bool ended = false;
  int32_t next_sync = 1000;

  void SetUp() override;
  // Ends the program with a quit unless the test ended it, then checks the
  // frames not yet checked.
  void TearDown() override;

  // Sends a request line; an open that asks for "silent" and "sound" is noted
  // for the stream's check.
  void send(const std::string& line);

  // Reads one frame into the log; false on a timeout (timed_out set) or, with a
  // failure, at the end of the stream or on a fault.
  bool read_one(int timeout_ms, bool* timed_out = nullptr);
  // Decodes everything the program has written by now, without waiting.
  void read_ready();
  // Reads everything that comes for ms milliseconds.
  void pump(double ms);

  // Index in the log of the first event ev at or after from that pred accepts.
  template <class Pred>
  std::optional<size_t> find(size_t from, const std::string& ev, Pred pred) const {
    for (size_t i = from; i < log.size(); ++i) {
      if (!log[i].is_status()) continue;
      nlohmann::json e = host::event(log[i]);
      if (e["ev"] == ev && pred(e)) return i;
    }
    return std::nullopt;
  }
  std::optional<size_t> find(size_t from, const std::string& ev) const { return find(from, ev, any_event); }

  // The first event ev from log[from] on that pred accepts, reading on if it is
  // not there yet; fails the test (showing what came) if none arrives in time.
  template <class Pred>
  nlohmann::json await_from(size_t from, const std::string& ev, Pred pred, int timeout_ms = k_server_ms) {
    auto start = Clock::now();
    size_t looked = from;
    for (;;) {
      if (auto i = find(looked, ev, pred)) return host::event(log[*i]);
      looked = log.size();
      int left = timeout_ms - static_cast<int>(ms_since(start));
      if (left <= 0 || !read_one(left)) break;
    }
    not_seen(from, ev);
    return nlohmann::json::object();
  }
  nlohmann::json await_from(size_t from, const std::string& ev, int timeout_ms = k_server_ms) {
    return await_from(from, ev, any_event, timeout_ms);
  }
  // The next event ev that has not been read yet.
  nlohmann::json await(const std::string& ev, int timeout_ms = k_server_ms) {
    return await_from(log.size(), ev, timeout_ms);
  }
  nlohmann::json await_first_audio(int32_t gen, size_t from = 0) {
    return await_from(from, "first-audio", with("gen", static_cast<uint32_t>(gen)));
  }

  std::vector<float> audio(int32_t gen, size_t from = 0) const;
  size_t audio_count(int32_t gen, size_t from = 0) const;
  // Reads until gen has at least n samples from log[from] on; fails if they do
  // not come. Returns gen's audio from log[from] on.
  std::vector<float> await_audio(int32_t gen, size_t n, size_t from = 0, int timeout_ms = k_server_ms);

  // Reads on until the last 0.4 s of gen's audio from log[from] on is a tone of
  // hz: the tone may take a moment to start, or to replace what was there.
  // Returns the log's size then: from there on the tone is clean. nullopt (with
  // a failure) if it never comes.
  std::optional<size_t> await_tone(int32_t gen, double hz, size_t from, int timeout_ms = k_server_ms);

  // Reads on until pace.now() reaches until_ms, timing each audio frame into
  // pace. False (with a failure) if the stream ended or the audio was not gen's.
  bool read_paced(Pace& pace, int32_t gen, double until_ms);
  // The paced start: opens gen (a tone of hz playing into the default mic),
  // waits for the tone, starts pace's clock and reads paced for first_ms.
  // Returns where the paced stretch begins in the log; nullopt (with a failure)
  // if any step fails.
  std::optional<size_t> open_paced(Pace& pace, int32_t gen, double hz, double first_ms);

  // A sync round trip: everything the program queued before it is in the log.
  void sync();

  // Opens gen and waits for "opened" and its first audio; returns "opened".
  nlohmann::json open_streaming(int32_t gen, const std::string& id = "", const std::string& name = "");
  // Opens gen on id (the default when empty) and, when `held`, holds it for a minute.
  void open_maybe_held(int32_t gen, const std::string& id, bool held);
  // Waits for the loss told since log[from]: "stopped", then "closed" with
  // "stopped". Returns the ms from `since` to the "stopped".
  double await_loss(size_t from, Clock::time_point since = Clock::now());

  // Sends line (quit) or, if empty, closes the input; reads to the end; the
  // program must exit 0 with nothing on stderr. With the output stalled, the
  // test goes on not reading until after the program has had a moment to
  // handle the end.
  void end_with(const std::string& line);

  // Checks log[0, n) and drops it, for a test that would otherwise keep too much.
  void drop_log(size_t n);
  // Checks the whole log and starts over for a new program, which the caller
  // then starts into p.
  void next_program();

  std::vector<std::string> events_from(size_t from) const { return event_words(log, from); }
  std::string events_text(size_t from) const { return joined(events_from(from)); }
  long count_of(const std::string& word, size_t from = 0) const;

 private:
  void not_seen(size_t from, const std::string& ev);
  size_t checked_ = 0;  // log[0, checked_) has been fed to check
};

}  // namespace e2e
