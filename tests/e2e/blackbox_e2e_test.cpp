// A black-box fuzz of the real binary: seeded random and mutated request lines
// through its real pipes, with the test bed's server and with no server at all.
//
// Behind every generated line goes a "sync" marker with a generation of its own,
// so the events between two markers are the answer to exactly one line. A line
// built to a known outcome (blank, "not a command", "line too long", a sync with
// a known generation, ...) must get exactly that answer; a mutated line whose
// outcome the test does not work out may get at most one ordinary reply. Every
// frame is checked by the host library (whole frames, valid UTF-8 JSON), and
// the process must end with 0 at end of input with nothing on standard error.
// Audio, "first-audio", "overflow" and the closes that come by themselves may
// arrive anywhere and are set aside.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "testbed.h"

using nlohmann::json;

namespace {

const std::string k_not_command = R"({"ev":"error","gen":0,"stage":"command","code":-2,"msg":"not a command"})";
const std::string k_too_long = R"({"ev":"error","gen":0,"stage":"command","code":-2,"msg":"line too long"})";
const std::string k_unknown = R"({"ev":"error","gen":0,"stage":"command","code":-2,"msg":"unknown command"})";
constexpr size_t k_fits = 4094;  // the longest line, LF not counted

enum class Kind { blank, not_command, too_long, sync, list, hold, close, open, unsure };

struct Line {
  std::string text;  // without its LF
  Kind kind;
  int32_t gen = 0;  // the "synced" generation of a sync
};

// The request generation as the program must compute it: truncated toward
// zero, saturated to 32 bits, NaN 0.
int32_t gen_of(double v) {
  if (std::isnan(v)) return 0;
  double t = std::trunc(v);
  if (t >= 2147483647.0) return INT32_MAX;
  if (t <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(t);
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A line for a failure message: printable ASCII as it is, other bytes as \xNN,
// long lines shortened.
std::string show(const std::string& text) {
  std::string s;
  for (size_t i = 0; i < text.size() && i < 160; ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    char hex[8];
    snprintf(hex, sizeof hex, "\\x%02X", b);
    s += b >= 0x20 && b < 0x7F && b != '\\' ? std::string(1, static_cast<char>(b)) : std::string(hex);
  }
  if (text.size() > 160) s += "...";
  return s + " (" + std::to_string(text.size()) + " bytes)";
}

class Lines {
 public:
  Lines(uint64_t seed, int max_opens) : rng_(seed), opens_left_(max_opens) {}

  Line next() {
    switch (pick(20)) {
      case 0: case 1: case 2: case 3: return sync_line();
      case 4: case 5: case 6: case 7: case 8: return mutated();
      case 9: case 10: return garbage();
      case 11: return truncated();
      case 12: return nested();
      case 13: return blank();
      case 14: return long_line();
      case 15: return {pick(2) ? R"({"cmd":"list"})" : R"({ "cmd" : "list" , })", Kind::list};
      case 16: return {R"({"cmd":"hold","ms":)" + pick_of(k_ms) + "}", Kind::hold};
      case 17: return {R"({"cmd":"close"})", Kind::close};
      case 18:
        if (opens_left_ > 0) {
          --opens_left_;
          return {R"({"cmd":"open","gen":)" + std::to_string(pick(1000)) + "}", Kind::open};
        }
        return sync_line();
      default: return {R"({"cmd":")" + pick_of(k_unknown_cmds) + R"("})", Kind::unsure};
    }
  }

  // What ends the input: nothing, or a last line without LF just short of or
  // just past the limit.
  Line last_line() {
    switch (pick(4)) {
      case 0: return {"", Kind::blank};
      case 1: return {R"({"cmd":"sync","gen":99})", Kind::sync, 99};
      case 2: return {pad(R"({"cmd":"sync","gen":98})", k_fits), Kind::sync, 98};
      default: return {pad(R"({"cmd":"sync","gen":97})", k_fits + 1), Kind::too_long};
    }
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  template <size_t N>
  const std::string& pick_of(const std::string (&a)[N]) {
    return a[pick(N)];
  }

  static std::string pad(std::string s, size_t n) {
    s.resize(n, ' ');
    return s;
  }

  std::string ws() {
    static const std::string k[] = {"", "", "", " ", "\t", "\r", "  \t "};
    return pick_of(k);
  }

  // A value of a member the program does not know: any kind but a nested one.
  std::string other_value() {
    static const std::string k[] = {
        R"("text")", R"("a\"b\\c\/\b\f\n\r\t")", R"("\u00e9\ud83c\udfa4\ud800x\udc00")", "\"\xFF\xC0\xAF\xED\xA0\x80\"",
        "\"raw\x01\x1f\x7f\"", R"("\u0000")", "true", "false", "null", "-1.5e3", "0x1F", "nan", "-Infinity", "1e999",
    };
    return pick_of(k);
  }

  // A sync whose generation the test works out: odd spacing, unknown members,
  // duplicates, escapes in the name, text after the object.
  Line sync_line() {
    std::string num = pick_of(k_numbers);
    double v = num == "true" || num == "false" || num == "null" ? 0 : std::strtod(num.c_str(), nullptr);
    std::vector<std::string> members;
    members.push_back(R"("cmd")" + ws() + ":" + ws() + pick_of(k_sync_names));
    members.push_back(R"("gen")" + ws() + ":" + ws() + num);
    for (size_t i = pick(3); i > 0; --i) members.push_back(R"("x)" + std::to_string(i) + R"(":)" + other_value());
    if (pick(4) == 0) members.push_back(R"("gen":"7")");  // a string for gen stores nothing
    if (pick(4) == 0) members.push_back(R"("cmd":5)");    // nor a number for cmd
    // The first two stay in order, so gen is the last number given for it.
    for (size_t i = members.size() - 1; i > 2; --i) std::swap(members[i], members[2 + pick(i - 1)]);
    std::string text = ws() + "{" + ws();
    for (size_t i = 0; i < members.size(); ++i) text += (i ? "," + ws() : "") + members[i] + ws();
    if (pick(3) == 0) text += ",";
    text += "}";
    if (pick(3) == 0) text += pick_of(k_after);
    return {text, Kind::sync, gen_of(v)};
  }

  // A known request or member soup, changed at random: its outcome is not
  // worked out, but it can be no "open" and no "quit".
  Line mutated() {
    static const std::string k_base[] = {
        R"({"cmd":"sync","gen":12,"ms":3})", R"({"cmd":"list"})", R"({"cmd":"hold","ms":250})", R"({"cmd":"close"})",
        R"({"id":"mic_main","name":"Test Microphone","cmd":"sync"})", R"({"cmd":"sync","x":[1,{"y":null}],"gen":1})",
    };
    static const std::string k_tokens[] = {
        "{", "}", "[", "]", ",", ":", "\"", "\\", "\\u0000", "\\ud800", "\\u12", "\\x", std::string(1, '\0'),
        "\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "nan", "-inf", "1e400", "0x", "true", "nul", "\v",
        "\x1b[0m",
    };
    std::string s = pick_of(k_base);
    for (size_t n = 1 + pick(4); n > 0; --n) {
      size_t at = pick(s.size() + 1);
      switch (pick(5)) {
        case 0: if (at < s.size()) s[at] = static_cast<char>(pick(256)); break;
        case 1: s.insert(at, 1, static_cast<char>(pick(256))); break;
        case 2: if (at < s.size()) s.erase(at, 1 + pick(3)); break;
        case 3: s.insert(at, pick_of(k_tokens)); break;
        default: s.insert(at, s.substr(at, pick(8))); break;
      }
    }
    for (char& c : s)
      if (c == '\n') c = ' ';
    if (s.find("open") != std::string::npos || s.find("quit") != std::string::npos) return sync_line();
    return {s, Kind::unsure};
  }

  // Random bytes; the outcome is known unless the text begins with a brace.
  Line garbage() {
    std::string s(1 + pick(pick(8) == 0 ? 3000 : 120), '\0');
    for (char& c : s) {
      c = static_cast<char>(pick(256));
      if (c == '\n') c = '\x01';
    }
    size_t lead = 0;
    while (lead < s.size() && is_ws(s[lead])) ++lead;
    if (lead == s.size() || s[lead] == '\0') return {s, Kind::blank};  // a zero byte ends the text
    return {s, s[lead] == '{' ? Kind::unsure : Kind::not_command};
  }

  // A sync cut before its closing brace (or ended there by a zero byte).
  Line truncated() {
    std::string s = R"({"cmd":"sync","gen":5,"id":"mic_main"})";
    size_t at = 1 + pick(s.size() - 2);
    if (pick(2)) return {s.substr(0, at), Kind::not_command};
    s.insert(at, 1, '\0');
    return {s, Kind::not_command};
  }

  Line nested() {
    static const std::string k_values[] = {"{}", "[]", R"({"a":1})", "[1,2]", R"([{"cmd":"sync"}])"};
    static const std::string k_names[] = {"x", "cmd", "gen", "id", "ms"};
    return {R"({"cmd":"sync",")" + pick_of(k_names) + R"(":)" + pick_of(k_values) + "}", Kind::not_command};
  }

  Line blank() {
    static const std::string k[] = {"", " ", "\t \t", "\r", std::string("\0{\"cmd\":\"list\"}", 15)};
    return {pick_of(k), Kind::blank};
  }

  // Lines about the limit, and far past it with a request in the tail that must
  // never run.
  Line long_line() {
    const std::string req = R"({"cmd":"sync","gen":)" + std::to_string(100 + pick(100)) + "}";
    const int32_t gen = std::stoi(req.substr(20));
    switch (pick(6)) {
      case 0: return {pad(req, k_fits), Kind::sync, gen};
      case 1: return {pad(req, k_fits - 1 - pick(3)), Kind::sync, gen};
      case 2: return {pad(req, k_fits + 1 + pick(2)), Kind::too_long};
      case 3: return {std::string(k_fits + 1, 'x') + req, Kind::too_long};
      case 4: return {std::string(k_fits - 10, ' ') + std::string(1, '\0') + std::string(20, 'y') + req,
                      Kind::too_long};
      default: return {std::string(20000 + pick(100000), pick(2) ? 'z' : '\xFF') + req, Kind::too_long};
    }
  }

  std::mt19937_64 rng_;
  int opens_left_;

  static inline const std::string k_numbers[] = {
      "0", "7", "-3.99", "3.99", "1e10", "-1e10", "nan", "-nan", "inf", "-Infinity", "1e999", "-1e999", "0x10",
      "0x7fffffff", "1e-400", "2147483647.9", "-2147483648.9", "4294967296", "-0", "true", "false", "null",
      "123456789012345678901234567890", "0x1p31", "+5", ".5e1",
  };
  static inline const std::string k_sync_names[] = {R"("sync")", R"("\u0073ync")", R"("sync\u0000junk")",
                                                    R"("s\u0079nc")"};
  static inline const std::string k_after[] = {" ", " {\"cmd\":\"quit\"}", std::string("\0\xFF", 2), "]]]",
                                               "\xC3(", "}"};
  static inline const std::string k_ms[] = {"0", "-5", "20", "150", "1e999", "nan", "-1e999"};
  static inline const std::string k_unknown_cmds[] = {"", "LIST", "sync ", "lis", std::string(40, 'c'), "\xFF"};
};

// The events that come by themselves, whatever the line.
bool unrequested(const host::Frame& f) {
  if (f.is_audio()) return true;
  json ev = host::event(f);
  std::string name = ev.value("ev", "");
  if (name == "first-audio" || name == "overflow" || name == "stopped" || name == "device-changed") return true;
  return name == "closed" && (ev["why"] == "warm window over" || ev["why"] == "stopped");
}

std::string marker(int64_t n) { return R"({"ev":"synced","gen":)" + std::to_string(-1000000 - n) + "}"; }
std::string marker_line(int64_t n) { return R"({"cmd":"sync","gen":)" + std::to_string(-1000000 - n) + "}"; }

struct Tally {
  std::map<Kind, int> lines;
  int not_command = 0, too_long = 0, unknown = 0, unsure_answered = 0, audio_frames = 0;
};

// Checks the answer of one line: the status texts between its markers, with the
// unrequested events taken out.
void check_answer(const Line& l, const std::vector<std::string>& got, bool server, Tally& t) {
  auto names = [&got] {
    std::vector<std::string> n;
    for (const std::string& s : got) n.push_back(json::parse(s).value("ev", ""));
    return n;
  };
  auto stage = [](const std::string& s) { return json::parse(s).value("stage", ""); };
  const std::string where = "line " + show(l.text);
  for (const std::string& s : got) {
    t.not_command += s == k_not_command;
    t.too_long += s == k_too_long;
    t.unknown += s == k_unknown;
  }
  switch (l.kind) {
    case Kind::blank: EXPECT_TRUE(got.empty()) << where; break;
    case Kind::not_command: EXPECT_EQ(got, std::vector<std::string>{k_not_command}) << where; break;
    case Kind::too_long: EXPECT_EQ(got, std::vector<std::string>{k_too_long}) << where; break;
    case Kind::sync:
      EXPECT_EQ(got, std::vector<std::string>{R"({"ev":"synced","gen":)" + std::to_string(l.gen) + "}"}) << where;
      break;
    case Kind::list:
      ASSERT_EQ(got.size(), 1u) << where;
      if (server) EXPECT_EQ(names()[0], "devices") << got[0];
      else EXPECT_EQ(stage(got[0]), "list") << got[0];
      break;
    case Kind::hold: {
      std::vector<std::string> n = names();
      EXPECT_TRUE(n == std::vector<std::string>{"held"} || n == (std::vector<std::string>{"closed", "held"})) << where;
      break;
    }
    case Kind::close:
      ASSERT_EQ(names(), std::vector<std::string>{"closed"}) << where;
      break;
    case Kind::open: {
      ASSERT_FALSE(got.empty()) << where;
      if (server) EXPECT_EQ(names().back(), "opened") << got.back();
      else EXPECT_EQ(stage(got.back()), "open") << got.back();
      EXPECT_LE(got.size(), 2u) << where;
      break;
    }
    case Kind::unsure: {
      // One ordinary reply at most, or the close and "held" of a hold of 0 ms.
      static const std::vector<std::string> k_replies = {"error", "synced", "devices", "held", "closed"};
      std::vector<std::string> n = names();
      bool ok = n.empty() || (n.size() == 1 && std::find(k_replies.begin(), k_replies.end(), n[0]) != k_replies.end()) ||
                n == std::vector<std::string>{"closed", "held"};
      EXPECT_TRUE(ok) << where << " got " << ::testing::PrintToString(got);
      for (const std::string& s : got) {
        if (json::parse(s).value("ev", "") == "error") {
          EXPECT_TRUE(s == k_not_command || s == k_unknown || stage(s) == "list") << where << " got " << s;
        }
      }
      t.unsure_answered += !got.empty();
      break;
    }
  }
  ++t.lines[l.kind];
}

// Runs `count` generated lines into a fresh pemble-mic, in batches each sent in
// one write, and checks every answer, the end of the stream and the exit.
void fuzz_run(uint64_t seed, int count, bool server, int max_opens) {
  SCOPED_TRACE("seed " + std::to_string(seed) + (server ? " with the test bed" : " without a server") +
               " (PEMBLE_BLACKBOX_SEED reproduces it)");
  std::vector<std::string> no_server = e2e::no_server_env();
  host::Proc p = e2e::start_mic(server ? nullptr : &no_server);
  if (!server) {
    json first = e2e::first_event(p);
    ASSERT_EQ(first.value("stage", ""), "context") << first.dump();
  }
  Lines gen(seed, max_opens);
  Tally t;
  int64_t n = 0;
  while (n < count) {
    std::vector<Line> batch;
    std::string bytes;
    for (int i = 0; i < 40 && n + static_cast<int64_t>(batch.size()) < count; ++i) {
      batch.push_back(gen.next());
      bytes += batch.back().text + "\n" + marker_line(n + static_cast<int64_t>(batch.size()) - 1) + "\n";
      if (batch.back().kind == Kind::open) break;
    }
    ASSERT_TRUE(host::send_raw(p, bytes, 20000)) << p.last_error();
    bool opened = false;
    for (const Line& l : batch) {
      std::vector<std::string> got;
      for (;;) {
        host::Frame f;
        std::string fault;
        ASSERT_EQ(host::read_frame(p, f, e2e::k_wait_ms, &fault), host::Read::frame)
            << fault << " waiting for the answer to line " << n << ": " << show(l.text);
        t.audio_frames += f.is_audio();
        if (unrequested(f)) continue;
        if (f.text == marker(n)) break;
        got.push_back(f.text);
      }
      check_answer(l, got, server, t);
      opened = !got.empty() && json::parse(got.back()).value("ev", "") == "opened";
      ++n;
    }
    // Let an opened device capture a few periods, so that audio frames run
    // between the replies to the next lines.
    for (int audio = 0; opened && audio < 15;) {
      host::Frame f;
      std::string fault;
      ASSERT_EQ(host::read_frame(p, f, e2e::k_wait_ms, &fault), host::Read::frame)
          << fault << " waiting for audio after line " << n - 1;
      ASSERT_TRUE(unrequested(f)) << "unasked for after an open: " << host::describe(f);
      t.audio_frames += f.is_audio();
      audio += f.is_audio();
    }
  }
  // The last line may lack its LF; its answer is whatever precedes the end.
  Line last = gen.last_line();
  if (!last.text.empty()) {
    ASSERT_TRUE(host::send_raw(p, last.text, 20000)) << p.last_error();
  }
  host::close_input(p);
  std::vector<host::Frame> rest;
  std::string fault;
  EXPECT_TRUE(host::read_to_eof(p, rest, 3 * e2e::k_wait_ms, &fault)) << fault;
  std::vector<std::string> got;
  for (const host::Frame& f : rest)
    if (!unrequested(f) && !(host::event(f).value("ev", "") == "closed" && host::event(f)["why"] == "quit"))
      got.push_back(f.text);
  check_answer(last, got, server, t);
  EXPECT_EQ(host::wait_exit(p, e2e::k_wait_ms), 0);
  EXPECT_EQ(host::drain_stderr(p), "");
  // What the run covered, for the log.
  std::printf("seed %llu: %d lines; blank %d, not-a-command %d, too-long %d, sync %d, unsure %d (%d answered), "
              "open %d; events: not a command %d, line too long %d, unknown command %d; audio frames %d\n",
              static_cast<unsigned long long>(seed), count + 1, t.lines[Kind::blank], t.lines[Kind::not_command],
              t.lines[Kind::too_long], t.lines[Kind::sync], t.lines[Kind::unsure], t.unsure_answered,
              t.lines[Kind::open], t.not_command, t.too_long, t.unknown, t.audio_frames);
}

// A fixed seed in the quick suite; the long suite takes a new one each run
// unless PEMBLE_BLACKBOX_SEED names one.
uint64_t long_seed(uint64_t salt) {
  if (const char* s = std::getenv("PEMBLE_BLACKBOX_SEED")) return std::strtoull(s, nullptr, 10);
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^ salt;
}

TEST(Blackbox, RandomLinesWithServer) { fuzz_run(20240611, 3000, true, 4); }

TEST(Blackbox, RandomLinesWithoutServer) { fuzz_run(777, 2000, false, 8); }

TEST(BlackboxLong, RandomLinesWithServer) { fuzz_run(long_seed(1), 150000, true, 60); }

TEST(BlackboxLong, RandomLinesWithoutServer) { fuzz_run(long_seed(2), 150000, false, 100); }

}  // namespace
