// Unit tests of the control protocol: the request parser and its string
// decoder, the number clamps, the escaper and the UTF-8 cut, the event texts,
// the error reports, the line reader, and the request path from a line to its
// answer (the command table and the commands that need no device).
//
// Events are observed where the host sees them: status() queues them, and
// flush_status() writes them as status frames into a string here.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/requests.h"
#include "capture/dev_lock.h"
#include "capture/open.h"
#include "capture/session.h"
#include "output/output.h"
#include "platform/wake_sem.h"
#include "protocol/events.h"
#include "protocol/json.h"
#include "protocol/line_reader.h"
#include "protocol/parser.h"
#include "unit_support.h"

using namespace std::string_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Readable outcomes in failure messages.
inline void PrintTo(Parsed p, std::ostream* os) {
  switch (p) {
    case Parsed::request: *os << "request"; return;
    case Parsed::blank: *os << "blank"; return;
    case Parsed::not_command: *os << "not_command"; return;
  }
  *os << "Parsed(" << static_cast<int>(p) << ")";
}

namespace {

constexpr double k_inf = std::numeric_limits<double>::infinity();
constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();

// ---- Capturing the status frames ------------------------------------------

std::string written;  // bytes the frame writer sent since the last take_events()

ssize_t collect(int, const iovec* iov, int n) { return unit::append_all(written, iov, n); }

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

[[maybe_unused]] ::testing::Environment* const protocol_env =
    ::testing::AddGlobalTestEnvironment(new ProtocolEnv);

// Writes the queued events and returns their texts in order, checking that each
// one arrived as a well-formed status frame.
std::vector<std::string> take_events() {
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

std::string error_event(const char* stage, int code, const std::string& msg) {
  return R"({"ev":"error","gen":0,"stage":")" + std::string(stage) + R"(","code":)" + std::to_string(code) +
         R"(,"msg":")" + msg + R"("})";
}

std::string synced_event(long long gen) { return R"({"ev":"synced","gen":)" + std::to_string(gen) + "}"; }

const std::string k_unknown = error_event("command", -2, "unknown command");
const std::string k_not_command = error_event("command", -2, "not a command");
const std::string k_too_long = error_event("command", -2, "line too long");

bool same_double(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

std::string repeat(const std::string& s, size_t n) {
  std::string r;
  for (size_t i = 0; i < n; ++i) r += s;
  return r;
}

const std::string k_e_acute = "\xC3\xA9";          // é, 2 bytes
const std::string k_euro = "\xE2\x82\xAC";         // €, 3 bytes
const std::string k_mic = "\xF0\x9F\x8E\xA4";      // 🎤, 4 bytes
const std::string k_grin = "\xF0\x9F\x98\x80";     // 😀, 4 bytes (U+1F600)

// Table cases print as their name in failure messages.
template <class Case>
void print_label(const Case& c, std::ostream* os) {
  *os << c.name;
}

// ---- parse_request --------------------------------------------------------

struct ParseCase {
  const char* label;  // the case's name; name is the request's member
  std::string line;
  Parsed want;
  // Checked only when want is Parsed::request.
  std::string cmd = "";
  std::string id = "";
  std::string name = "";
  double gen = 0;
  double ms = 0;
  bool silence = false;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.label; }

class ParseRequestTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseRequestTest, Outcome) {
  const ParseCase& c = GetParam();
  Request rq{};
  ASSERT_EQ(parse_request(c.line.c_str(), rq), c.want) << "line: " << c.line;
  if (c.want != Parsed::request) return;
  EXPECT_EQ(std::string(rq.cmd), c.cmd);
  EXPECT_EQ(std::string(rq.id), c.id);
  EXPECT_EQ(std::string(rq.name), c.name);
  EXPECT_PRED2(same_double, rq.gen, c.gen);
  EXPECT_PRED2(same_double, rq.ms, c.ms);
  EXPECT_EQ(rq.silence, c.silence);
}

const ParseCase k_parse_cases[] = {
    // Accepted lines.
    {.label = "Minimal", .line = R"({"cmd":"list"})", .want = Parsed::request, .cmd = "list"},
    {.label = "AllMembers",
     .line = R"({"cmd":"open","id":"alsa_input.usb-1","name":"USB Mic","gen":7,"ms":250.5})",
     .want = Parsed::request, .cmd = "open", .id = "alsa_input.usb-1", .name = "USB Mic", .gen = 7, .ms = 250.5},
    {.label = "WhiteSpaceEverywhere", .line = " \t\r\n{ \t\"cmd\" \r: \n\"sync\" ,\t\"gen\" :  3 }\r\n",
     .want = Parsed::request, .cmd = "sync", .gen = 3},
    {.label = "TrailingComma", .line = R"({"cmd":"sync",})", .want = Parsed::request, .cmd = "sync"},
    {.label = "TrailingCommaAndSpace", .line = R"({"cmd":"sync", })", .want = Parsed::request, .cmd = "sync"},
    {.label = "AnyMemberOrder", .line = R"({"gen":4,"ms":2,"cmd":"sync"})", .want = Parsed::request,
     .cmd = "sync", .gen = 4, .ms = 2},
    {.label = "LastDuplicateWins", .line = R"({"cmd":"list","cmd":"sync","gen":1,"gen":2,"id":"a","id":"b"})",
     .want = Parsed::request, .cmd = "sync", .id = "b", .gen = 2},
    {.label = "NumberForCmdKeepsEarlierCmd", .line = R"({"cmd":"sync","cmd":5})", .want = Parsed::request,
     .cmd = "sync"},
    {.label = "StringForGenAndMsIgnored", .line = R"({"cmd":"sync","gen":"5","ms":"9"})", .want = Parsed::request,
     .cmd = "sync"},
    {.label = "StringForGenKeepsEarlierGen", .line = R"({"cmd":"sync","gen":5,"gen":"6"})",
     .want = Parsed::request, .cmd = "sync", .gen = 5},
    {.label = "UnknownMembersIgnored",
     .line = R"({"v":2,"cmd":"sync","flag":true,"x":null,"y":false,"s":"text","n":-1.5e3})",
     .want = Parsed::request, .cmd = "sync"},
    {.label = "NamesAreCaseSensitive", .line = R"({"cmd":"sync","CMD":"list","Gen":4,"ID":"x"})",
     .want = Parsed::request, .cmd = "sync"},
    {.label = "TrueOverwritesWithZero", .line = R"({"cmd":"sync","gen":5,"gen":true})", .want = Parsed::request,
     .cmd = "sync", .gen = 0},
    {.label = "NullAndFalseReadAsZero", .line = R"({"cmd":"hold","gen":1,"ms":2,"gen":null,"ms":false})",
     .want = Parsed::request, .cmd = "hold"},
    // silence takes only the words: true asks, false and null do not. A number
    // or a string is of the other kind and ignored, 1 and "true" too, so a
    // host that writes its ask any other way gets today's stream, not a guess.
    {.label = "SilenceTrueAsks", .line = R"({"cmd":"open","gen":3,"silence":true})", .want = Parsed::request,
     .cmd = "open", .gen = 3, .silence = true},
    {.label = "SilenceFalseAndNullDoNotAsk", .line = R"({"cmd":"open","silence":false,"x":1,"silence":null})",
     .want = Parsed::request, .cmd = "open"},
    {.label = "SilenceOneIsNoAsk", .line = R"({"cmd":"open","silence":1})", .want = Parsed::request, .cmd = "open"},
    {.label = "SilenceStringIsNoAsk", .line = R"({"cmd":"open","silence":"true"})", .want = Parsed::request,
     .cmd = "open"},
    {.label = "SilenceLastWordWins", .line = R"({"cmd":"open","silence":true,"silence":false})",
     .want = Parsed::request, .cmd = "open"},
    {.label = "SilenceNumberKeepsEarlierWord", .line = R"({"cmd":"open","silence":true,"silence":0,"silence":"no"})",
     .want = Parsed::request, .cmd = "open", .silence = true},
    {.label = "SilenceEscapedName", .line = R"({"cmd":"open","silence":true})", .want = Parsed::request,
     .cmd = "open", .silence = true},
    {.label = "SilenceNameIsCaseSensitive", .line = R"({"cmd":"open","Silence":true})", .want = Parsed::request,
     .cmd = "open"},
    // The words still read as 0 for gen and ms beside it.
    {.label = "TrueStaysZeroForGenBesideSilence", .line = R"({"cmd":"open","gen":true,"ms":true,"silence":true})",
     .want = Parsed::request, .cmd = "open", .silence = true},
    {.label = "HexNumber", .line = R"({"cmd":"sync","gen":0x10})", .want = Parsed::request, .cmd = "sync",
     .gen = 16},
    {.label = "Exponents", .line = R"({"cmd":"hold","ms":1.5e3,"gen":-2E2})", .want = Parsed::request,
     .cmd = "hold", .gen = -200, .ms = 1500},
    {.label = "Infinities", .line = R"({"cmd":"hold","ms":inf,"gen":-Infinity})", .want = Parsed::request,
     .cmd = "hold", .gen = -k_inf, .ms = k_inf},
    {.label = "NotANumber", .line = R"({"cmd":"sync","gen":nan})", .want = Parsed::request, .cmd = "sync",
     .gen = k_nan},
    {.label = "EscapesDecoded", .line = R"({"cmd":"\u006cist","id":"a\"b\\c\/d","name":"caf\u00e9 \ud83c\udfa4"})",
     .want = Parsed::request, .cmd = "list", .id = "a\"b\\c/d", .name = "caf" + k_e_acute + " " + k_mic},
    {.label = "RawTabAndUtf8Kept", .line = "{\"cmd\":\"open\",\"name\":\"Mic\t" + k_e_acute + "\"}",
     .want = Parsed::request, .cmd = "open", .name = "Mic\t" + k_e_acute},
    {.label = "NulEscapeEndsField", .line = R"({"cmd":"list\u0000xyz","id":"a\u0000b"})", .want = Parsed::request,
     .cmd = "list", .id = "a"},
    {.label = "SecondObjectIgnored", .line = R"({"cmd":"sync","gen":1}{"cmd":"quit"})", .want = Parsed::request,
     .cmd = "sync", .gen = 1},
    {.label = "TextAfterObjectIgnored", .line = R"({"cmd":"sync"} [oops)", .want = Parsed::request, .cmd = "sync"},
    // A member name longer than its buffer is cut, not overrun, and matches nothing.
    {.label = "LongUnknownName", .line = R"({"cmdcmdcmdcmdcmdcmdcmdcmdcmdcmdcmdcmdcmd":"list","cmd":"sync"})",
     .want = Parsed::request, .cmd = "sync"},

    // Blank lines: only space, TAB, LF and CR.
    {.label = "Empty", .line = "", .want = Parsed::blank},
    {.label = "Spaces", .line = "   ", .want = Parsed::blank},
    {.label = "AllFourWhiteSpaces", .line = " \t\r\n", .want = Parsed::blank},

    // Everything else is not a command.
    {.label = "VerticalTabIsNotWhiteSpace", .line = "\v", .want = Parsed::not_command},
    {.label = "FormFeedIsNotWhiteSpace", .line = "\f", .want = Parsed::not_command},
    {.label = "VerticalTabBeforeObject", .line = "\v{\"cmd\":\"list\"}", .want = Parsed::not_command},
    {.label = "EmptyObject", .line = "{}", .want = Parsed::not_command},
    {.label = "EmptyCmd", .line = R"({"cmd":""})", .want = Parsed::not_command},
    {.label = "NoCmd", .line = R"({"id":"x","gen":1})", .want = Parsed::not_command},
    {.label = "NumberCmdOnly", .line = R"({"cmd":5})", .want = Parsed::not_command},
    {.label = "CmdEmptiedByNulEscape", .line = R"({"cmd":"\u0000list"})", .want = Parsed::not_command},
    {.label = "UpperCaseCmdOnly", .line = R"({"CMD":"list"})", .want = Parsed::not_command},
    {.label = "BareWordLine", .line = "list", .want = Parsed::not_command},
    {.label = "SpacesThenGarbage", .line = "  x", .want = Parsed::not_command},
    {.label = "Array", .line = R"(["list"])", .want = Parsed::not_command},
    {.label = "UnterminatedObject", .line = R"({"cmd":"list")", .want = Parsed::not_command},
    {.label = "EndsAfterComma", .line = R"({"cmd":"list",)", .want = Parsed::not_command},
    {.label = "EndsAfterColon", .line = R"({"cmd":)", .want = Parsed::not_command},
    {.label = "EndsAfterName", .line = R"({"cmd")", .want = Parsed::not_command},
    {.label = "MissingColon", .line = R"({"cmd" "list"})", .want = Parsed::not_command},
    {.label = "OtherSeparatorForColon", .line = R"({"cmd"="list"})", .want = Parsed::not_command},
    {.label = "MissingComma", .line = R"({"cmd":"list" "gen":1})", .want = Parsed::not_command},
    {.label = "DoubleComma", .line = R"({"cmd":"list",,})", .want = Parsed::not_command},
    {.label = "LeadingComma", .line = R"({,"cmd":"list"})", .want = Parsed::not_command},
    {.label = "UnquotedName", .line = R"({cmd:"list"})", .want = Parsed::not_command},
    {.label = "SingleQuotes", .line = R"({'cmd':'list'})", .want = Parsed::not_command},
    {.label = "UnterminatedString", .line = R"({"cmd":"list})", .want = Parsed::not_command},
    {.label = "BadEscapeInCmd", .line = R"({"cmd":"li\qst"})", .want = Parsed::not_command},
    // An unknown member's string is dropped, but it must still be a valid string.
    {.label = "BadEscapeInUnknownMember", .line = R"({"cmd":"list","x":"\x"})", .want = Parsed::not_command},
    {.label = "ShortUnicodeEscape", .line = R"({"cmd":"\u12"})", .want = Parsed::not_command},
    {.label = "NestedObject", .line = R"({"cmd":"list","opts":{}})", .want = Parsed::not_command},
    {.label = "NestedArray", .line = R"({"cmd":"list","ids":[1]})", .want = Parsed::not_command},
    {.label = "UnquotedStringValue", .line = R"({"cmd":list})", .want = Parsed::not_command},
    {.label = "WordWithTail", .line = R"({"cmd":"sync","gen":truex})", .want = Parsed::not_command},
    {.label = "MisspelledFalse", .line = R"({"cmd":"sync","gen":falsy})", .want = Parsed::not_command},
    {.label = "PartialWord", .line = R"({"cmd":"sync","gen":tru})", .want = Parsed::not_command},
    {.label = "SilenceWordWithTail", .line = R"({"cmd":"open","silence":truex})", .want = Parsed::not_command},
    {.label = "NumberWithTail", .line = R"({"cmd":"sync","gen":5x})", .want = Parsed::not_command},
    {.label = "LoneMinus", .line = R"({"cmd":"sync","gen":-})", .want = Parsed::not_command},
    {.label = "MissingValue", .line = R"({"cmd":"sync","gen":})", .want = Parsed::not_command},
};

INSTANTIATE_TEST_SUITE_P(Lines, ParseRequestTest, ::testing::ValuesIn(k_parse_cases),
                         [](const auto& pi) { return std::string(pi.param.label); });

// Each field keeps what its buffer holds and no more.
TEST(ParseRequestLengths, FieldsAreCutToTheirBuffers) {
  Request rq{};
  std::string line = R"({"cmd":")" + std::string(40, 'c') + R"(","id":")" + std::string(600, 'i') +
                     R"(","name":")" + std::string(519, 'n') + R"("})";
  ASSERT_EQ(parse_request(line.c_str(), rq), Parsed::request);
  EXPECT_EQ(std::string(rq.cmd), std::string(31, 'c'));
  EXPECT_EQ(std::string(rq.id), std::string(519, 'i'));
  EXPECT_EQ(std::string(rq.name), std::string(519, 'n'));
}

TEST(ParseRequestLengths, LongValueIsCutBetweenCharacters) {
  Request rq{};
  // 174 euro signs are 522 bytes; 173 of them fill the 519 usable bytes exactly.
  std::string line = R"({"cmd":"open","name":")" + repeat("\\u20ac", 174) + R"(","id":")" + repeat(k_euro, 174) +
                     R"("})";
  ASSERT_EQ(parse_request(line.c_str(), rq), Parsed::request);
  EXPECT_EQ(std::string(rq.name), repeat(k_euro, 173));
  // Raw bytes are single units: the id is cut at 519 bytes, mid-character.
  EXPECT_EQ(std::string(rq.id), repeat(k_euro, 174).substr(0, 519));
}

// A long command is cut, so "quit" followed by padding is not quit.
TEST(ParseRequestLengths, LongCommandIsNotAKnownCommand) {
  Request rq{};
  std::string line = R"({"cmd":"quit)" + std::string(36, ' ') + R"("})";
  ASSERT_EQ(parse_request(line.c_str(), rq), Parsed::request);
  EXPECT_EQ(std::string(rq.cmd), "quit" + std::string(27, ' '));
}

// ---- jstr -----------------------------------------------------------------

struct JstrCase {
  const char* name;
  std::string literal;  // the text jstr starts at
  bool ok;
  std::string want = "";  // the decoded bytes, when ok
  size_t cap = 64;
  std::string tail = "|rest";  // follows the literal; jstr must stop before it
};
void PrintTo(const JstrCase& c, std::ostream* os) { print_label(c, os); }

class JstrTest : public ::testing::TestWithParam<JstrCase> {};

TEST_P(JstrTest, Decodes) {
  const JstrCase& c = GetParam();
  std::string text = c.literal + c.tail;
  std::vector<char> out(c.cap + 16, '#');
  const char* end = jstr(text.c_str(), out.data(), c.cap);
  if (!c.ok) {
    EXPECT_EQ(end, nullptr);
    return;
  }
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end, text.c_str() + c.literal.size()) << "returns the position after the closing quote";
  // Compare through the terminator, so a decoded NUL byte counts too.
  ASSERT_LT(c.want.size(), c.cap);
  EXPECT_EQ(std::string(out.data(), c.want.size() + 1), c.want + std::string(1, '\0'));
  EXPECT_EQ(out[c.cap], '#') << "wrote past cap";
}

const JstrCase k_jstr_cases[] = {
    {.name = "Plain", .literal = R"("hello")", .ok = true, .want = "hello"},
    {.name = "Empty", .literal = R"("")", .ok = true, .want = ""},
    {.name = "StopsAtFirstQuote", .literal = R"("ab")", .ok = true, .want = "ab", .tail = R"(cd")"},
    {.name = "SimpleEscapes", .literal = R"("\"\/\\\b\f\n\r\t")", .ok = true, .want = "\"/\\\b\f\n\r\t"},
    {.name = "EscapedQuoteDoesNotEnd", .literal = R"("a\"b")", .ok = true, .want = "a\"b"},
    {.name = "UnicodeOneByte", .literal = R"("\u0041\u007f")", .ok = true, .want = "A\x7f"},
    {.name = "UnicodeTwoBytes", .literal = R"("\u0080\u07ff")", .ok = true, .want = "\xC2\x80\xDF\xBF"},
    {.name = "UnicodeThreeBytes", .literal = R"("\u0800\uffff")", .ok = true, .want = "\xE0\xA0\x80\xEF\xBF\xBF"},
    {.name = "HexLowerCase", .literal = R"("\u00e9\u20ac")", .ok = true, .want = k_e_acute + k_euro},
    {.name = "HexUpperAndMixedCase", .literal = R"("\u00E9\u20Ac")", .ok = true, .want = k_e_acute + k_euro},
    {.name = "NulEscapeDecoded", .literal = R"("list\u0000xyz")", .ok = true, .want = "list\0xyz"s},
    {.name = "SurrogatePair", .literal = R"("\ud83d\ude00")", .ok = true, .want = k_grin},
    {.name = "SurrogatePairUpperCase", .literal = R"("\uD83D\uDE00")", .ok = true, .want = k_grin},
    {.name = "HighestSurrogatePair", .literal = R"("\udbff\udfff")", .ok = true, .want = "\xF4\x8F\xBF\xBF"},
    {.name = "LoneHighThenText", .literal = R"("\ud83dx")", .ok = true, .want = "\xED\xA0\xBDx"},
    {.name = "LoneLow", .literal = R"("\ude00")", .ok = true, .want = "\xED\xB8\x80"},
    {.name = "LowThenHighAreNotAPair", .literal = R"("\ude00\ud83d")", .ok = true,
     .want = "\xED\xB8\x80\xED\xA0\xBD"},
    {.name = "LowThenLowAreNotAPair", .literal = R"("\ude00\udc00")", .ok = true,
     .want = "\xED\xB8\x80\xED\xB0\x80"},
    {.name = "HighThenNonSurrogate", .literal = R"("\ud83d\ue000")", .ok = true, .want = "\xED\xA0\xBD\xEE\x80\x80"},
    {.name = "HighThenPair", .literal = R"("\ud83d\ud83d\ude00")", .ok = true, .want = "\xED\xA0\xBD" + k_grin},
    {.name = "HighThenBmpEscape", .literal = R"("\ud83d\u0041")", .ok = true, .want = "\xED\xA0\xBD" "A"},
    {.name = "HighThenOtherEscape", .literal = R"("\ud83d\n")", .ok = true, .want = "\xED\xA0\xBD\n"},
    {.name = "RawBytesCopied", .literal = "\"a\tb\x01\x7f" + k_e_acute + "\xC3\"", .ok = true,
     .want = "a\tb\x01\x7f" + k_e_acute + "\xC3"},

    // Failures.
    {.name = "NotAtQuote", .literal = R"(abc")", .ok = false},
    {.name = "Unterminated", .literal = R"("abc)", .ok = false, .tail = ""},
    {.name = "EndsInBackslash", .literal = R"("abc\)", .ok = false, .tail = ""},
    {.name = "UnicodeThreeDigits", .literal = R"("\u12")", .ok = false},
    {.name = "UnicodeCutByEnd", .literal = R"("\u12)", .ok = false, .tail = ""},
    {.name = "UnicodeNonHexDigit", .literal = R"("\u12g4")", .ok = false},
    {.name = "LowHalfWithBadHex", .literal = R"("\ud83d\uzzzz")", .ok = false},
    {.name = "EscapeX", .literal = R"("\x41")", .ok = false},
    {.name = "EscapeCapitalU", .literal = R"("\U0041")", .ok = false},
    {.name = "EscapeSingleQuote", .literal = R"("\'")", .ok = false},
    {.name = "EscapeZero", .literal = R"("\0")", .ok = false},

    // The cap: a unit goes in only when it leaves room for the zero; one that
    // does not fit is dropped whole and decoding goes on to the closing quote.
    {.name = "CapKeepsFirst31", .literal = "\"" + std::string(40, 'a') + "\"", .ok = true,
     .want = std::string(31, 'a'), .cap = 32},
    {.name = "CapDropsEscapeThatDoesNotFit", .literal = "\"" + std::string(29, 'a') + "\\u20acz\"", .ok = true,
     .want = std::string(29, 'a') + "z", .cap = 32},
    {.name = "CapFitsEscapeExactly", .literal = "\"" + std::string(28, 'a') + "\\u20ac\"", .ok = true,
     .want = std::string(28, 'a') + k_euro, .cap = 32},
    {.name = "CapDropsPairWhole", .literal = "\"" + std::string(28, 'a') + "\\ud83d\\ude00b\"", .ok = true,
     .want = std::string(28, 'a') + "b", .cap = 32},
    {.name = "CapFitsPairExactly", .literal = "\"" + std::string(27, 'a') + "\\ud83d\\ude00\"", .ok = true,
     .want = std::string(27, 'a') + k_grin, .cap = 32},
    {.name = "CapDropsTwoByteKeepsNext", .literal = "\"" + std::string(30, 'a') + "\\u00e9b\"", .ok = true,
     .want = std::string(30, 'a') + "b", .cap = 32},
    {.name = "CapDropsSimpleEscape", .literal = "\"" + std::string(31, 'a') + "\\n\"", .ok = true,
     .want = std::string(31, 'a'), .cap = 32},
    {.name = "CapOneHoldsOnlyTheZero", .literal = R"("abc\u20ac")", .ok = true, .want = "", .cap = 1},
    // Text past the cap is still checked.
    {.name = "BadEscapePastCapFails", .literal = "\"" + std::string(40, 'a') + "\\q\"", .ok = false, .cap = 32},
};

INSTANTIATE_TEST_SUITE_P(Literals, JstrTest, ::testing::ValuesIn(k_jstr_cases), unit::case_name);

// ---- request_gen and request_ms -------------------------------------------

struct GenCase {
  double in;
  int32_t want;
};

TEST(RequestGen, TruncatesSaturatesAndZeroesNaN) {
  const GenCase cases[] = {
      {0, 0},
      {3.99, 3},
      {-3.99, -3},  // toward zero, not down
      {-0.5, 0},
      {2147483647.0, INT32_MAX},
      {2147483647.9, INT32_MAX},
      {2147483648.0, INT32_MAX},
      {1e10, INT32_MAX},
      {k_inf, INT32_MAX},
      {-2147483648.0, INT32_MIN},
      {-2147483648.9, INT32_MIN},
      {-2147483649.0, INT32_MIN},
      {-1e10, INT32_MIN},
      {-k_inf, INT32_MIN},
      {k_nan, 0},
  };
  for (const GenCase& c : cases) EXPECT_EQ(request_gen(c.in), c.want) << "gen " << c.in;
}

TEST(RequestMs, MakesEveryValueFinite) {
  const double cases[][2] = {
      {0, 0},
      {1500.4, 1500.4},
      {-5, -5},
      {1e300, 1e300},
      {DBL_MAX, DBL_MAX},
      {k_nan, 0},
      {k_inf, DBL_MAX},
      {-k_inf, -DBL_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(request_ms(c[0]), c[1]) << "ms " << c[0];
}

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
               R"({"ev":"opened","gen":3,"how":"default","name":"Mic \"A\"","transport":"usb","backend":"PulseAudio",)"
               R"("rate":16000,"channels":1,"deviceRate":48000,"deviceChannels":2,"ms":12.3})");
}

// The longest escaped name still leaves a whole event.
TEST(EventTexts, OpenedHoldsLongestName) {
  char name[k_esc_name_cap];
  jesc(std::string(300, '\x01').c_str(), name, sizeof name);
  char out[k_opened_cap];
  json j = json::parse(ev_opened(out, INT32_MIN, "default", name, "bluetooth", "PulseAudio", UINT32_MAX, UINT32_MAX, UINT32_MAX,
                                 UINT32_MAX, 123456789.25));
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

// ---- dispatch -------------------------------------------------------------

class DispatchTest : public EventTest {
 protected:
  // Parses line (which must be a request) and dispatches it.
  bool run(const std::string& line) {
    Request rq{};
    EXPECT_EQ(parse_request(line.c_str(), rq), Parsed::request) << line;
    return dispatch(rq);
  }
};

class UnknownCommandTest : public DispatchTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnknownCommandTest, ReportsError) {
  EXPECT_TRUE(run(GetParam()));
  EXPECT_THAT(take_events(), ElementsAre(k_unknown));
}

INSTANTIATE_TEST_SUITE_P(Commands, UnknownCommandTest,
                         ::testing::Values(R"({"cmd":"LIST"})",    // names are case-sensitive
                                           R"({"cmd":"List"})",    //
                                           R"({"cmd":"list "})",   // no trimming
                                           R"({"cmd":" sync"})",   //
                                           R"({"cmd":"lis"})",     // no prefix matching
                                           R"({"cmd":"listx"})",   //
                                           R"({"cmd":"quitquitquitquitquitquitquitquitquitquit"})",  // cut to 31
                                           R"({"cmd":"x","id":"list"})"));

struct SyncCase {
  const char* name;
  const char* line;
  long long want;
};
void PrintTo(const SyncCase& c, std::ostream* os) { print_label(c, os); }

class SyncTest : public DispatchTest, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(SyncTest, RepliesWithGeneration) {
  EXPECT_TRUE(run(GetParam().line));
  EXPECT_THAT(take_events(), ElementsAre(synced_event(GetParam().want)));
}

INSTANTIATE_TEST_SUITE_P(Generations, SyncTest,
                         ::testing::Values(SyncCase{"NoGen", R"({"cmd":"sync"})", 0},
                                           SyncCase{"Whole", R"({"cmd":"sync","gen":12})", 12},
                                           SyncCase{"Fraction", R"({"cmd":"sync","gen":7.9})", 7},
                                           SyncCase{"Negative", R"({"cmd":"sync","gen":-2})", -2},
                                           SyncCase{"NegativeFraction", R"({"cmd":"sync","gen":-2.7})", -2},
                                           SyncCase{"TooLarge", R"({"cmd":"sync","gen":1e12})", INT32_MAX},
                                           SyncCase{"TooSmall", R"({"cmd":"sync","gen":-1e12})", INT32_MIN},
                                           SyncCase{"NaN", R"({"cmd":"sync","gen":nan})", 0},
                                           SyncCase{"StringGenIgnored", R"({"cmd":"sync","gen":"5"})", 0}),
                         unit::case_name);

TEST_F(DispatchTest, QuitStopsWithoutEvent) {
  EXPECT_FALSE(run(R"({"cmd":"quit"})"));
  EXPECT_THAT(take_events(), IsEmpty());
}

// No audio context was created in this process, so listing fails as the
// library reports it.
TEST_F(DispatchTest, ListWithoutContextReportsLibraryError) {
  EXPECT_TRUE(run(R"({"cmd":"list"})"));
  EXPECT_THAT(take_events(), ElementsAre(error_event("list", -3, "Invalid operation")));
}

TEST_F(DispatchTest, HoldWithNothingOpen) {
  EXPECT_TRUE(run(R"({"cmd":"hold","ms":250})"));
  EXPECT_TRUE(run(R"({"cmd":"hold"})"));
  EXPECT_TRUE(run(R"({"cmd":"hold","ms":-5})"));
  EXPECT_TRUE(run(R"({"cmd":"hold","ms":nan})"));
  EXPECT_THAT(take_events(), ElementsAre(R"({"ev":"held","open":false,"ms":250})",
                                         R"({"ev":"held","open":false,"ms":0})",
                                         R"({"ev":"held","open":false,"ms":-5})",
                                         R"({"ev":"held","open":false,"ms":0})"));
}

TEST_F(DispatchTest, HoldForeverStaysValidJson) {
  EXPECT_TRUE(run(R"({"cmd":"hold","ms":inf})"));
  EXPECT_TRUE(run(R"({"cmd":"hold","ms":-1e999})"));
  auto events = take_events();
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(json::accept(events[0])) << events[0];
  ASSERT_TRUE(json::accept(events[1])) << events[1];
  EXPECT_EQ(json::parse(events[0])["ms"].get<double>(), DBL_MAX);
  EXPECT_EQ(json::parse(events[1])["ms"].get<double>(), -DBL_MAX);
}

TEST_F(DispatchTest, CloseWithNothingOpen) {
  EXPECT_TRUE(run(R"({"cmd":"close"})"));
  EXPECT_THAT(take_events(), ElementsAre(k_ev_not_open));
}

// ---- handle_next_line -----------------------------------------------------

// One call of handle_next_line: what it returns and the events it queues.
struct ReadStep {
  bool more;
  std::vector<std::string> events;
};

struct ReadCase {
  const char* name;
  std::string input;
  std::vector<ReadStep> steps;  // every call, up to and including the last
};
void PrintTo(const ReadCase& c, std::ostream* os) { print_label(c, os); }

class LineReaderTest : public EventTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(LineReaderTest, HandlesEachLine) {
  const ReadCase& c = GetParam();
  std::unique_ptr<FILE, int (*)(FILE*)> in(tmpfile(), fclose);
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(fwrite(c.input.data(), 1, c.input.size(), in.get()), c.input.size());
  rewind(in.get());
  for (size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i + 1));
    EXPECT_EQ(handle_next_line(in.get()), c.steps[i].more);
    EXPECT_EQ(take_events(), c.steps[i].events);
  }
}

const std::string k_sync5 = R"({"cmd":"sync","gen":5})";
const std::string k_sync6 = R"({"cmd":"sync","gen":6})";

// The line right-aligned in total bytes, so a cut anywhere loses its closing brace.
std::string pad_to(const std::string& line, size_t total) { return std::string(total - line.size(), ' ') + line; }

const ReadStep k_eof{false, {}};

const ReadCase k_read_cases[] = {
    {"EmptyInput", "", {k_eof}},
    {"OneLinePerCall", k_sync5 + "\n\n" + R"({"cmd":"close"})" + "\n",
     {{true, {synced_event(5)}}, {true, {}}, {true, {k_ev_not_open}}, k_eof}},
    {"CrLfLine", k_sync5 + "\r\n", {{true, {synced_event(5)}}, k_eof}},
    {"LastLineWithoutNewline", k_sync5, {{true, {synced_event(5)}}, k_eof}},
    {"BlankLinesAreSilent", "\n \t \n\r\n\r", {{true, {}}, {true, {}}, {true, {}}, {true, {}}, k_eof}},
    {"LoneVerticalTab", "\v\n", {{true, {k_not_command}}, k_eof}},
    {"LoneFormFeed", "\f\n", {{true, {k_not_command}}, k_eof}},
    {"Garbage", "hello\n", {{true, {k_not_command}}, k_eof}},
    // Quit stops the loop and leaves the following lines unread.
    {"QuitStops", R"({"cmd":"quit"})"s + "\n" + k_sync6 + "\n", {{false, {}}, {true, {synced_event(6)}}, k_eof}},

    // 4094 bytes and the newline fill the 4096-byte buffer with its zero.
    {"LongestLine", pad_to(k_sync5, 4094) + "\n" + k_sync6 + "\n",
     {{true, {synced_event(5)}}, {true, {synced_event(6)}}, k_eof}},
    {"LongestLastLineWithoutNewline", pad_to(k_sync5, 4094), {{true, {synced_event(5)}}, k_eof}},
    {"OneByteTooLong", pad_to(k_sync5, 4095) + "\n" + k_sync6 + "\n",
     {{true, {k_too_long}}, {true, {synced_event(6)}}, k_eof}},
    {"TwoBytesTooLong", pad_to(k_sync5, 4096) + "\n" + k_sync6 + "\n",
     {{true, {k_too_long}}, {true, {synced_event(6)}}, k_eof}},
    // The rest of an overlong line, however long, is skipped, never read as lines.
    {"ManyTimesTooLong", std::string(4100, 'x') + k_sync5 + std::string(12000, ' ') + "\n" + k_sync6 + "\n",
     {{true, {k_too_long}}, {true, {synced_event(6)}}, k_eof}},
    {"TooLongLastLineWithoutNewline", pad_to(k_sync5, 4095), {{true, {k_too_long}}, k_eof}},
    {"FarTooLongLastLineWithoutNewline", std::string(10000, 'x'), {{true, {k_too_long}}, k_eof}},
    // A NUL byte inside an overlong line must not hide its length: the whole
    // line is too long, and none of it runs as a command.
    {"NulByteInOverlongLine", k_sync5 + "\0"s + std::string(4100, ' ') + k_sync6 + "\n" + R"({"cmd":"close"})" + "\n",
     {{true, {k_too_long}}, {true, {k_ev_not_open}}, k_eof}},
};

INSTANTIATE_TEST_SUITE_P(Inputs, LineReaderTest, ::testing::ValuesIn(k_read_cases), unit::case_name);

// ---- close and quit with a host that does not read --------------------------

// Handles one line on its own thread, as the main thread would.
std::future<bool> handle_line_async(const std::string& text) {
  return std::async(std::launch::async, [text] {
    std::unique_ptr<FILE, int (*)(FILE*)> in(tmpfile(), fclose);
    if (!in || fwrite(text.data(), 1, text.size(), in.get()) != text.size()) return true;
    rewind(in.get());
    return handle_next_line(in.get());
  });
}

// Whether the line's handling ended within a generous bound; if it did not, the
// queue is declared writer-less so that it ends all the same.
bool ended_without_room(std::future<bool>& done) {
  if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return true;
  status_writer_gone();
  done.wait();
  status_writer_back();
  return false;
}

struct ReleaseCase {
  const char* name;
  const char* line;
  bool more;                        // what handle_next_line returns
  std::vector<std::string> replies;  // queued by the line itself
};
void PrintTo(const ReleaseCase& c, std::ostream* os) { print_label(c, os); }

class ReleaseTest : public EventTest, public ::testing::WithParamInterface<ReleaseCase> {
 protected:
  void TearDown() override {
    std::lock_guard lock(dev_lock);
    dev_open_set(false);
  }
};

// A host that stopped reading, then sends close or quit: the device is released
// at once, not when the host reads again, and the "closed" of a close finds the
// slot the room rule keeps for it even in the fullest queue the rule allows.
TEST_P(ReleaseTest, DeviceIsReleasedWithoutWaitingForRoom) {
  const ReleaseCase& c = GetParam();
  const int queued = k_queue_slots - k_release_events;
  for (int i = 0; i < queued; ++i) status("e");
  {
    std::lock_guard lock(dev_lock);
    dev_open_set(true);  // no real device: the request path alone is under test
  }
  std::future<bool> done = handle_line_async(std::string(c.line) + "\n");
  ASSERT_TRUE(ended_without_room(done)) << "waited for the host to read before releasing the device";
  EXPECT_EQ(done.get(), c.more);
  if (c.more) {
    std::lock_guard lock(dev_lock);
    EXPECT_FALSE(dev_is_open()) << "the device is still open";
  }
  std::vector<std::string> want(static_cast<size_t>(queued), "e");
  want.insert(want.end(), c.replies.begin(), c.replies.end());
  EXPECT_EQ(take_events(), want);
}

INSTANTIATE_TEST_SUITE_P(Requests, ReleaseTest,
                         ::testing::Values(ReleaseCase{"close", R"({"cmd":"close"})", true,
                                                       {R"({"ev":"closed","why":"closed"})"}},
                                           // The shutdown that follows closes with "quit".
                                           ReleaseCase{"quit", R"({"cmd":"quit"})", false, {}}),
                         unit::case_name);

// With nothing to release, close only answers, and its answer waits for room
// like any other: it is never dropped.
TEST_F(EventTest, CloseWithNothingOpenWaitsForRoomAndIsAnswered) {
  for (int i = 0; i <= k_room_limit; ++i) status("e");
  std::future<bool> done = handle_line_async(R"({"cmd":"close"})"s + "\n");
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "answered with the queue too full for a request's replies";
  EXPECT_EQ(take_events(), std::vector<std::string>(static_cast<size_t>(k_room_limit) + 1, "e"));
  ASSERT_TRUE(ended_without_room(done));
  EXPECT_TRUE(done.get());
  EXPECT_EQ(take_events(), std::vector<std::string>{k_ev_not_open});
}

// read_line alone: what each call returns, and the bytes and count it leaves.
TEST(ReadLine, ReturnsEachLineWithItsLengthAndNothingOfAnOverlongOne) {
  struct Want {
    LineRead what;
    std::string text;
  };
  const std::string input = "ab\0c\n"s + std::string(5000, 'y') + "\n" + "last";
  const Want want[] = {
      {LineRead::line, "ab\0c\n"s},  // a zero byte is kept and counted
      {LineRead::too_long, ""},
      {LineRead::line, "last"},
      {LineRead::end, ""},
      {LineRead::end, ""},
  };
  std::unique_ptr<FILE, int (*)(FILE*)> in(tmpfile(), fclose);
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(fwrite(input.data(), 1, input.size(), in.get()), input.size());
  rewind(in.get());
  char buf[k_line_bytes];
  for (const Want& w : want) {
    size_t n = 99;
    EXPECT_EQ(read_line(in.get(), buf, n), w.what);
    EXPECT_EQ(std::string(buf, n), w.text);
    EXPECT_EQ(buf[n], '\0') << "always zero-terminated";
  }
}

}  // namespace
