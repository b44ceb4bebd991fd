// Events as the host sees them, for the unit tests of the event texts and of
// the request path: status() queues them, and flush_status() writes them as
// status frames into a string here, the frame output of the whole test binary.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/types.h>
#include <sys/uio.h>

#include <gtest/gtest.h>

#include "output/output.h"
#include "platform/wake_sem.h"
#include "unit_support.h"

namespace protocol_unit {

// ---- Capturing the status frames ------------------------------------------

inline std::string written;  // bytes the frame writer sent since the last take_events()

inline ssize_t collect(int, const iovec* iov, int n) { return unit::append_all(written, iov, n); }

class ProtocolEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    wake_sem_create();  // status() signals it
    set_frame_output(-1, collect);
    // No audio server may answer these tests, whatever runs on this machine:
    // a failed list makes the context again, and that must fail too.
    setenv("PULSE_SERVER", "unix:/nonexistent/pemble-test", 1);
  }
};

[[maybe_unused]] inline ::testing::Environment* const protocol_env =
    ::testing::AddGlobalTestEnvironment(new ProtocolEnv);

// Writes the queued events and returns their texts in order, checking that each
// one arrived as a well-formed status frame.
inline std::vector<std::string> take_events() {
  EXPECT_EQ(flush_status(), 0);
  std::vector<unit::Frame> frames = unit::parse_frames(written);
  written.clear();
  for (const unit::Frame& f : frames) EXPECT_EQ(f.kind, k_kind_status) << "audio among the events";
  return unit::status_texts(frames);
}

// Tests that look at events start from an empty queue.
class EventTest : public ::testing::Test {
 protected:
  void SetUp() override { take_events(); }
};

inline std::string error_event(const char* stage, int code, const std::string& msg) {
  return R"({"ev":"error","gen":0,"stage":")" + std::string(stage) + R"(","code":)" + std::to_string(code) +
         R"(,"msg":")" + msg + R"("})";
}

}  // namespace protocol_unit
