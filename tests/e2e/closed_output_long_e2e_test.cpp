// A host that closes its end of the output: the microphone is let go at once and
// the program ends cleanly at its next line or the end of its input.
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

// The server's own account of new capture streams, from `pactl subscribe`
// running beside the test: what a program did, even after it has gone.
struct StreamWatch {
  host::Proc p;
  std::string text;
  StreamWatch() {
    if (!host::spawn(p, "pactl", {"subscribe"}, e2e::testbed_env())) ADD_FAILURE() << p.last_error();
    p.set_stall_output(true);  // read here, as text
    // Subscribed once it reports something: another client coming and going.
    auto start = Clock::now();
    while (read_more(), text.find("Event") == std::string::npos && ms_since(start) < k_server_ms) {
      e2e::pactl({"info"});
      usleep(20000);
    }
    if (text.find("Event") == std::string::npos) ADD_FAILURE() << "pactl subscribe reports nothing";
  }
  void read_more() {
    char buf[4096];
    ssize_t n;
    while (p.stdout_fd() >= 0 && (n = read(p.stdout_fd(), buf, sizeof buf)) > 0)
      text.append(buf, static_cast<size_t>(n));
  }
  ~StreamWatch() { host::finish(p); }
  long new_streams() {
    read_more();
    long count = 0;
    for (size_t at = 0; (at = text.find("'new' on source-output", at)) != std::string::npos; ++at) ++count;
    return count;
  }
};

class ClosedOutputLong : public e2e::StreamTest {};

// ---- A host that closes its end of the output --------------------------------

// The host closes its read end of the program's output but keeps writing: the
// program's next write fails, it lets the microphone go at once, writes nothing
// more, and ends with 0 at its next line (without acting on it) or at the end of
// its input. What it wrote cannot be seen any more: the server and the exit code tell.
TEST_F(ClosedOutputLong, MicrophoneIsReleasedAtOnceAndTheProgramEndsCleanly) {
  struct Case {
    const char* why;
    std::string line;  // empty: end of input
  };
  const Case cases[] = {
      {"an open as the next line is not acted on", open_line(2, "mic_second")},
      {"end of input", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (&c != &cases[0]) {
      next_program();
      p = e2e::start_mic();
    }
    StreamWatch watch;
    open_streaming(1);
    await_audio(1, 1600);
    ASSERT_EQ(e2e::capture_stream_count(), 1u);
    ASSERT_EQ(e2e::settled([&] { return watch.new_streams(); }, 1L), 1) << "pactl subscribe missed the open";
    auto closed_at = Clock::now();
    host::close_output(p);
    size_t streams = e2e::settled(e2e::capture_stream_count, size_t{0}, 1000);
    double released_ms = ms_since(closed_at);
    std::printf("closed output: the microphone was released after %.0f ms\n", released_ms);
    EXPECT_EQ(streams, 0u) << "the microphone is still recorded from " << released_ms << " ms after the host left";
    // Still running, waiting for its input.
    EXPECT_FALSE(host::wait_exit(p, 200));
    if (c.line.empty()) host::close_input(p);
    else send(c.line);
    EXPECT_EQ(host::wait_exit(p, e2e::k_wait_ms), 0);
    EXPECT_EQ(host::drain_stderr(p), "");
    ended = true;
    // The server has seen the program's every stream by now.
    EXPECT_EQ(watch.new_streams(), 1) << "the line after the failed write was acted on";
  }
}

}  // namespace
