// The protocol without a device: start-up, requests, errors and shutdown, through
// the real binary's pipes.
#include <gtest/gtest.h>

#include <string>

#include "testbed.h"

using e2e::expect_event;
using e2e::send;
using nlohmann::json;

namespace {

// Everything until the end of the stream, checked frame by frame, and the exit code.
struct Ended {
  std::vector<host::Frame> frames;
  // Empty when no exit was seen in time. An empty optional never equals 0, so the checks against 0
  // fail on a hang too.
  std::optional<int> code;
  std::string err;
};

// Reads the output to its end before waiting for the exit, because a program blocked on a full
// pipe could not exit. The check here is not fatal, so after a fault the caller still gets the
// frames, code and stderr for its own checks.
Ended finish_run(host::Proc& p) {
  Ended e;
  std::string fault;
  EXPECT_TRUE(host::read_to_eof(p, e.frames, e2e::k_wait_ms, &fault)) << fault;
  e.code = host::wait_exit(p, e2e::k_wait_ms);
  e.err = host::drain_stderr(p);
  return e;
}

TEST(Startup, EmptyInputGivesExactlyOneHelloAndExitZero) {
  host::Proc p = e2e::start_mic(&e2e::testbed_env());
  host::close_input(p);
  Ended e = finish_run(p);
  ASSERT_EQ(e.frames.size(), 1u);
  json hello = host::event(e.frames[0]);
  EXPECT_EQ(e.frames[0].text, R"({"ev":"hello","version":"1.0.0","miniaudio":"0.11.25","backend":")" + e2e::testbed_backend() +
                                  R"(","rate":16000})");
  EXPECT_EQ(hello["ev"], "hello");
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.err, "");
}

// Started without an environment argument, the program's hello has already been consumed by
// start_mic(), so no frame at all may be left here. An answer to the sync or the list would mean
// that lines behind the quit were still handled.
TEST(Startup, QuitFirstEndsAtOnceAndLaterLinesAreNeverHandled) {
  host::Proc p = e2e::start_mic();
  // Sent in one write, so the lines after quit have certainly arrived.
  ASSERT_TRUE(host::send_raw(p, "{\"cmd\":\"quit\"}\n{\"cmd\":\"sync\",\"gen\":1}\n{\"cmd\":\"list\"}\n"));
  Ended e = finish_run(p);
  // The message is evaluated only when the check fails, so frames[0] exists whenever it is read.
  EXPECT_TRUE(e.frames.empty()) << host::describe(e.frames[0]);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.err, "");
}

// The context error comes in place of the hello and does not end the program. List and open then
// fail with -3, while hold, close and sync need no device and are answered as usual.
TEST(Startup, NoServerGivesTheContextErrorAndServesRequests) {
  std::vector<std::string> env = e2e::no_server_env();
  host::Proc p = e2e::start_mic(&env);
  json first = e2e::first_event(p);
  // dump() writes the keys in alphabetical order, so this checks the exact members and values but
  // not their order on the wire.
  EXPECT_EQ(first.dump(), R"({"code":-1,"ev":"error","gen":0,"msg":"no audio backend","stage":"context"})");
  send(p, R"({"cmd":"list"})");
  json list = expect_event(p, "error");
  EXPECT_EQ(list["stage"], "list");
  EXPECT_EQ(list["code"], -3);
  EXPECT_EQ(list["msg"], "Invalid operation");
  send(p, R"({"cmd":"open","gen":5})");
  json open = expect_event(p, "error");
  EXPECT_EQ(open["stage"], "open");
  EXPECT_EQ(open["gen"], 5);
  EXPECT_EQ(open["code"], -3);
  send(p, R"({"cmd":"hold","ms":100})");
  EXPECT_EQ(expect_event(p, "held")["open"], false);
  send(p, R"({"cmd":"close"})");
  EXPECT_EQ(expect_event(p, "closed")["why"], "not open");
  send(p, R"({"cmd":"sync","gen":9})");
  EXPECT_EQ(expect_event(p, "synced")["gen"], 9);
  host::close_input(p);
  Ended e = finish_run(p);
  EXPECT_TRUE(e.frames.empty());
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.err, "");
}

// One request line and the events it must give, in order.
struct LineCase {
  const char* why;
  std::string line;
  // Whole frames as raw text, so member order and number format count too; empty for a line that
  // gets no answer.
  std::vector<std::string> texts;
};

TEST(Requests, EachLineGetsItsAnswerAndNothingElse) {
  const std::string not_cmd = R"({"ev":"error","gen":0,"stage":"command","code":-2,"msg":"not a command"})";
  const std::string unknown = R"({"ev":"error","gen":0,"stage":"command","code":-2,"msg":"unknown command"})";
  const LineCase cases[] = {
      {"plain text", "hello there", {not_cmd}},
      {"an array", R"(["cmd","list"])", {not_cmd}},
      {"no cmd member", R"({"gen":1})", {not_cmd}},
      {"nested value", R"({"cmd":"sync","x":{"a":1}})", {not_cmd}},
      {"missing closing brace", R"({"cmd":"sync")", {not_cmd}},
      {"a lone vertical tab", "\v", {not_cmd}},
      {"empty line", "", {}},
      {"spaces and tabs", " \t  ", {}},
      {"a lone CR", "\r", {}},
      {"wrong case", R"({"cmd":"LIST"})", {unknown}},
      {"trailing space in the name", R"({"cmd":"list "})", {unknown}},
      {"sync without gen", R"({"cmd":"sync"})", {R"({"ev":"synced","gen":0})"}},
      {"gen truncated", R"({"cmd":"sync","gen":7.9})", {R"({"ev":"synced","gen":7})"}},
      {"gen saturated", R"({"cmd":"sync","gen":1e12})", {R"({"ev":"synced","gen":2147483647})"}},
      {"second object ignored", R"({"cmd":"sync","gen":3} {"cmd":"list"})", {R"({"ev":"synced","gen":3})"}},
      {"close with nothing open", R"({"cmd":"close"})", {R"({"ev":"closed","why":"not open"})"}},
      {"hold with nothing open", R"({"cmd":"hold","ms":1500.4})", {R"({"ev":"held","open":false,"ms":1500})"}},
  };
  host::Proc p = e2e::start_mic();
  // No case uses -77 as its gen, so a case's own synced answer cannot be taken for the marker.
  const std::string marker = R"({"ev":"synced","gen":-77})";
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.why);
    send(p, c.line);
    // A sync behind each line marks where its answers end.
    send(p, R"({"cmd":"sync","gen":-77})");
    std::vector<std::string> texts;
    for (;;) {
      host::Frame f;
      std::string fault;
      // Fatal, because after a timeout or an early end the marker would never come and the loop
      // would not finish.
      ASSERT_EQ(host::read_frame(p, f, e2e::k_wait_ms, &fault), host::Read::frame) << fault;
      if (f.text == marker) break;
      // A frame that is not a status goes in as its description, so it breaks the comparison and
      // shows up in the failure.
      texts.push_back(f.is_status() ? f.text : host::describe(f));
    }
    EXPECT_EQ(texts, c.texts);
  }
  EXPECT_EQ(host::drain_stderr(p), "");
}

TEST(Requests, LongestLineIsParsedAndTooLongOneIsReportedOnce) {
  host::Proc p = e2e::start_mic();
  std::string fits = R"({"cmd":"sync","gen":41})";
  // Trailing spaces change the length but not the meaning, so only the limit decides: 4094
  // characters before the newline are accepted, 4095 are refused.
  fits.resize(4094, ' ');
  std::string too_long = R"({"cmd":"sync","gen":42})";
  too_long.resize(4095, ' ');
  // Several times the limit, yet it must give one error: the rest of the line must be skipped, not
  // read as further lines. The sync behind it shows that reading resumes at the next newline.
  std::string huge(20000, 'x');
  ASSERT_TRUE(host::send_raw(p, fits + "\n" + too_long + "\n" + huge + "\n" + R"({"cmd":"sync","gen":43})" + "\n"));
  std::vector<host::Frame> seen;
  // Each call adds the frames it passes over and the one it waited for. The first ends at gen 41;
  // the second collects both errors and gen 43.
  expect_event(p, "synced", &seen);
  expect_event(p, "synced", &seen);
  const std::string too = R"({"ev":"error","gen":0,"stage":"command","code":-2,"msg":"line too long"})";
  std::vector<std::string> texts;
  for (const host::Frame& f : seen) texts.push_back(f.text);
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"ev":"synced","gen":41})", too, too, R"({"ev":"synced","gen":43})"}));
}

TEST(Requests, ListShowsTheServersCaptureDevicesEscapedWithOneDefault) {
  host::Proc p = e2e::start_mic();
  send(p, R"({"cmd":"list"})");
  json list = expect_event(p, "devices")["list"];
  ASSERT_TRUE(list.is_array());
  int defaults = 0;
  std::map<std::string, std::string> by_id;
  for (const json& d : list) {
    ASSERT_EQ(d.size(), 4u) << d.dump();
    by_id[d["id"]] = d["name"];
    // Each mic as the server tells it; a monitor of a feed sink is the server's own.
    const std::string id = d["id"];
    const host::TestbedMic* mic = host::testbed_mic(id);
    EXPECT_EQ(d["transport"], mic ? mic->transport : std::string("virtual")) << id;
    if (d["default"] == true) {
      ++defaults;
      EXPECT_EQ(d["id"], "mic_main");
    }
  }
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ(by_id["mic_main"], "Test Microphone");
  EXPECT_EQ(by_id["mic_odd"], host::k_odd_description);
  EXPECT_EQ(by_id["mic_twin_a"], "Twin Microphone");
  EXPECT_EQ(by_id["mic_twin_b"], "Twin Microphone");
}

// Parsing undoes the escapes, so this test looks for them in the raw frame, which is the last one
// collected because expect_event() stops there. Two fragments are searched for, and the text
// between them is not checked here.
TEST(Requests, ListEscapesQuoteAndBackslashOnTheWire) {
  host::Proc p = e2e::start_mic();
  send(p, R"({"cmd":"list"})");
  std::vector<host::Frame> seen;
  expect_event(p, "devices", &seen);
  EXPECT_NE(seen.back().text.find(R"("name":"Studio \")"), std::string::npos) << seen.back().text;
  EXPECT_NE(seen.back().text.find(R"(\" \\ Mikrofon)"), std::string::npos) << seen.back().text;
}

TEST(Shutdown, HostClosingOutputStopsAtALineAfterTheFailedWrite) {
  host::Proc p = e2e::start_mic();
  host::close_output(p);
  // The writer learns of the closed pipe at its next write; the main thread
  // notices at the end of the line it is handling or of a later one. A slow
  // writer may fail only after the main thread is back waiting for input, so
  // the host keeps talking (as a real one would) until the process is gone.
  // Lines sent after that are refused, so their results are not checked.
  std::optional<int> code;
  // Each round allows 200 ms for the send and 50 ms for the exit, so the loop is bounded even if
  // the program never stops; it ends as soon as there is an exit code.
  for (int gen = 1; gen <= 100 && !code; ++gen) {
    host::send_line(p, R"({"cmd":"sync","gen":)" + std::to_string(gen) + "}", 200);
    code = host::wait_exit(p, 50);
  }
  if (!code) code = host::wait_exit(p, e2e::k_wait_ms);
  EXPECT_EQ(code, 0) << "stdin is still open: only the failed write can end it";
  EXPECT_EQ(host::drain_stderr(p), "");
}

// The input is closed right behind the requests, without a quit. Lines already sent must still be
// answered, in order, before the program ends, whereas a quit drops what follows it.
TEST(Shutdown, EndOfInputAfterRequestsExitsZeroWithNothingOnStderr) {
  host::Proc p = e2e::start_mic();
  send(p, R"({"cmd":"list"})");
  send(p, R"({"cmd":"sync","gen":4})");
  host::close_input(p);
  Ended e = finish_run(p);
  EXPECT_EQ(e2e::event_names(e.frames), (std::vector<std::string>{"devices", "synced"}));
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.err, "");
}

}  // namespace
