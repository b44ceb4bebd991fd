// What the in-process unit tests of the ring, the capture side and the output
// stream share: process set-up and the capture side's fixture, known samples,
// and a reader for the frames the writer produced.
//
// The frame reader checks framing only: the writer is indifferent to what an
// event says, and the tests feed it texts that are not JSON on purpose.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "capture/callbacks.h"
#include "capture/first_audio.h"
#include "capture/session.h"
#include "capture/stall_watch.h"
#include "output/output.h"
#include "platform/audio_backend.h"
#include "platform/wake_sem.h"
#include "ring/ring.h"

namespace unit {

// Names each case of a parameterised test after its `name` member.
inline constexpr auto case_name = [](const auto& info) { return std::string(info.param.name); };

// The ring and the wake semaphore, once per process.
inline void init_once() {
  static bool done = [] {
    wake_sem_create();
    // A test that fails half-way may leave the writer writing into a pipe whose
    // reader is gone; that must fail the write, not kill the test binary.
    signal(SIGPIPE, SIG_IGN);
    return ring_alloc();
  }();
  ASSERT_TRUE(done) << "ring_alloc failed";
}

// A frame output that accepts and forgets everything.
inline ssize_t discard_write(int, const iovec* iov, int n) {
  size_t total = 0;
  for (int i = 0; i < n; ++i) total += iov[i].iov_len;
  return static_cast<ssize_t>(total);
}

// Appends the bytes of a gathered write to out, as a pipe would take them all.
inline ssize_t append_all(std::string& out, const iovec* iov, int n) {
  size_t total = 0;
  for (int i = 0; i < n; ++i) {
    out.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    total += iov[i].iov_len;
  }
  return static_cast<ssize_t>(total);
}

// Every process-wide value the ring, the callbacks, the session and the writer
// share, back to how start-up leaves it, each part through its own reset: the
// ring empty (counters at 0), no generation stamped, every flag clear, the
// status queue empty and open; then frames going nowhere and no wake-up
// pending. Every unit test that touches them starts here.
inline void reset_process_state() {
  init_once();
  ring_reset();
  capture_reset();
  output_reset();
  set_frame_output(-1, discard_write);
  while (wake_sem_wait_ms(0)) {
  }
}

// The fixture of the capture side's tests: each starts from the state above
// and leaves frames going nowhere.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_process_state(); }

  void TearDown() override { set_frame_output(-1, discard_write); }
};

inline constexpr uint64_t k_end = k_ring_bytes;  // counter value of the ring's last byte + 1

// ---- A backend policy and an awake clock put in force by the test -----------

// Both backends' policies, each tested on every platform.
inline const BackendPolicy* const k_policies[] = {&k_pulse_policy, &k_coreaudio_policy};

// Prints a policy as its backend's name where a test names its parameters.
inline void PrintTo(const BackendPolicy* policy, std::ostream* os) { *os << policy->backend; }

// A name for test cases: "pulse" or "coreaudio".
inline std::string policy_tag(const BackendPolicy* policy) {
  return policy == &k_coreaudio_policy ? "coreaudio" : "pulse";
}

// Names each case of a test run under both policies: the policy, then the
// case's `name` member (a (policy, case) tuple) or nothing else (a policy).
inline constexpr auto policy_case_name = [](const auto& info) {
  using Param = std::decay_t<decltype(info.param)>;
  if constexpr (std::is_pointer_v<Param>) return policy_tag(info.param);
  else return policy_tag(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
};

// The awake time the stall watch reads while a PolicyInForce lives, in ms.
inline std::atomic<double> awake_now{0};
inline double test_awake_ms() { return awake_now.load(); }

// Puts policy in force, and the test's awake clock in place of the platform's,
// until the end of the scope. Nothing may be open when it begins or ends.
class PolicyInForce {
 public:
  explicit PolicyInForce(const BackendPolicy* policy) {
    backend_policy_use(policy);
    stall_watch_use_clock(test_awake_ms);
  }
  PolicyInForce(const PolicyInForce&) = delete;
  PolicyInForce& operator=(const PolicyInForce&) = delete;
  ~PolicyInForce() {
    backend_policy_use(nullptr);
    stall_watch_use_clock(nullptr);
  }
};

// Distinct, exactly representable samples, so any loss, duplicate or reordering shows.
inline float sample_value(uint32_t k) {
  float v = static_cast<float>(k) + 0.5f;
  return (k & 1) ? -v : v;
}

inline std::vector<float> samples_from(uint32_t first, uint32_t n) {
  std::vector<float> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = sample_value(first + i);
  return v;
}

struct Frame {
  uint8_t kind = 0;
  int32_t gen = 0;      // audio only
  std::string payload;  // status text, or the audio samples' bytes
  uint32_t samples() const { return static_cast<uint32_t>(payload.size() / 4); }
};

inline uint32_t le32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

// Splits an output stream into frames; any stray or truncated byte fails the test.
inline std::vector<Frame> parse_frames(const std::string& s) {
  std::vector<Frame> out;
  size_t at = 0;
  while (at < s.size()) {
    if (s.size() - at < 6) {
      ADD_FAILURE() << "truncated frame header at byte " << at;
      break;
    }
    if (static_cast<uint8_t>(s[at]) != k_frame_marker) {
      ADD_FAILURE() << "no frame marker at byte " << at;
      break;
    }
    Frame f;
    f.kind = static_cast<uint8_t>(s[at + 1]);
    uint32_t len = le32(s, at + 2);
    at += 6;
    if (s.size() - at < len) {
      ADD_FAILURE() << "truncated frame body at byte " << at;
      break;
    }
    if (f.kind == k_kind_audio) {
      if (len < 4 || (len - 4) % 4 != 0) {
        ADD_FAILURE() << "bad audio frame length " << len;
        break;
      }
      f.gen = static_cast<int32_t>(le32(s, at));
      f.payload = s.substr(at + 4, len - 4);
    } else if (f.kind == k_kind_status) {
      f.payload = s.substr(at, len);
    } else {
      ADD_FAILURE() << "unknown frame kind " << int{f.kind};
      break;
    }
    at += len;
    out.push_back(std::move(f));
  }
  return out;
}

inline std::vector<std::string> status_texts(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const Frame& f : frames)
    if (f.kind == k_kind_status) out.push_back(f.payload);
  return out;
}

// ---- Queued events, collected through the frame writer ------------------------

inline std::string& collected() {
  static std::string out;
  return out;
}
inline ssize_t collect_write(int, const iovec* iov, int n) { return append_all(collected(), iov, n); }

// Flushes the status queue and returns the texts of the events it held.
inline std::vector<std::string> take_events() {
  collected().clear();
  set_frame_output(-1, collect_write);
  EXPECT_EQ(flush_status(), 0);
  set_frame_output(-1, discard_write);
  std::vector<Frame> frames = parse_frames(collected());
  for (const Frame& f : frames) EXPECT_EQ(f.kind, k_kind_status) << "audio among the events";
  return status_texts(frames);
}

// Takes every pending wake-up; returns how many there were.
inline int take_signals() {
  int n = 0;
  while (wake_sem_wait_ms(0)) ++n;
  return n;
}

}  // namespace unit
