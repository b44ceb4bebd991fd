// The diagnostic modes (--version, --list, --probe [ms]) and the demo tool, run
// as a person at a terminal would run them: plain text on stdout and stderr, and
// an exit code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testbed.h"

namespace {

constexpr char k_version_line[] = "pemble-mic 1.0.0 (miniaudio 0.11.25)\n";
constexpr char k_usage[] =
    "usage: pemble-mic [--version | --list | --probe [ms]]  (no argument: Pemble's protocol on stdin/stdout)\n";
constexpr char k_no_backend[] = "pemble-mic: no audio backend\n";

// What a finished program left behind; code is nullopt if it did not finish in
// time (and was killed).
using Result = host::RunResult;

// Runs exe to the end with stdin closed, reading its stdout as plain text.
Result run(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
           int timeout_ms = 20000) {
  Result r = host::run(exe, args, env, timeout_ms);
  if (!r.code) ADD_FAILURE() << r.why;
  return r;
}

Result mic(const std::vector<std::string>& args, const std::vector<std::string>& env, int timeout_ms = 20000) {
  return run(e2e::mic_bin(), args, env, timeout_ms);
}

Result mic(const std::vector<std::string>& args) { return mic(args, e2e::testbed_env()); }

std::vector<std::string> with(std::vector<std::string> env, const std::string& change) {
  env.push_back(change);
  return env;
}

// The text's lines; false unless every line, the last too, ends with LF.
bool split_lines(const std::string& text, std::vector<std::string>& lines) {
  lines.clear();
  size_t at = 0;
  while (at < text.size()) {
    size_t lf = text.find('\n', at);
    if (lf == std::string::npos) return false;
    lines.push_back(text.substr(at, lf - at));
    at = lf + 1;
  }
  return true;
}

// A line of --list: the default's star, the transport in a column of its own,
// then the name raw.
std::string list_line(bool is_default, const std::string& transport, const std::string& name) {
  char column[16];
  snprintf(column, sizeof column, "%-9s", transport.c_str());
  return std::string(is_default ? "* " : "  ") + column + "  " + name;
}

// The transport the test server gives a source: a mic's own, and a feed
// sink's monitor is the server's.
std::string transport_of_source(const std::string& name) {
  if (name.size() > 8 && name.compare(name.size() - 8, 8, ".monitor") == 0) return "virtual";
  return host::transport_of(name);
}

// pactl's view of the test server: every source's description in the server's
// order, and the name of the default source. The C locale keeps the labels in
// English and the descriptions byte for byte.
struct Sources {
  std::vector<std::pair<std::string, std::string>> list;  // name, description
  std::string default_name;
};

Sources server_sources() {
  Sources s;
  const std::vector<std::string> env = with(e2e::testbed_env(), "LC_ALL=C");
  Result info = run("pactl", {"info"}, env);
  Result list = run("pactl", {"list", "sources"}, env);
  EXPECT_EQ(info.code, 0) << info.err;
  EXPECT_EQ(list.code, 0) << list.err;
  std::istringstream info_lines(info.out);
  std::string line;
  while (std::getline(info_lines, line))
    if (line.rfind("Default Source: ", 0) == 0) s.default_name = line.substr(16);
  std::istringstream list_lines(list.out);
  std::string name;
  while (std::getline(list_lines, line)) {
    size_t text = line.find_first_not_of(" \t");
    if (text == std::string::npos) continue;
    line.erase(0, text);
    if (line.rfind("Name: ", 0) == 0) name = line.substr(6);
    if (line.rfind("Description: ", 0) == 0) s.list.emplace_back(name, line.substr(13));
  }
  return s;
}

// The line the probe adds when every sample it captured was exactly zero.
constexpr char k_digital_silence[] =
    "the microphone delivered digital silence (every sample exactly zero): it is muted, or this program is not "
    "allowed to use it (on a Mac: System Settings \xE2\x80\xBA Privacy & Security \xE2\x80\xBA Microphone)\n";

// The probe's line, taken apart, and whether the line on digital silence
// follows it (nothing else may). The name comes first and may hold anything,
// so the pattern is anchored at the fixed text after it.
struct ProbeLine {
  std::string name;
  double opened = 0;
  double first = 0;
  double audio = 0;
  std::string duration;  // as printed
  bool silent = false;
};

std::optional<ProbeLine> parse_probe(const std::string& out) {
  static const std::regex line(
      R"(^device (.*): opened in (-?[0-9]+\.[0-9]) ms, first audio (-?[0-9]+\.[0-9]) ms after the open, )"
      R"((-?[0-9]+) ms of audio in (-?[0-9]+) ms\n$)");
  std::string first = out;
  bool silent = first.ends_with(k_digital_silence);
  if (silent) first.resize(first.size() - strlen(k_digital_silence));
  std::smatch m;
  if (!std::regex_match(first, m, line)) return std::nullopt;
  return ProbeLine{m[1], std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), m[5], silent};
}

// ---- --version ------------------------------------------------------------

TEST(Version, PrintsBothVersionsIgnoresFurtherArgumentsAndNeedsNoServer) {
  const std::vector<std::vector<std::string>> arg_sets = {
      {"--version"}, {"--version", "--list"}, {"--version", "--probe", "5000"}, {"--version", "--bogus"}};
  const std::vector<std::pair<const char*, std::vector<std::string>>> envs = {
      {"test server", e2e::testbed_env()}, {"no server", e2e::no_server_env()}};
  for (const auto& [env_name, env] : envs) {
    for (const auto& args : arg_sets) {
      SCOPED_TRACE(std::string(env_name) + ": " + args.back());
      Result r = mic(args, env);
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(r.out, k_version_line);
      EXPECT_EQ(r.err, "");
    }
  }
}

// ---- Usage and a missing server -------------------------------------------

TEST(Usage, AnyOtherFirstArgumentPrintsTheUsageOnStderrAndExitsOne) {
  const char* const args[] = {"--help", "-v", "--list=1", "--LIST", "", "--versionx", "--probe=300",
                              " --list", "list", "--list\n"};
  for (const char* a : args) {
    SCOPED_TRACE(std::string("argument '") + a + "'");
    Result r = mic({a, "--list"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, k_usage);
  }
}

// The audio context comes before the argument is looked at, so without a server
// even a wrong argument reports the missing backend.
TEST(NoServer, EveryModeButVersionReportsNoBackendAndExitsTwo) {
  const std::vector<std::vector<std::string>> arg_sets = {
      {"--list"}, {"--probe"}, {"--probe", "0"}, {"--probe", "300"}, {"--help"}, {""}};
  for (const auto& args : arg_sets) {
    SCOPED_TRACE(args.size() == 1 ? args[0] : args[0] + " " + args[1]);
    Result r = mic(args, e2e::no_server_env());
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, k_no_backend);
  }
}

// ---- --list ---------------------------------------------------------------

TEST(List, OneLinePerCaptureSourceInTheServersOrderWithOnlyTheDefaultStarred) {
  Result r = mic({"--list"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines;
  ASSERT_TRUE(split_lines(r.out, lines)) << "every line must end with LF:\n" << r.out;
  ASSERT_FALSE(lines.empty());

  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, std::regex("backend " + e2e::testbed_backend() + R"(, ([0-9]+) capture device\(s\))")))
      << lines[0];
  EXPECT_EQ(std::stoul(m[1].str()), lines.size() - 1);

  // Exactly what the server has, monitors of the feed sinks included, names raw.
  Sources s = server_sources();
  ASSERT_EQ(s.default_name, "mic_main");
  std::vector<std::string> expected = {lines[0]};
  for (const auto& [name, description] : s.list)
    expected.push_back(list_line(name == s.default_name, transport_of_source(name), description));
  EXPECT_EQ(lines, expected);

  std::vector<std::string> starred;
  for (const std::string& l : lines)
    if (l.rfind("* ", 0) == 0) starred.push_back(l);
  EXPECT_EQ(starred, std::vector<std::string>{"* built-in   Test Microphone"});
  auto has = [&](const std::string& l) { return std::count(lines.begin(), lines.end(), l); };
  EXPECT_EQ(has(std::string("  virtual    ") + host::k_odd_description), 1) << r.out;
  EXPECT_EQ(has("  usb        Twin Microphone"), 2) << r.out;
  EXPECT_EQ(has("  virtual    Monitor of Feed of mic_main"), 1) << r.out;
}

// The star and the probed device are the server's default of the moment, not a
// remembered one; the odd name shows that neither output escapes anything.
TEST(DefaultSource, ListAndProbeFollowTheServersDefaultAndPrintItsNameRaw) {
  ASSERT_EQ(e2e::set_default_mic("mic_odd"), 0);
  Result list = mic({"--list"});
  ASSERT_EQ(list.code, 0) << list.err;
  std::vector<std::string> lines;
  ASSERT_TRUE(split_lines(list.out, lines));
  std::vector<std::string> starred;
  for (const std::string& l : lines)
    if (l.rfind("* ", 0) == 0) starred.push_back(l);
  EXPECT_EQ(starred, std::vector<std::string>{std::string("* virtual    ") + host::k_odd_description});
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  built-in   Test Microphone"), 1);

  Result probe = mic({"--probe", "200"});
  ASSERT_EQ(probe.code, 0) << probe.err;
  std::optional<ProbeLine> line = parse_probe(probe.out);
  ASSERT_TRUE(line) << probe.out;
  EXPECT_EQ(line->name, host::k_odd_description);
}

// ---- --probe --------------------------------------------------------------

// Checks one probe that waited `wait_ms`: the default device, sane timings, and
// audio that matches the time it listened. Audio cannot exceed the time the
// probe ran; counting ring record headers as audio (162/160 of the truth) puts
// it over that bound once the probe is long enough.
void expect_plausible_probe(const Result& r, double wait_ms, const std::string& printed) {
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  std::optional<ProbeLine> line = parse_probe(r.out);
  ASSERT_TRUE(line) << "not the probe's line: " << r.out;
  EXPECT_EQ(line->name, "Test Microphone");
  EXPECT_EQ(line->duration, printed);
  EXPECT_GT(line->opened, 0);
  // Both are timed from the start of the open. The first callback usually comes
  // after the open has returned, but the audio thread can beat the main thread
  // to its clock reading, so first audio is not checked against "opened in".
  EXPECT_GT(line->first, 0);
  EXPECT_LT(line->first, wait_ms);
  double slack = 60 + 0.02 * wait_ms;
  EXPECT_LE(line->audio, wait_ms + 40) << r.out;
  EXPECT_GE(line->audio, wait_ms - line->first - slack) << r.out;
  EXPECT_TRUE(line->silent) << "nothing plays: the test mic renders exact zeros";
}

struct ProbeCase {
  const char* why;
  std::vector<std::string> args;
  double wait_ms;
  const char* printed;  // the last field
};

TEST(Probe, ReportsTheDefaultDeviceAndTheAudioItReallyCaptured) {
  const ProbeCase cases[] = {
      {"no duration: one second", {"--probe"}, 1000, "1000"},
      {"300 ms", {"--probe", "300"}, 300, "300"},
      {"2 s", {"--probe", "2000"}, 2000, "2000"},
      {"8 s, long enough to show audio counted too high", {"--probe", "8000"}, 8000, "8000"},
      {"a fraction is read and printed rounded", {"--probe", "250.7"}, 250.7, "251"},
      {"trailing text after the number is ignored", {"--probe", "400ms"}, 400, "400"},
      {"a third argument is ignored", {"--probe", "300", "--list"}, 300, "300"},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.why);
    expect_plausible_probe(mic(c.args), c.wait_ms, c.printed);
  }
}

TEST(Probe, ZeroNegativeOrNonNumericDurationsOpenWithoutWaiting) {
  const std::pair<const char*, const char*> cases[] = {
      {"0", "0"}, {"abc", "0"}, {"", "0"}, {"-5", "-5"}, {"-1500", "-1500"}};
  for (const auto& [arg, printed] : cases) {
    SCOPED_TRACE(std::string("--probe '") + arg + "'");
    Result r = mic({"--probe", arg});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    std::optional<ProbeLine> line = parse_probe(r.out);
    ASSERT_TRUE(line) << r.out;
    EXPECT_EQ(line->name, "Test Microphone");
    EXPECT_EQ(line->duration, printed);
    EXPECT_GT(line->opened, 0);
    // Not the one-second default: at most a block or two came in before the close.
    EXPECT_LE(line->audio, 30) << r.out;
    // No audio yet is -1.0; audio that did arrive was timed.
    if (line->first < 0) {
      EXPECT_EQ(line->first, -1.0) << r.out;
      EXPECT_EQ(line->audio, 0) << r.out;
    } else {
      EXPECT_GT(line->first, 0) << r.out;
    }
    // Only a probe that captured something says it was all zeros.
    EXPECT_EQ(line->silent, line->audio > 0) << r.out;
  }
}

// The probe says when the microphone gave nothing but exact zeros: muted on the
// server while a tone plays into it. The same tone heard leaves the probe's one
// line as it always was.
TEST(Probe, SaysWhenEverySampleWasExactlyZero) {
  host::Player tone(e2e::start_tone("mic_main", 440, 30, 0.5));
  struct Case {
    const char* why;
    bool muted;
  };
  for (const Case& c : {Case{"muted", true}, Case{"heard", false}}) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(e2e::mute_mic("mic_main", c.muted), 0);
    Result r = mic({"--probe", "1500"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::optional<ProbeLine> line = parse_probe(r.out);
    ASSERT_TRUE(line) << r.out;
    EXPECT_GT(line->audio, 0) << r.out;
    EXPECT_EQ(line->silent, c.muted) << r.out;
  }
}

// PULSE_SOURCE names the client's default source. PulseAudio cannot open one
// that does not exist; pipewire-pulse takes it as a wish and links the stream
// to the server's default source instead.
bool missing_pulse_source_opens_the_default() {
  static const std::map<std::string, bool> by_server = {{"pulseaudio", false}, {"pipewire", true}};
  return by_server.at(e2e::testbed_server());
}

// `pactl suspend-source` on a busy source: PulseAudio stops the stream; PipeWire
// sometimes does, and sometimes lets it run on.
bool suspended_busy_source_may_run_on() {
  static const std::map<std::string, bool> by_server = {{"pulseaudio", false}, {"pipewire", true}};
  return by_server.at(e2e::testbed_server());
}

TEST(Probe, ADefaultSourceThatCannotBeOpenedGivesOpenFailedAndExitThree) {
  Result r = mic({"--probe", "300"}, with(e2e::testbed_env(), "PULSE_SOURCE=no_such_source"));
  if (missing_pulse_source_opens_the_default()) {
    expect_plausible_probe(r, 300, "300");
    return;
  }
  EXPECT_EQ(r.code, 3);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("open failed: [^\n]+\n"))) << r.out;
  EXPECT_EQ(r.out.find("Success"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

// Runs for 70 s: longer than the 4 MiB ring holds (just under 65 s), which a
// probe that does not consume its ring stops counting at.
TEST(ProbeLong, AudioKeepsCountingPastWhatTheRingHolds) {
  expect_plausible_probe(mic({"--probe", "70000"}, e2e::testbed_env(), 100000), 70000, "70000");
}

// ---- The demo tool --------------------------------------------------------

#ifdef PEMBLE_DEMO_BIN

const std::string k_demo = PEMBLE_DEMO_BIN;

// A file name in the test server's directory, removed first.
std::string scratch(const std::string& name) {
  std::string path = e2e::testbed_dir() + "/" + name;
  unlink(path.c_str());
  return path;
}

// An executable shell script in the test server's directory; its path.
std::string script(const std::string& name, const std::string& body) {
  std::string path = e2e::testbed_dir() + "/" + name;
  {
    std::ofstream out(path);
    out << "#!/bin/sh\n" << body << "\n";
  }
  EXPECT_EQ(chmod(path.c_str(), 0755), 0) << path;
  return path;
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

TEST(Demo, RecordsTheDefaultMicrophoneColdAndWarmIntoA16kWav) {
  const std::string wav = scratch("demo.wav");
  host::Proc tone = e2e::start_tone("mic_main", 440, 8, 0.3);
  // The keepers record; the only playback stream is the tone's player. Once it
  // is connected, the tone is in the microphone.
  bool playing = e2e::eventually([] {
    Result inputs = run("pactl", {"list", "short", "sink-inputs"}, e2e::testbed_env());
    return inputs.code == 0 && !inputs.out.empty();
  }, 10000);
  ASSERT_TRUE(playing) << "the tone did not start";
  // No --bin: the demo finds pemble-mic in the build tree from its own place.
  Result r = run(k_demo, {"--seconds", "1", "--out", wav}, e2e::testbed_env(), 30000);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // The events in the order they must come, each printed as it arrived.
  const char* const in_order[] = {
      "  event  hello  PulseAudio, miniaudio 0.11.25",   "  event  opened  gen 1: Test Microphone (default,",
      "  event  first-audio  gen 1: first audio ",       "  event  held  device kept open, 2000 ms",
      "  event  opened  gen 2: Test Microphone (warm,",  "  event  first-audio  gen 2: first audio ",
      "  event  closed  quit",                           "\nsummary\n",
      " s warm (gen 2)\n",                               wav.c_str(),
  };
  size_t at = 0;
  for (const char* text : in_order) {
    size_t found = r.out.find(text, at);
    EXPECT_NE(found, std::string::npos) << "missing (or out of order) \"" << text << "\" in:\n" << r.out;
    if (found != std::string::npos) at = found;
  }

  host::Wav w;
  std::string why;
  ASSERT_TRUE(host::read_wav(wav, w, &why)) << why;
  EXPECT_EQ(w.rate, 16000);
  EXPECT_EQ(w.channels, 1);
  // One second cold and one warm, plus at most the few blocks in flight at each stop.
  EXPECT_GE(w.samples.size(), 2u * 16000);
  EXPECT_LE(w.samples.size(), 2u * 16000 + 4800);
  ASSERT_GE(w.samples.size(), 2u * 16000);
  // The tone in the second half of the cold recording and in the warm second.
  const std::pair<const char*, std::span<const float>> parts[] = {
      {"cold", std::span<const float>(w.samples.data() + 8000, 8000)},
      {"warm", std::span<const float>(w.samples.data() + w.samples.size() - 16000, 16000)}};
  for (const auto& [part, x] : parts) {
    SCOPED_TRACE(part);
    EXPECT_NEAR(host::dominant_frequency(x), 440, 2);
    EXPECT_NEAR(host::tone_amplitude(x, 440), 0.3, 0.03);
  }
}

struct DemoFailure {
  const char* why;
  std::vector<std::string> args;
  std::vector<std::string> env;
  int code;
  std::vector<std::string> err_has;
};

TEST(Demo, EachKindOfFailureHasItsExitCodeAMessageAndNoWav) {
  const std::string wav = scratch("failed.wav");
  const std::string not_exec = e2e::testbed_dir() + "/cookie";  // a regular file, mode 600
  // Stand-ins for pemble-mic: one killed 1.5 s into the recording, and the real
  // one whose microphone the server suspends 1.5 s into it.
  const std::string mic = "'" + e2e::mic_bin() + "'";
  const std::string dies = script("dies-soon", "exec timeout -s KILL 1.5 " + mic);
  const std::string suspended =
      script("mic-suspended", "(sleep 1.5; pactl suspend-source mic_main 1) >/dev/null 2>&1 &\nexec " + mic);
  const std::vector<std::string> tb = e2e::testbed_env();
  const DemoFailure cases[] = {
      {"a --seconds of 0", {"--seconds", "0"}, tb, 1, {"--seconds"}},
      {"a --seconds that is no number", {"--seconds", "four"}, tb, 1, {"four"}},
      {"an unknown option", {"--verbose"}, tb, 1, {"--verbose", "usage: pemble-demo"}},
      {"no pemble-mic there", {"--bin", "/nonexistent/pemble-mic"}, tb, 2, {"/nonexistent/pemble-mic", "build"}},
      {"not executable", {"--bin", not_exec}, tb, 2, {not_exec, "not executable"}},
      {"no audio server", {"--bin", e2e::mic_bin()}, e2e::no_server_env(), 3, {"no audio backend"}},
      {"the default source does not exist",
       {"--bin", e2e::mic_bin()},
       with(tb, "PULSE_SOURCE=no_such_source"),
       3,
       {"cannot open the default microphone: "}},
      {"the child ends at once", {"--bin", "/bin/true"}, tb, 4, {"closed its output", "exit code 0"}},
      {"the child writes no frames", {"--bin", "/bin/echo"}, tb, 4, {"protocol fault"}},
      {"the child is killed while recording", {"--bin", dies, "--seconds", "5"}, tb, 4,
       {"closed its output", "killed by signal 9"}},
      // Last: it leaves mic_main suspended.
      {"the microphone stops while recording", {"--bin", suspended, "--seconds", "5"}, tb, 3,
       {"the microphone stopped"}},
  };
  for (const DemoFailure& c : cases) {
    SCOPED_TRACE(c.why);
    // The case's own arguments come last, so that they win.
    std::vector<std::string> args = {"--out", wav, "--seconds", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = run(k_demo, args, c.env, 30000);
    bool names_no_source = std::find(c.env.begin(), c.env.end(), "PULSE_SOURCE=no_such_source") != c.env.end();
    if (names_no_source && missing_pulse_source_opens_the_default()) {
      // No failure on this server: the default microphone records.
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_NE((r.out + r.err).find("recording 1 s from the default microphone"), std::string::npos)
          << r.out << r.err;
      EXPECT_TRUE(exists(wav));
      std::filesystem::remove(wav);
      continue;
    }
    if (c.args.size() > 1 && c.args[1] == suspended && r.code == 0 && suspended_busy_source_may_run_on()) {
      // The server let the suspended microphone run on: all 5 s were recorded.
      EXPECT_NE((r.out + r.err).find("recorded     5.00 s cold"), std::string::npos) << r.out << r.err;
      EXPECT_TRUE(exists(wav));
      std::filesystem::remove(wav);
      continue;
    }
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    for (const std::string& text : c.err_has) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    EXPECT_FALSE(exists(wav));
  }
}

TEST(Demo, HelpPrintsTheUsageAndExitsZero) {
  Result r = run(k_demo, {"--help"}, e2e::no_server_env());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("usage: pemble-demo [--bin PATH] [--seconds N] [--out FILE.wav] [--help]\n", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
}

#endif  // PEMBLE_DEMO_BIN

}  // namespace
