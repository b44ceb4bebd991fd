// Unit tests of the request parser (protocol/parser.cpp): parse_request, its
// string decoder jstr, and the number clamps request_gen and request_ms.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/parser.h"
#include "protocol_support.h"
#include "unit_support.h"

using namespace std::string_literals;

namespace {

using namespace protocol_unit;

bool same_double(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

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
  bool no_bluetooth = false;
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
  EXPECT_EQ(rq.no_bluetooth, c.no_bluetooth);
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
    // bluetooth takes only the words too: false asks to avoid a Bluetooth
    // default; true, null, a number or a string leave the default as it is.
    {.label = "BluetoothFalseAvoids", .line = R"({"cmd":"open","gen":2,"bluetooth":false})", .want = Parsed::request,
     .cmd = "open", .gen = 2, .no_bluetooth = true},
    {.label = "BluetoothTrueAndNullDoNotAvoid", .line = R"({"cmd":"open","bluetooth":true,"x":1,"bluetooth":null})",
     .want = Parsed::request, .cmd = "open"},
    {.label = "BluetoothZeroAndStringAreNoAsk", .line = R"({"cmd":"open","bluetooth":0,"bluetooth":"false"})",
     .want = Parsed::request, .cmd = "open"},
    {.label = "BluetoothLastWordWins", .line = R"({"cmd":"open","bluetooth":true,"bluetooth":false})",
     .want = Parsed::request, .cmd = "open", .no_bluetooth = true},
    {.label = "BluetoothBesideSilence", .line = R"({"cmd":"open","silence":false,"bluetooth":false})",
     .want = Parsed::request, .cmd = "open", .no_bluetooth = true},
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

}  // namespace
