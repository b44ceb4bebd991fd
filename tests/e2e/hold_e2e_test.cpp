// Warm reuse and the warm window: a reopen that keeps the device, a window that
// closes at its deadline, and the session's answer to each request.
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

class Hold : public e2e::StreamTest {};

// ---- Warm reuse and the warm window -----------------------------------------

TEST_F(Hold, WarmReopenKeepsTheDeviceAndStartsTheNewGeneration) {
  open_streaming(1);
  await_audio(1, 3200);
  auto hold_sent = Clock::now();
  send(R"({"cmd":"hold","ms":2000})");
  size_t held_at = log.size();
  json held = await("held");
  EXPECT_EQ(held["open"], true);
  EXPECT_EQ(held["ms"], 2000);
  // The device stays open while held, but no more audio comes: at most the
  // one record the audio thread had under way.
  held_at = find(held_at, "held", [](const json&) { return true; }).value_or(log.size());
  pump(400);
  EXPECT_LE(audio_count(1, held_at), 160u);
  expect_capture_sources({"mic_main"});

  size_t from = log.size();
  send(open_line(2));
  json opened = await_from(from, "opened");
  EXPECT_EQ(opened["how"], "warm"s);
  EXPECT_EQ(opened["gen"], 2);
  EXPECT_EQ(opened["name"], "Test Microphone"s);
  EXPECT_EQ(opened["rate"], 16000);
  EXPECT_EQ(opened["backend"], e2e::testbed_backend());
  await_first_audio(2, from);
  await_audio(2, 8000, from);
  EXPECT_EQ(events_from(held_at), (std::vector<std::string>{"held:true", "opened:warm"}));
  EXPECT_EQ(audio_count(1, from), 0u) << "audio of the old generation after the new open";

  // The open ended the warm window: nothing closes when its deadline passes.
  pump(std::max(0.0, 2600 - ms_since(hold_sent)));
  EXPECT_EQ(events_from(held_at), (std::vector<std::string>{"held:true", "opened:warm"}));
  expect_capture_sources({"mic_main"});
  await_audio(2, 1600, log.size());  // and gen 2 streams on
}

TEST_F(Hold, WarmWindowClosesAtItsDeadlineAndNotBefore) {
  struct Case {
    const char* ms;
    double deadline_ms;
    const char* held_text;
  };
  const Case cases[] = {
      {"300", 300, R"({"ev":"held","open":true,"ms":300})"},
      {"1250.7", 1250.7, R"({"ev":"held","open":true,"ms":1251})"},
  };
  int32_t gen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    open_streaming(++gen);
    size_t from = log.size();
    auto sent = Clock::now();
    send(std::string(R"({"cmd":"hold","ms":)") + c.ms + "}");
    json closed = await_from(from, "closed", k_server_ms);
    double after = ms_since(sent);
    EXPECT_EQ(closed["why"], "warm window over"s);
    // The program reads the clock after we do; a millisecond of rounding is all it may take off.
    EXPECT_GE(after, c.deadline_ms - 2);
    auto held = find(from, "held", [](const json&) { return true; });
    ASSERT_TRUE(held);
    EXPECT_EQ(log[*held].text, c.held_text);
    EXPECT_EQ(events_from(from), (std::vector<std::string>{"held:true", "closed:warm window over"}));
    expect_capture_sources({});
    // Closed for good: nothing more comes, and the next open is a fresh one.
    size_t after_close = log.size();
    pump(200);
    EXPECT_EQ(events_from(after_close), std::vector<std::string>{});
    EXPECT_EQ(audio_count(gen, after_close), 0u);
    send(R"({"cmd":"hold","ms":500})");
    json held_closed = await("held");
    EXPECT_EQ(held_closed["open"], false);
    EXPECT_EQ(held_closed["ms"], 500);
    size_t reopen = log.size();
    send(open_line(++gen));
    EXPECT_EQ(await_from(reopen, "opened")["how"], "default"s);
    await_first_audio(gen, reopen);
    send(R"({"cmd":"close"})");
    EXPECT_EQ(await("closed")["why"], "closed"s);
  }
}

// A hold that does not ask for a window closes at once, answering "held" after
// "closed"; one too long to end simply keeps the device open.
TEST_F(Hold, HoldLengthDecidesBetweenClosingNowAndKeepingOpen) {
  struct Case {
    const char* ms;
    std::vector<std::string> events;
    const char* held_prefix;  // the "held" text up to its ms value
    const char* ms_text;      // that value; null: a whole number of 300+ digits
  };
  const std::vector<std::string> closes = {"closed:closed", "held:false"};
  const std::vector<std::string> stays = {"held:true"};
  const Case cases[] = {
      {"0", closes, R"({"ev":"held","open":false,"ms":)", "0"},
      {"-5", closes, R"({"ev":"held","open":false,"ms":)", "-5"},
      {"nan", closes, R"({"ev":"held","open":false,"ms":)", "0"},
      {"-1e999", closes, R"({"ev":"held","open":false,"ms":-)", nullptr},
      {"1e300", stays, R"({"ev":"held","open":true,"ms":)", nullptr},
      {"1e999", stays, R"({"ev":"held","open":true,"ms":)", nullptr},
      {"9.3e18", stays, R"({"ev":"held","open":true,"ms":)", "9300000000000000000"},
  };
  int32_t gen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    open_streaming(++gen);
    size_t from = log.size();
    send(std::string(R"({"cmd":"hold","ms":)") + c.ms + "}");
    await_from(from, "held");
    pump(300);  // a close that should not come would come now
    EXPECT_EQ(events_from(from), c.events);
    auto held = find(from, "held", [](const json&) { return true; });
    ASSERT_TRUE(held);
    const std::string& text = log[*held].text;
    ASSERT_EQ(text.rfind(c.held_prefix, 0), 0u) << text;
    std::string ms = text.substr(strlen(c.held_prefix));
    ASSERT_FALSE(ms.empty());
    ASSERT_EQ(ms.back(), '}');
    ms.pop_back();
    if (c.ms_text) {
      EXPECT_EQ(ms, c.ms_text) << text;
    } else {
      EXPECT_GE(ms.size(), 300u) << text;
      EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << "not a whole number: " << text;
    }
    if (c.events == stays) {
      expect_capture_sources({"mic_main"});
      // Still the same open device: the same key reuses it.
      size_t reopen = log.size();
      send(open_line(100 + gen));
      EXPECT_EQ(await_from(reopen, "opened")["how"], "warm"s);
      send(R"({"cmd":"close"})");
      EXPECT_EQ(await_from(reopen, "closed")["why"], "closed"s);
    }
    expect_capture_sources({});
  }
  EXPECT_EQ(find(0, "stopped", [](const json&) { return true; }), std::nullopt);
}

// The session's answers to a run of requests. Closing, by whatever request,
// never reads as the device stopping on its own.
TEST_F(Hold, EachRequestGetsTheSessionEventsItShould) {
  struct Step {
    std::string line;
    std::vector<std::string> events;
  };
  const Step steps[] = {
      {R"({"cmd":"close"})", {"closed:not open"}},
      {R"({"cmd":"hold","ms":800})", {"held:false"}},
      {open_line(1), {"opened:default"}},
      {open_line(1), {"opened:warm"}},
      {open_line(2), {"opened:warm"}},
      {R"({"cmd":"close"})", {"closed:closed"}},
      {R"({"cmd":"close"})", {"closed:not open"}},
      {open_line(3), {"opened:default"}},
      {open_line(4, "mic_second"), {"closed:another device", "opened:id"}},
      {open_line(5, "mic_second"), {"opened:warm"}},
      // The key is what was asked for, not what it opened.
      {open_line(6, "", "Second Microphone"), {"closed:another device", "opened:name"}},
      {open_line(13, "", "Twin Microphone"), {"closed:another device", "opened:name"}},
      {open_line(7, "mic_second", "Second Microphone"), {"closed:another device", "opened:id"}},
      {R"({"cmd":"hold","ms":60000})", {"held:true"}},
      {open_line(8, "mic_second", "Second Microphone"), {"opened:warm"}},
      {open_line(14, "mic_second", "Twin Microphone"), {"closed:another device", "opened:id"}},
      {R"({"cmd":"hold","ms":60000})", {"held:true"}},
      {open_line(9), {"closed:another device", "opened:default"}},
      {R"({"cmd":"hold","ms":60000})", {"held:true"}},
      {R"({"cmd":"close"})", {"closed:closed"}},
      {open_line(12), {"opened:default"}},
      {R"({"cmd":"hold","ms":0})", {"closed:closed", "held:false"}},
      {R"({"cmd":"hold","ms":0})", {"held:false"}},
      {open_line(10, "mic_nowhere"), {"opened:default (asked-for device not found)"}},
      // Same device underneath, but another key.
      {open_line(11), {"closed:another device", "opened:default"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.line);
    size_t from = log.size();
    send(s.line);
    sync();
    EXPECT_EQ(events_from(from), s.events);
    // Every open streams before the next request (a warm open as much as a fresh one).
    if (s.line.find(R"("cmd":"open")") != std::string::npos) {
      int32_t g = json::parse(s.line)["gen"];
      await_audio(g, 1600, from);
    }
  }
  // Stray events from any of the closes would have arrived by now.
  size_t from = log.size();
  pump(500);
  EXPECT_EQ(events_from(from), std::vector<std::string>{});
  EXPECT_EQ(find(0, "stopped", [](const json&) { return true; }), std::nullopt);
  // Fourteen generations, one first-audio each: the warm reopen of gen 1 announced nothing.
  int first_audios = 0;
  for (const Frame& f : log)
    if (f.is_status() && host::event(f)["ev"] == "first-audio") ++first_audios;
  EXPECT_EQ(first_audios, 14);
}

}  // namespace
