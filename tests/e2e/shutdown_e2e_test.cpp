// Shutdown with a device open: quit or the end of input closes the device
// last, and the program exits 0.
//
// Every test ends by checking the whole stream it read (see e2e::StreamCheck) and,
// unless it ended the program itself, that a quit still ends it cleanly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "stream_fixture.h"
#include "testbed.h"

namespace {

using host::Frame;
using host::Player;
using nlohmann::json;
using namespace std::string_literals;

using e2e::Clock;
using e2e::expect_capture_sources;
using e2e::joined;
using e2e::k_server_ms;
using e2e::ms_since;
using e2e::open_line;
using e2e::tones_everywhere;

class StreamShutdown : public e2e::StreamTest {};

// ---- Shutdown with a device open --------------------------------------------

TEST_F(StreamShutdown, QuitOrEndOfInputClosesTheDeviceLastAndExitsZero) {
  struct Case {
    const char* why;
    const char* before;  // a request first, if any
    std::string line;    // empty: close the input
  };
  const Case cases[] = {
      {"quit", nullptr, R"({"cmd":"quit"})"},
      {"end of input", nullptr, ""},
      {"quit while held", R"({"cmd":"hold","ms":60000})", R"({"cmd":"quit"})"},
      {"end of input while held", R"({"cmd":"hold","ms":60000})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case gets its own program; this fixture's one only for the first.
    if (&c != &cases[0]) {
      next_program();
      p = e2e::start_mic();
      ended = false;
    }
    open_streaming(1);
    await_audio(1, 8000);
    if (c.before) {
      send(c.before);
      await("held");
    }
    size_t from = log.size();
    // What is captured while the test does not read (more than the pipe holds,
    // so the program is held up writing when the end comes) must still all come
    // out, and before the "closed" that ends the stream.
    if (!c.before) e2e::await_pipe_full(p);
    auto sent = Clock::now();
    end_with(c.line);
    EXPECT_LT(ms_since(sent), 5000) << "a held device must not delay the exit";
    ASSERT_FALSE(log.empty());
    auto closed_at = find(from, "closed", [](const json&) { return true; });
    ASSERT_TRUE(closed_at);
    size_t after_closed = 0;
    for (size_t i = *closed_at; i < log.size(); ++i)
      if (log[i].is_audio()) after_closed += log[i].samples.size();
    EXPECT_EQ(after_closed, 0u) << "samples written after " << log[*closed_at].text;
    EXPECT_EQ(log.back().text, R"({"ev":"closed","why":"quit"})") << "the last frame";
    EXPECT_EQ(events_from(from), std::vector<std::string>{"closed:quit"});
    if (!c.before) {
      EXPECT_GE(audio_count(1, from), 12000u) << "the audio captured before the end is lost";
    }
    expect_capture_sources({});
  }
}

}  // namespace
