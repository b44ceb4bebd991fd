// Unit tests of the event texts (protocol/events.cpp), and of the error reports
// status_error queues (status/status_queue.cpp) with the status frames that
// carry them.
//
// Events are observed where the host sees them: status() queues them, and
// flush_status() writes them as status frames into a string (event_capture.h).
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "output/output.h"
#include "protocol/events.h"
#include "protocol/json.h"
#include "protocol/parser.h"
#include "status/status.h"
#include "event_capture.h"
#include "protocol_support.h"
#include "unit_support.h"

using namespace std::string_literals;
using nlohmann::json;
using ::testing::ElementsAre;

namespace {

using namespace protocol_unit;

// ---- Event texts ----------------------------------------------------------

TEST(EventTexts, Hello) {
  char out[k_hello_cap];
  EXPECT_STREQ(ev_hello(out, "PulseAudio"),
               R"({"ev":"hello","version":"1.0.0","miniaudio":"0.11.25","backend":"PulseAudio","rate":16000})");
  EXPECT_EQ(ev_hello(out, "Core Audio"), out);
}

TEST(EventTexts, Error) {
  char out[k_error_cap];
  EXPECT_STREQ(ev_error(out, 4, "open", -3, "Invalid operation"),
               R"({"ev":"error","gen":4,"stage":"open","code":-3,"msg":"Invalid operation"})");
  EXPECT_STREQ(ev_error(out, -1, "start", 0, R"(say \"hi\")"),
               R"({"ev":"error","gen":-1,"stage":"start","code":0,"msg":"say \"hi\""})");
}

// The longest escaped message still leaves a whole event.
TEST(EventTexts, ErrorHoldsLongestMessage) {
  char esc[k_esc_msg_cap];
  jesc(std::string(300, '"').c_str(), esc, sizeof esc);
  ASSERT_EQ(strlen(esc), 250u);
  char out[k_error_cap];
  json j = json::parse(ev_error(out, INT32_MIN, "command", INT32_MIN, esc));
  EXPECT_EQ(j["msg"].get<std::string>(), std::string(125, '"'));
  EXPECT_EQ(j["gen"].get<int64_t>(), INT32_MIN);
}

TEST(EventTexts, Opened) {
  char out[k_opened_cap];
  EXPECT_STREQ(ev_opened(out, 3, "default", R"(Mic \"A\")", "usb", "PulseAudio", 16000, 1, 48000, 2, 12.34),
               R"({"ev":"opened","gen":3,"how":"default","name":"Mic \"A\"","transport":"usb",)"
               R"("backend":"PulseAudio",)"
               R"("rate":16000,"channels":1,"deviceRate":48000,"deviceChannels":2,"ms":12.3})");
}

// The longest escaped name still leaves a whole event.
TEST(EventTexts, OpenedHoldsLongestName) {
  char name[k_esc_name_cap];
  jesc(std::string(300, '\x01').c_str(), name, sizeof name);
  char out[k_opened_cap];
  json j = json::parse(ev_opened(out, INT32_MIN, "default", name, "bluetooth", "PulseAudio", UINT32_MAX, UINT32_MAX,
                                 UINT32_MAX, UINT32_MAX, 123456789.25));
  EXPECT_EQ(j["name"].get<std::string>(), std::string(99, '\x01'));
  EXPECT_EQ(j["deviceChannels"].get<uint64_t>(), UINT32_MAX);
}

TEST(EventTexts, Closed) {
  char out[k_closed_cap];
  EXPECT_STREQ(ev_closed(out, "warm window over"), R"({"ev":"closed","why":"warm window over"})");
  EXPECT_STREQ(ev_closed(out, "stopped"), R"({"ev":"closed","why":"stopped"})");
}

TEST(EventTexts, Held) {
  char out[k_held_cap];
  EXPECT_STREQ(ev_held(out, true, 1500.4), R"({"ev":"held","open":true,"ms":1500})");
  EXPECT_STREQ(ev_held(out, false, -5), R"({"ev":"held","open":false,"ms":-5})");
  EXPECT_STREQ(ev_held(out, false, 0), R"({"ev":"held","open":false,"ms":0})");
}

TEST(EventTexts, Synced) {
  char out[k_synced_cap];
  EXPECT_STREQ(ev_synced(out, 0), R"({"ev":"synced","gen":0})");
  EXPECT_STREQ(ev_synced(out, -1), R"({"ev":"synced","gen":-1})");
  EXPECT_STREQ(ev_synced(out, INT32_MAX), R"({"ev":"synced","gen":2147483647})");
  EXPECT_STREQ(ev_synced(out, INT32_MIN), R"({"ev":"synced","gen":-2147483648})");
}

// The audio generation is sent as the unsigned 32-bit value of the record.
TEST(EventTexts, FirstAudio) {
  char out[k_first_audio_cap];
  EXPECT_STREQ(ev_first_audio(out, 7, 0), R"({"ev":"first-audio","gen":7,"ms":0.0})");
  EXPECT_STREQ(ev_first_audio(out, -1, 12.34), R"({"ev":"first-audio","gen":4294967295,"ms":12.3})");
  EXPECT_STREQ(ev_first_audio(out, INT32_MIN, 1e9), R"({"ev":"first-audio","gen":2147483648,"ms":1000000000.0})");
}

// The generation as the host gave it in its open, signed as "opened" and
// "synced" print it; the longest fits.
TEST(EventTexts, SilentAndSound) {
  char out[k_silence_cap];
  EXPECT_STREQ(ev_silent(out, 7), R"({"ev":"silent","gen":7})");
  EXPECT_STREQ(ev_sound(out, 7), R"({"ev":"sound","gen":7})");
  EXPECT_STREQ(ev_silent(out, INT32_MIN), R"({"ev":"silent","gen":-2147483648})");
  EXPECT_STREQ(ev_sound(out, INT32_MIN), R"({"ev":"sound","gen":-2147483648})");
}

TEST(EventTexts, FixedEventsAreJson) {
  for (const char* text : {k_ev_context_error, k_ev_not_open, k_ev_overflow, k_ev_stopped, k_ev_device_changed})
    EXPECT_TRUE(json::accept(text)) << text;
  EXPECT_EQ(json::parse(k_ev_context_error)["stage"], "context");
}

// "held" must be valid JSON, printed whole, for every ms the parser can produce,
// as the hold request hands it on.
struct HeldCase {
  const char* name;
  bool open;
  double ms;
  double want;
};
void PrintTo(const HeldCase& c, std::ostream* os) { print_label(c, os); }

class HeldTest : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldTest, WholeNumberInValidJson) {
  const HeldCase& c = GetParam();
  char out[k_held_cap];
  std::string text = ev_held(out, c.open, request_ms(c.ms));
  ASSERT_TRUE(json::accept(text)) << text;
  json j = json::parse(text);
  EXPECT_EQ(j["ev"], "held");
  EXPECT_EQ(j["open"], c.open);
  EXPECT_EQ(j["ms"].get<double>(), c.want);
  // A whole number: digits with an optional sign, no point, exponent, inf or nan.
  std::string ms = text.substr(text.find(R"("ms":)") + 5);
  ASSERT_FALSE(ms.empty());
  ms.pop_back();  // the closing brace
  EXPECT_THAT(ms, ::testing::MatchesRegex("-?[0-9]+")) << text;
}

const HeldCase k_held_cases[] = {
    {"Ordinary", true, 250, 250},
    {"Fraction", true, 1500.4, 1500},
    {"Negative", false, -5, -5},
    {"Huge", true, 1e300, 1e300},
    {"HugeNegative", false, -1e308, -1e308},
    {"Largest", true, DBL_MAX, DBL_MAX},
    {"LargestNegative", false, -DBL_MAX, -DBL_MAX},
    {"NaNIsZero", true, k_nan, 0},
    {"InfinityIsLargest", true, k_inf, DBL_MAX},
    {"NegativeInfinityIsLargestNegative", false, -k_inf, -DBL_MAX},
};

INSTANTIATE_TEST_SUITE_P(Values, HeldTest, ::testing::ValuesIn(k_held_cases), unit::case_name);

// ---- status_error and the status frames -----------------------------------

using StatusTest = EventTest;

TEST_F(StatusTest, QueuedEventIsWrittenAsOneStatusFrame) {
  status(k_ev_overflow);
  ASSERT_EQ(flush_status(), 0);
  std::string want = "\xA5S"s + "\x11\0\0\0"s + k_ev_overflow;
  EXPECT_EQ(written, want);
  written.clear();
}

TEST_F(StatusTest, DescribesCodeWhenMessageIsMissing) {
  status_error(4, "open", -3, nullptr);
  EXPECT_THAT(take_events(), ElementsAre(R"({"ev":"error","gen":4,"stage":"open","code":-3,"msg":"Invalid operation"})"));
}

TEST_F(StatusTest, EscapesMessage) {
  status_error(-1, "start", -1, "bad \"dev\"\n\\x\t");
  EXPECT_THAT(take_events(),
              ElementsAre(R"({"ev":"error","gen":-1,"stage":"start","code":-1,"msg":"bad \"dev\"\u000a\\x\u0009"})"));
}

TEST_F(StatusTest, CutsLongMessage) {
  status_error(0, "open", -1, std::string(300, 'm').c_str());
  status_error(0, "open", -1, repeat(k_e_acute, 200).c_str());
  auto events = take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], error_event("open", -1, std::string(249, 'm')));
  // 124 characters fill 248 bytes; the first byte of the next one is cut off.
  ASSERT_TRUE(json::accept(events[1])) << events[1];
  EXPECT_EQ(json::parse(events[1])["msg"].get<std::string>(), repeat(k_e_acute, 124));
}

}  // namespace
