// The reference model of the session, on streams made by hand: it takes what a
// correct program may write, in each of the orders a correct program may write
// it, and catches each kind of fault the random session test is there to find.
#include "session_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using e2e::SessionModel;

// One line of a script: a request sent ("> ..."), a fault ("! stop" or
// "! reroute"), or what the host read ("< {json}" or "< A gen"), at a time in ms.
struct Line {
  double at;
  std::string text;
};

struct Case {
  const char* why;
  std::vector<Line> script;
  bool follows;                 // the stream may come from a correct program
  const char* diverges_on = "";  // a word of the model's reason when it does not
};

host::Frame audio_frame(int32_t gen) {
  host::Frame f;
  f.kind = host::k_kind_audio;
  f.gen = gen;
  f.samples.assign(160, 0.0f);
  return f;
}

host::Frame status_frame(const std::string& text) {
  host::Frame f;
  f.kind = host::k_kind_status;
  f.text = text;
  return f;
}

// Runs the script; false as soon as the model says the stream diverged.
bool play(SessionModel& m, const std::vector<Line>& script) {
  for (const Line& l : script) {
    const std::string& t = l.text;
    const std::string arg = t.size() > 2 ? t.substr(2) : "";
    if (t.rfind("> open ", 0) == 0) {
      // "> open GEN [id]"
      size_t sp = arg.find(' ', 5);
      int32_t gen = std::stoi(arg.substr(5, sp == std::string::npos ? std::string::npos : sp - 5));
      m.sent_open(gen, sp == std::string::npos ? "" : arg.substr(sp + 1), "", l.at);
    } else if (t.rfind("> hold ", 0) == 0) {
      m.sent_hold(std::stod(arg.substr(5)), l.at);
    } else if (t == "> close") {
      m.sent_close(l.at);
    } else if (t.rfind("> sync ", 0) == 0) {
      m.sent_sync(std::stoi(arg.substr(5)), l.at);
    } else if (t == "> list") {
      m.sent_list(l.at);
    } else if (t == "> quit") {
      m.sent_quit(l.at);
    } else if (t.rfind("> bad ", 0) == 0) {
      m.sent_malformed(arg.substr(4), l.at);
    } else if (t == "! stop") {
      m.disturb(true, true, l.at + 3000);
    } else if (t == "! reroute") {
      m.disturb(true, false, l.at + 3000);
    } else if (t.rfind("< A ", 0) == 0) {
      if (!m.feed(audio_frame(std::stoi(t.substr(4))), l.at)) return false;
    } else if (t.rfind("< ", 0) == 0) {
      if (!m.feed(status_frame(arg), l.at)) return false;
    } else {
      ADD_FAILURE() << "bad script line: " << t;
      return false;
    }
  }
  return m.ended();
}

const char* const k_opened_default = R"(< {"ev":"opened","gen":1,"how":"default","name":"Test Microphone"})";
const char* const k_first_1 = R"(< {"ev":"first-audio","gen":1,"ms":20})";

TEST(SessionModel, AcceptsWhatACorrectProgramMayWriteAndCatchesWhatItMayNot) {
  const Case cases[] = {
      {"open, audio, hold, warm reopen, close, quit",
       {{0, "> open 1"}, {5, k_opened_default}, {30, k_first_1}, {30, "< A 1"}, {100, "> hold 500"},
        {105, R"(< {"ev":"held","open":true,"ms":500})"}, {200, "> open 2"},
        {205, R"(< {"ev":"opened","gen":2,"how":"warm","name":"Test Microphone"})"},
        {210, R"(< {"ev":"first-audio","gen":2,"ms":1})"}, {210, "< A 2"}, {300, "> close"},
        {305, R"(< {"ev":"closed","why":"closed"})"}, {400, "> quit"}},
       true},
      {"a short window may run out before its \"held\" is written",
       {{0, "> open 1"}, {5, k_opened_default}, {100, "> hold 1"},
        {102, R"(< {"ev":"closed","why":"warm window over"})"}, {102, R"(< {"ev":"held","open":true,"ms":1})"},
        {110, "> sync 7"}, {111, R"(< {"ev":"synced","gen":7})"}, {120, "> quit"}},
       true},
      {"a window that runs out before its deadline",
       {{0, "> open 1"}, {5, k_opened_default}, {100, "> hold 1000"},
        {105, R"(< {"ev":"held","open":true,"ms":1000})"}, {600, R"(< {"ev":"closed","why":"warm window over"})"}},
       false, "before its deadline"},
      {"a window left open long past its deadline",
       {{0, "> open 1"}, {5, k_opened_default}, {100, "> hold 100"},
        {105, R"(< {"ev":"held","open":true,"ms":100})"}, {5000, "> sync 7"}, {5001, R"(< {"ev":"synced","gen":7})"}},
       false, "still open"},
      {"a loss after a fault: stopped, then closed; the next open is fresh",
       {{0, "> open 1 mic_second"},
        {5, R"(< {"ev":"opened","gen":1,"how":"id","name":"Second Microphone"})"},
        {50, "! stop"}, {60, R"(< {"ev":"stopped"})"}, {70, "> open 2 mic_second"},
        {75, R"(< {"ev":"closed","why":"stopped"})"},
        {76, R"(< {"ev":"opened","gen":2,"how":"id","name":"Second Microphone"})"}, {90, "> quit"},
        {95, R"(< {"ev":"closed","why":"quit"})"}},
       true},
      {"a loss nothing caused",
       {{0, "> open 1"}, {5, k_opened_default}, {60, R"(< {"ev":"stopped"})"}},
       false, "nothing explains"},
      {"a device-changed without a reroute",
       {{0, "> open 1"}, {5, k_opened_default}, {60, R"(< {"ev":"device-changed"})"}},
       false, "nothing explains"},
      {"a warm reopen of another device",
       {{0, "> open 1"}, {5, k_opened_default}, {10, "> open 2 mic_second"},
        {15, R"(< {"ev":"opened","gen":2,"how":"warm","name":"Second Microphone"})"}},
       false, "was due"},
      {"replies out of order",
       {{0, "> sync 1"}, {1, "> list"}, {2, R"(< {"ev":"devices","list":[{"id":"mic_main"}]})"}},
       false, "was due"},
      {"a request left unanswered",
       {{0, "> close"}, {1, "> sync 3"}, {2, R"(< {"ev":"synced","gen":3})"}},
       false, "was due"},
      {"a malformed line answered with the wrong error",
       {{0, "> bad not a command"},
        {1, R"(< {"ev":"error","gen":0,"stage":"command","code":-2,"msg":"unknown command"})"}},
       false, "malformed"},
      {"audio of a held generation after a later sync",
       {{0, "> open 1"}, {5, k_opened_default}, {30, k_first_1}, {30, "< A 1"}, {100, "> hold 0"},
        {105, R"(< {"ev":"closed","why":"closed"})"}, {105, R"(< {"ev":"held","open":false,"ms":0})"},
        {106, "< A 1"}, {110, "> sync 5"}, {111, R"(< {"ev":"synced","gen":5})"}, {112, "< A 1"}},
       false, "after its end"},
      {"audio of a generation never opened",
       {{0, "> open 1"}, {5, k_opened_default}, {30, R"(< {"ev":"first-audio","gen":4,"ms":20})"}},
       false, "never opened"},
      {"a first-audio whose delay is longer than the host waited",
       {{0, "> open 1"}, {5, k_opened_default}, {30, R"(< {"ev":"first-audio","gen":1,"ms":45})"}},
       false, "passed"},
      {"a first-audio that takes a later open's time, below zero",
       {{0, "> open 1"}, {5, k_opened_default}, {40, "> open 2"},
        {41, R"(< {"ev":"first-audio","gen":1,"ms":-19.5})"}},
       false, "gives -19.5"},
      {"a first-audio whose delay is negative",
       {{0, "> open 1"}, {5, k_opened_default}, {30, R"(< {"ev":"first-audio","gen":1,"ms":-0.5})"}},
       false, "gives"},
      {"a streaming generation that sends nothing",
       {{0, "> open 1"}, {5, k_opened_default}, {5000, "> sync 2"}, {5001, R"(< {"ev":"synced","gen":2})"}},
       false, "no audio"},
      {"a quit that closes nothing it had open",
       {{0, "> open 1"}, {5, k_opened_default}, {10, "> quit"}},
       false, "unanswered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SessionModel m(host::testbed_mics());
    bool followed = play(m, c.script);
    EXPECT_EQ(followed, c.follows) << m.why();
    if (!c.follows) {
      EXPECT_NE(m.why().find(c.diverges_on), std::string::npos) << m.why();
    }
  }
}

}  // namespace
