// Unit tests of the JSON text helpers (protocol/json.cpp): the UTF-8 cut and
// the escaper, and the escaped text read back as JSON.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protocol/events.h"
#include "protocol/json.h"
#include "protocol_support.h"
#include "unit_support.h"

using nlohmann::json;

namespace {

using namespace protocol_unit;

// ---- utf8_whole_prefix ----------------------------------------------------

struct PrefixCase {
  const char* name;
  std::string bytes;
  size_t n;
  size_t want;
};
void PrintTo(const PrefixCase& c, std::ostream* os) { print_label(c, os); }

class Utf8PrefixTest : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(Utf8PrefixTest, Length) {
  const PrefixCase& c = GetParam();
  EXPECT_EQ(utf8_whole_prefix(c.bytes.c_str(), c.n), c.want);
}

const PrefixCase k_prefix_cases[] = {
    {"Empty", "", 0, 0},
    {"Ascii", "abc", 3, 3},
    {"WholeTwoByte", "a" + k_e_acute, 3, 3},
    {"WholeThreeByte", "a" + k_euro, 4, 4},
    {"WholeFourByte", "a" + k_mic, 5, 5},
    {"OnlyALeadByte", "\xC3", 1, 0},
    {"CutTwoByte", "a\xC3", 2, 1},
    {"CutThreeByteAfterLead", "a\xE2", 2, 1},
    {"CutThreeByteAfterTwo", "a\xE2\x82", 3, 1},
    {"CutFourByteAfterLead", "a\xF0", 2, 1},
    {"CutFourByteAfterThree", "a\xF0\x9F\x8E", 4, 1},
    {"CutAfterWholeCharacters", k_e_acute + k_euro + "\xF0\x9F", 7, 5},
    // n decides, not the terminator: the first byte of é alone is cut off.
    {"LimitInsideLongerText", k_e_acute + "x", 1, 0},
    {"LimitAfterWholeCharacter", k_euro + k_euro, 3, 3},
    // A continuation byte with no lead is not a character this cut made.
    {"StrayContinuationKept", "a\x80", 2, 2},
};

INSTANTIATE_TEST_SUITE_P(Texts, Utf8PrefixTest, ::testing::ValuesIn(k_prefix_cases), unit::case_name);

// ---- jesc -----------------------------------------------------------------

struct EscCase {
  const char* name;
  std::string src;
  size_t cap;
  std::string want;
};
void PrintTo(const EscCase& c, std::ostream* os) { print_label(c, os); }

class JescTest : public ::testing::TestWithParam<EscCase> {};

TEST_P(JescTest, Escapes) {
  const EscCase& c = GetParam();
  std::vector<char> out(c.cap + 16, '#');
  jesc(c.src.c_str(), out.data(), c.cap);
  EXPECT_EQ(std::string(out.data()), c.want);
  EXPECT_EQ(out[c.cap], '#') << "wrote past cap";
}

const EscCase k_esc_cases[] = {
    {"Plain", "Built-in Audio Analog Stereo", 600, "Built-in Audio Analog Stereo"},
    {"Empty", "", 600, ""},
    {"QuoteAndBackslash", R"(a"b\c)", 600, R"(a\"b\\c)"},
    {"SlashAndSpaceNotEscaped", "a/ b", 600, "a/ b"},
    {"ControlBytesLowerCaseHex", "\t\n\x01\x1b\x1f", 600, R"(\u0009\u000a\u0001\u001b\u001f)"},
    {"DelAndHighBytesCopied", "\x7f" + k_e_acute + k_euro + k_mic, 600, "\x7f" + k_e_acute + k_euro + k_mic},

    // Before each byte the escaper stops unless 7 bytes are left (6 for the
    // longest escape, one for the zero).
    {"CapManyEscapes", std::string(300, '\x01'), 600, repeat("\\u0001", 99)},
    {"CapNameLetters", std::string(700, 'a'), 600, std::string(593, 'a')},
    {"CapMessageLetters", std::string(300, 'a'), 256, std::string(249, 'a')},
    {"CapEight", "abc", 8, "a"},
    {"CapSeven", "abc", 7, ""},
    {"CapStopsBeforeEscape", std::string(249, 'a') + "\"", 256, std::string(249, 'a')},
    {"CapLetsLastEscapeIn", std::string(248, 'a') + "\"", 256, std::string(248, 'a') + "\\\""},

    // The output never ends inside a character, whoever made the cut.
    {"CapSplitsTwoByte", std::string(248, 'a') + k_e_acute, 256, std::string(248, 'a')},
    {"CapKeepsTwoByte", std::string(247, 'a') + k_e_acute, 256, std::string(247, 'a') + k_e_acute},
    {"CapSplitsThreeByte", std::string(247, 'a') + k_euro, 256, std::string(247, 'a')},
    {"CapKeepsThreeByte", std::string(246, 'a') + k_euro, 256, std::string(246, 'a') + k_euro},
    {"CapSplitsFourByte", std::string(246, 'a') + k_mic, 256, std::string(246, 'a')},
    {"CapKeepsFourByte", std::string(245, 'a') + k_mic, 256, std::string(245, 'a') + k_mic},
    {"SourceEndsInsideTwoByte", "Mic \xC3", 600, "Mic "},
    {"SourceEndsInsideThreeByte", "Mic \xE2\x82", 600, "Mic "},
    {"SourceEndsInsideFourByte", "\xF0\x9F\x8E", 600, ""},
    // A device name the audio library cut at 255 bytes, mid-character.
    {"LibraryCutName", repeat(k_e_acute, 127) + "\xC3", 600, repeat(k_e_acute, 127)},

    // Bytes that start no valid character become \ufffd, one each, so an event
    // is valid UTF-8 and valid JSON whatever a device calls itself.
    {"StrayContinuationByte", "a\x80" "b", 600, "a\\ufffdb"},
    {"LeadWithoutContinuation", "\xC3" "A", 600, "\\ufffdA"},
    {"ByteNeverInUtf8", "\xFF\xFE", 600, "\\ufffd\\ufffd"},
    {"OverlongSlash", "\xC0\xAF", 600, "\\ufffd\\ufffd"},
    {"EncodedSurrogate", "\xED\xA0\x80", 600, "\\ufffd\\ufffd\\ufffd"},
    {"AboveLastCodePoint", "\xF4\x90\x80\x80", 600, "\\ufffd\\ufffd\\ufffd\\ufffd"},
    {"StrayByteAtTheCap", std::string(249, 'a') + "\xFF", 256, std::string(249, 'a')},
    {"StrayByteLastToFit", std::string(248, 'a') + "\xFF", 256, std::string(248, 'a') + "\\ufffd"},
};

INSTANTIATE_TEST_SUITE_P(Sources, JescTest, ::testing::ValuesIn(k_esc_cases), unit::case_name);

// Quoted, the escaped text is a JSON string that decodes back to the source.
TEST(JescRoundTrip, EveryByteDecodesBack) {
  std::string src;
  for (int b = 1; b < 0x80; ++b) src += static_cast<char>(b);
  src += k_e_acute + k_euro + k_mic + "\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF";
  char out[k_esc_name_cap];
  jesc(src.c_str(), out, sizeof out);
  json j = json::parse("\"" + std::string(out) + "\"");
  EXPECT_EQ(j.get<std::string>(), src);
}

// At every cap the output is valid JSON string text (so valid UTF-8) that
// decodes to a whole-character prefix of the source, and fits the cap.
TEST(JescRoundTrip, EveryCapGivesValidPrefix) {
  const std::string unit = "a\"\x01" + k_e_acute + k_euro + k_mic + "\\z";
  const std::string src = repeat(unit, 3);
  for (size_t cap = 1; cap <= 120; ++cap) {
    SCOPED_TRACE(cap);
    std::vector<char> out(cap, '#');
    jesc(src.c_str(), out.data(), cap);
    size_t len = strnlen(out.data(), cap);
    ASSERT_LT(len, cap) << "not terminated within cap";
    std::string text(out.data(), len);
    std::string decoded;
    ASSERT_NO_THROW(decoded = json::parse("\"" + text + "\"").get<std::string>()) << text;
    EXPECT_EQ(src.compare(0, decoded.size(), decoded), 0) << "not a prefix: " << text;
  }
}

}  // namespace
