// pemble-demo: shows pemble-mic doing its job, the way Pemble drives it.
//
// It starts pemble-mic as a child, prints every event as it arrives, records the
// default microphone (generation 1) with a live level meter, holds the device
// warm, reopens it (generation 2, a warm reuse) for one more second, quits, and
// writes everything it heard to a 16 kHz WAV file.
//
// Exit codes: 0 done; 1 bad arguments; 2 pemble-mic cannot be run; 3 no audio
// backend or no usable microphone; 4 pemble-mic died, went silent or broke the
// protocol; 5 the WAV file cannot be written.
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Goes to stdout for --help and to stderr after an unknown option or a missing value. The defaults
// quoted here repeat those in Options and default_bin, and the exit codes those below, so they
// have to change together.
constexpr char k_usage[] =
    "usage: pemble-demo [--bin PATH] [--seconds N] [--out FILE.wav] [--help]\n"
    "\n"
    "Starts pemble-mic, records the default microphone for N seconds (default 4)\n"
    "with a live level meter, holds the device warm and reopens it for one more\n"
    "second, then writes all the audio to FILE.wav (default pemble-demo.wav) as\n"
    "16 kHz mono float32.\n"
    "\n"
    "  --bin PATH     the pemble-mic to run (default: beside this program, or\n"
    "                 ../src/pemble-mic from its directory, as in the build tree)\n"
    "  --seconds N    how long to record, 0 < N <= 3600 (fractions allowed)\n"
    "  --out FILE     where to write the WAV file\n"
    "\n"
    "exit codes: 0 done, 1 bad arguments, 2 pemble-mic cannot be run, 3 no audio\n"
    "backend or microphone, 4 pemble-mic failed or broke the protocol, 5 the WAV\n"
    "file cannot be written\n";

constexpr int k_exit_usage = 1;
constexpr int k_exit_no_binary = 2;
constexpr int k_exit_no_audio = 3;
constexpr int k_exit_child = 4;
constexpr int k_exit_wav = 5;

constexpr int k_reply_ms = 5000;      // any answer to a request
constexpr int k_poll_ms = 100;        // longest single wait, so Ctrl-C and the meter stay live
constexpr double k_warm_seconds = 1;  // how much to record after the warm reopen
// The hold has to outlast the pause that follows it, here 2000 ms against 500, or the reopen could
// not find the device still open.
constexpr int k_hold_ms = 2000;
constexpr int k_hold_gap_ms = 500;  // time between the hold and the warm reopen

// A failure that ends the demo with an exit code and a message for the person.
struct Failure {
  // One of the k_exit_ values; main returns it as the exit status.
  int code;
  std::string what;
};

// Written by the signal handler and polled by the loops, hence the one integer type a handler may
// portably store to.
volatile sig_atomic_t interrupted = 0;

// Only raises the flag. record and hold_and_pause look at it after waits of at most k_poll_ms, and
// the demo then still quits the child and writes what it has. wait_for does not look, so a Ctrl-C
// during a wait for a reply takes effect once that wait is over.
void on_interrupt(int) {
  interrupted = 1;
  signal(SIGINT, SIG_DFL);  // a second Ctrl-C ends the demo at once
}

// bin stays empty until parse_args fills in either the --bin value or the default.
struct Options {
  std::string bin;
  double seconds = 4;
  std::string out = "pemble-demo.wav";
};

// The directory this program was started from, or "." when the system does not tell. A program
// directly in the root gives an empty string, which still makes a correct path once "/pemble-mic"
// is added.
std::string own_dir() {
  char path[PATH_MAX + 1] = {};
#ifdef __APPLE__
  uint32_t size = sizeof path;
  // Non-zero means the path does not fit the buffer.
  if (_NSGetExecutablePath(path, &size) != 0) return ".";
#else
  // readlink adds no terminating zero; the extra byte in path leaves room for the one set below.
  ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
  if (n <= 0) return ".";
  path[n] = '\0';
#endif
  std::string s = path;
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? "." : s.substr(0, slash);
}

// stat follows symbolic links, so a link to a regular file counts, while a directory does not,
// even though it may pass an execute check.
bool is_file(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The second path is returned unchecked; Demo::start reports it if nothing is there.
std::string default_bin() {
  std::string dir = own_dir();
  std::string beside = dir + "/pemble-mic";
  if (is_file(beside)) return beside;
  return dir + "/../src/pemble-mic";
}

// False (with the message printed) when the arguments are not usable; *help set for --help.
bool parse_args(int argc, char** argv, Options& o, bool& help) {
  help = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Help ends the parsing at once: later arguments are not looked at, but a bad one before it
    // has already failed.
    if (a == "--help" || a == "-h") {
      help = true;
      return true;
    }
    // Names are checked before values, so an unknown last argument is reported as unknown and not
    // as lacking a value.
    if (a != "--bin" && a != "--seconds" && a != "--out") {
      fprintf(stderr, "pemble-demo: unknown argument '%s'\n%s", argv[i], k_usage);
      return false;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "pemble-demo: %s needs a value\n%s", a.c_str(), k_usage);
      return false;
    }
    // Takes the next argument whatever it looks like, so a file name may begin with dashes.
    const char* v = argv[++i];
    if (a == "--bin") {
      o.bin = v;
    } else if (a == "--out") {
      o.out = v;
    } else {
      char* end = nullptr;
      double s = strtod(v, &end);
      // Refuses an empty value, trailing text such as "4s", and anything out of range. The range
      // test is written as a negation so that NaN, which fails every comparison, is refused too.
      if (end == v || *end != '\0' || !(s > 0 && s <= 3600)) {
        fprintf(stderr, "pemble-demo: --seconds wants a number of seconds above 0 and at most 3600, not '%s'\n", v);
        return false;
      }
      o.seconds = s;
    }
  }
  if (o.out.empty()) {
    fprintf(stderr, "pemble-demo: --out needs a file name\n");
    return false;
  }
  if (o.bin.empty()) o.bin = default_bin();
  // Show the plain path when there is one.
  if (char* real = realpath(o.bin.c_str(), nullptr)) {
    o.bin = real;
    free(real);
  }
  return true;
}

// Matches the threshold in dbfs: 20 * log10(1e-6) is -120, so the scale has no jump there and
// log10 never sees zero.
constexpr double k_silence_db = -120;

double dbfs(double level) { return level > 1e-6 ? 20 * std::log10(level) : k_silence_db; }

// Six columns: "-23.4" or " -inf" for digital silence.
std::string db_text(double db) {
  char buf[32];
  if (db <= k_silence_db) snprintf(buf, sizeof buf, "%6s", "-inf");
  else snprintf(buf, sizeof buf, "%6.1f", db);
  return buf;
}

// v with `decimals` digits after the point; negative: the shortest form (%g).
std::string fmt(double v, int decimals = -1) {
  char buf[64];
  if (decimals < 0) snprintf(buf, sizeof buf, "%g", v);
  else snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// A missing or non-numeric field becomes "?", so an incomplete event can still be printed.
std::string num(const json& e, const char* key, int decimals = -1) {
  auto it = e.find(key);
  if (it == e.end() || !it->is_number()) return "?";
  return fmt(it->get<double>(), decimals);
}

std::string str(const json& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : "?";
}

// One line of plain words for an event; the raw JSON for one this tool does not know.
std::string describe_event(const json& e, const std::string& raw) {
  std::string ev = str(e, "ev");
  if (ev == "hello")
    return str(e, "backend") + ", miniaudio " + str(e, "miniaudio") + " (pemble-mic " + str(e, "version") + ", " +
           num(e, "rate") + " Hz)";
  if (ev == "devices") {
    // Without a proper list the raw text is shown. Entries that are not objects are counted but
    // not searched for the default, and if several claim to be the default the last one is named.
    auto it = e.find("list");
    if (it == e.end() || !it->is_array()) return raw;
    std::string def = "none";
    for (const json& d : *it)
      if (d.is_object() && d.value("default", false)) def = str(d, "name");
    return std::to_string(it->size()) + " capture device(s), default: " + def;
  }
  if (ev == "opened")
    return "gen " + num(e, "gen") + ": " + str(e, "name") + " (" + str(e, "how") + ", " + str(e, "backend") + ", " +
           num(e, "rate") + " Hz x" + num(e, "channels") + " from the device's " + num(e, "deviceRate") + " Hz x" +
           num(e, "deviceChannels") + ") in " + num(e, "ms", 1) + " ms";
  if (ev == "first-audio") return "gen " + num(e, "gen") + ": first audio " + num(e, "ms", 1) + " ms after the open";
  if (ev == "held") return std::string(e.value("open", false) ? "device kept open" : "nothing open") + ", " +
                           num(e, "ms", 0) + " ms";
  if (ev == "closed") return str(e, "why");
  if (ev == "synced") return "gen " + num(e, "gen");
  if (ev == "error")
    return "stage " + str(e, "stage") + ", gen " + num(e, "gen") + ": " + str(e, "msg") + " (code " + num(e, "code") +
           ")";
  if (ev == "overflow") return "the host fell behind; some audio was dropped";
  if (ev == "stopped") return "the device stopped on its own";
  if (ev == "device-changed") return "the system rerouted the device";
  return raw;
}

// Runs one session with the child. Frames read by next or by the loop in quit pass through take,
// so audio and timings are kept whichever step is reading at that moment. Steps report trouble by
// throwing Failure, which only main catches. audio_, first_ms_ and how_ are keyed by generation: 1
// is the cold open, 2 the reopen.
class Demo {
 public:
  explicit Demo(Options o) : opt_(std::move(o)), tty_(isatty(STDOUT_FILENO) == 1) {}

  int run();

 private:
  void start();
  void greet();
  json open_default(int32_t gen);
  void record(int32_t gen, double seconds);
  void hold_and_pause();
  void quit();
  void write_and_summarise(bool warm_done);

  // Reads one frame, waiting at most timeout_ms; false on timeout. End of stream
  // or a protocol fault ends the demo.
  bool next(host::Frame& f, int timeout_ms);
  // Takes every frame: audio into its generation, events printed and noted.
  void take(const host::Frame& f);
  // Reads frames until an event that pred accepts; it is returned. A timeout ends the demo.
  template <class Pred>
  json wait_for(Pred pred, const std::string& what, int timeout_ms = k_reply_ms);
  void send(const std::string& line);
  [[noreturn]] void child_failed(const std::string& what);

  void say(const std::string& line);
  void meter(int32_t gen);
  void clear_meter();

  Options opt_;
  bool tty_;
  host::Proc p_;
  // Samples in order of arrival. record measures its progress by the size of its generation's
  // vector.
  std::map<int32_t, std::vector<float>> audio_;
  std::map<int32_t, double> first_ms_;
  // The "how" of each opened event; the summary compares it with "warm".
  std::map<int32_t, std::string> how_;
  int32_t metering_ = 0;  // the generation the meter shows; 0: none
  size_t meter_from_ = 0;  // first sample of the block not yet shown
  int blocks_shown_ = 0;
  // True while the cursor stands at the end of an unfinished meter line, which has to be erased
  // before anything else is printed.
  bool meter_on_screen_ = false;
  // Set by a stopped event and not cleared again; record ends the demo when it sees it.
  bool lost_ = false;
};

// Events and notices go through here so that they replace the meter line instead of running on
// from it. The flush makes them appear at once even in a pipe.
void Demo::say(const std::string& line) {
  clear_meter();
  printf("%s\n", line.c_str());
  fflush(stdout);
}

void Demo::clear_meter() {
  if (meter_on_screen_) {
    // Back to the first column, then erase to the end of the line. The flag is set on a terminal
    // only, so no escape codes reach a pipe or file.
    fputs("\r\033[K", stdout);
    meter_on_screen_ = false;
  }
}

// One meter update per 100 ms of audio: a bar over -60..0 dBFS. On a terminal
// the line is redrawn in place; into a pipe or a file one line a second.
void Demo::meter(int32_t gen) {
  // Late audio of another generation is stored by take but must not move this meter.
  if (gen != metering_) return;
  const std::vector<float>& a = audio_[gen];
  constexpr size_t block = host::k_rate / 10;
  // One frame may complete several blocks or none, and the rest waits for the next call.
  // meter_from_ starts at a size already reached and moves by whole blocks, so the unsigned
  // subtraction cannot wrap.
  while (a.size() - meter_from_ >= block) {
    double level = dbfs(host::rms(std::span<const float>(a.data() + meter_from_, block)));
    meter_from_ += block;
    ++blocks_shown_;
    // Skipped blocks still count, so one line in ten is printed, each showing the level of its own
    // 100 ms only.
    if (!tty_ && blocks_shown_ % 10 != 0) continue;
    constexpr int width = 40;
    // -30 dBFS gives (-30 + 60) / 60 * 40 = 20 marks. The clamp puts digital silence at 0 and
    // levels above full scale at 40.
    int fill = static_cast<int>(std::lround((std::clamp(level, -60.0, 0.0) + 60) / 60 * width));
    std::string bar(static_cast<size_t>(fill), '#');
    // The padding keeps the bar at one width, so the columns after it stay in place from one
    // redraw to the next.
    bar.resize(width, '.');
    char text[160];
    snprintf(text, sizeof text, "  level  [%s] %s dBFS  %5.1f s", bar.c_str(), db_text(level).c_str(),
             static_cast<double>(meter_from_) / host::k_rate);
    if (tty_) {
      printf("\r%s", text);
      meter_on_screen_ = true;
    } else {
      printf("%s\n", text);
    }
    fflush(stdout);
  }
}

// Gathers what can be learned about the child, its exit status and its stderr, into one message
// and throws. It never returns, and callers rely on that.
void Demo::child_failed(const std::string& what) {
  clear_meter();
  std::string text = what;
  // Waits up to a second, since the output may end shortly before the process does. Without a
  // status the message simply leaves it out.
  std::optional<int> code = host::wait_exit(p_, 1000);
  // Codes above 128 are read as 128 plus the signal number: 139 is signal 11.
  if (code && *code > 128)
    text += "; pemble-mic was killed by signal " + std::to_string(*code - 128) + " (" + strsignal(*code - 128) + ")";
  else if (code)
    text += "; pemble-mic exit code " + std::to_string(*code);
  std::string err = host::drain_stderr(p_);
  while (!err.empty() && err.back() == '\n') err.pop_back();
  if (!err.empty()) text += "; its stderr: " + err;
  throw Failure{k_exit_child, text};
}

bool Demo::next(host::Frame& f, int timeout_ms) {
  std::string fault;
  switch (host::read_frame(p_, f, timeout_ms, &fault)) {
    case host::Read::frame:
      // The frame is already stored or printed when next returns true, so a caller must not pass
      // it to take again.
      take(f);
      return true;
    case host::Read::timeout:
      return false;
    case host::Read::eof:
      // No break is needed after this case or the next, because child_failed does not return.
      child_failed("pemble-mic closed its output unexpectedly");
    case host::Read::fault:
      child_failed("protocol fault in pemble-mic's output: " + fault);
  }
  return false;
}

void Demo::take(const host::Frame& f) {
  if (f.is_audio()) {
    std::vector<float>& a = audio_[f.gen];
    a.insert(a.end(), f.samples.begin(), f.samples.end());
    meter(f.gen);
    return;
  }
  // Whatever is not audio is read as a JSON event. Notes are made before the event is printed, so
  // a caller that gets the frame back finds them up to date.
  json e = host::event(f);
  std::string ev = e.value("ev", "");
  if (ev == "first-audio") first_ms_[e.value("gen", 0)] = e.value("ms", -1.0);
  if (ev == "opened") how_[e.value("gen", 0)] = e.value("how", "");
  if (ev == "stopped") lost_ = true;
  say("  event  " + ev + "  " + describe_event(e, f.text));
}

template <class Pred>
json Demo::wait_for(Pred pred, const std::string& what, int timeout_ms) {
  // The deadline is fixed once, so a steady flow of audio or other events cannot put it off.
  // Frames that arrive meanwhile are kept, as next has handed them to take.
  auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) child_failed("no " + what + " from pemble-mic within " + std::to_string(timeout_ms / 1000) + " s");
    host::Frame f;
    // Waits in slices of at most k_poll_ms; a slice that times out leads back to the deadline
    // check.
    if (!next(f, static_cast<int>(std::min<long long>(left, k_poll_ms)))) continue;
    if (!f.is_status()) continue;
    json e = host::event(f);
    if (pred(e)) return e;
  }
}

void Demo::send(const std::string& line) {
  if (!host::send_line(p_, line, k_reply_ms)) child_failed("could not send " + line + " (" + p_.last_error() + ")");
}

void Demo::start() {
  // Checked before spawning so that the message can tell a missing file from one that is not
  // executable. spawn can still fail for other reasons and then brings its own error text.
  if (!is_file(opt_.bin) || access(opt_.bin.c_str(), X_OK) != 0) {
    throw Failure{k_exit_no_binary, "cannot run " + opt_.bin + ": " +
                                        (is_file(opt_.bin) ? "not executable" : "no such file") +
                                        "; build it first (cmake --preset default && cmake --build --preset default "
                                        "--target pemble-mic) or name it with --bin"};
  }
  if (!host::spawn(p_, opt_.bin, {})) {
    throw Failure{k_exit_no_binary, "cannot run " + opt_.bin + ": " + p_.last_error() +
                                        "; build it first or name another with --bin"};
  }
  say("pemble-demo: started " + opt_.bin);
}

void Demo::greet() {
  // Accepts any event, because the very first one decides: hello goes on, a context error means
  // there is no audio server, and anything else breaks the protocol.
  json first = wait_for([](const json&) { return true; }, "first event");
  std::string ev = first.value("ev", "");
  if (ev == "error" && first.value("stage", "") == "context")
    throw Failure{k_exit_no_audio, "no audio backend: pemble-mic could not reach an audio server (" +
                                       first.value("msg", std::string("?")) + "); is PulseAudio running?"};
  if (ev != "hello") child_failed("the first event is " + ev + ", not hello");
  send(R"({"cmd":"list"})");
  // Either the list or an error from that stage ends the wait. The result is dropped since take
  // has printed it, and a failed listing does not stop the demo.
  wait_for([](const json& e) { return e.value("ev", "") == "devices" || e.value("stage", "") == "list"; },
           "device list");
}

json Demo::open_default(int32_t gen) {
  send(R"({"cmd":"open","gen":)" + std::to_string(gen) + "}");
  json e = wait_for(
      [gen](const json& x) {
        std::string ev = x.value("ev", "");
        // The generation has to match, so an event left over from an earlier open is not taken for
        // this answer.
        return (ev == "opened" || ev == "error") && x.value("gen", 0) == gen;
      },
      "answer to the open");
  if (e.value("ev", "") == "error")
    throw Failure{k_exit_no_audio,
                  "cannot open the default microphone: " + e.value("msg", std::string("?")) + " (code " +
                      std::to_string(e.value("code", 0)) + ")"};
  return e;
}

// Records until `seconds` of this generation's audio are in, Ctrl-C, or a
// deadline well past the expected end (a microphone that delivers nothing).
void Demo::record(int32_t gen, double seconds) {
  metering_ = gen;
  // Audio may have come in while open_default was still reading. The meter starts after it, but it
  // counts towards the wanted length.
  meter_from_ = audio_[gen].size();
  blocks_shown_ = 0;
  // 0.5 s at 16 kHz is 8000 samples. The last frame is kept whole, so slightly more than this may
  // be recorded.
  auto want = static_cast<size_t>(seconds * host::k_rate);
  auto until = Clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000) + 5000);
  while (audio_[gen].size() < want && !interrupted) {
    if (lost_) {
      clear_meter();
      throw Failure{k_exit_no_audio, "the microphone stopped (removed, or stopped by the audio server)"};
    }
    if (Clock::now() >= until) break;
    host::Frame f;
    // The result is not needed: take has done the work, and after a timeout the loop just checks
    // its conditions again.
    next(f, k_poll_ms);
  }
  // From here on late frames of this generation are stored without drawing the meter.
  metering_ = 0;
  clear_meter();
  double got = static_cast<double>(audio_[gen].size()) / host::k_rate;
  // No audio at all is a failure, even after Ctrl-C. A short recording is only mentioned, and not
  // when Ctrl-C asked for it.
  if (got == 0) throw Failure{k_exit_no_audio, "the microphone delivered no audio"};
  if (!interrupted && audio_[gen].size() < want)
    say("pemble-demo: only " + fmt(got, 2) + " s of audio arrived in time");
}

void Demo::hold_and_pause() {
  send(R"({"cmd":"hold","ms":)" + std::to_string(k_hold_ms) + "}");
  json held = wait_for([](const json& e) { return e.value("ev", "") == "held"; }, "answer to the hold");
  // A device that was not kept open is no failure; the demo goes on and reports how the reopen
  // went.
  if (!held.value("open", false)) say("pemble-demo: the device was not kept open; the reopen will be cold");
  auto until = Clock::now() + std::chrono::milliseconds(k_hold_gap_ms);
  // The pause is spent reading, so events and remaining audio are taken as they come instead of
  // piling up in the child's output.
  while (Clock::now() < until && !interrupted) {
    host::Frame f;
    // The deadline can pass between the loop test and this subtraction; the lower bound of 1 keeps
    // the timeout from becoming zero or negative.
    next(f, static_cast<int>(std::clamp<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count(), 1, k_poll_ms)));
  }
}

// Comes before the WAV file is written, so a child that fails to end properly ends the demo
// without one.
void Demo::quit() {
  send(R"({"cmd":"quit"})");
  host::close_input(p_);
  auto until = Clock::now() + std::chrono::milliseconds(k_reply_ms);
  // Reads frames directly instead of through next, because the end of the stream is the wanted
  // outcome here and next would treat it as a failure. Frames sent before the end are still taken.
  for (;;) {
    host::Frame f;
    std::string fault;
    host::Read r = host::read_frame(p_, f, k_poll_ms, &fault);
    if (r == host::Read::frame) {
      take(f);
      continue;
    }
    if (r == host::Read::eof) break;
    if (r == host::Read::fault) child_failed("protocol fault in pemble-mic's output: " + fault);
    if (Clock::now() >= until) child_failed("pemble-mic did not end its output after quit");
  }
  std::optional<int> code = host::wait_exit(p_, k_reply_ms);
  if (!code) child_failed("pemble-mic did not exit after quit");
  // The code itself is not named here, as child_failed adds it to the message.
  if (*code != 0) child_failed("pemble-mic ended with a failure after quit");
}

void Demo::write_and_summarise(bool warm_done) {
  // A copy, because the second generation is appended to it while audio_[1] is still needed for
  // its own length. If the reopen was skipped, audio_[2] is created empty and adds nothing.
  std::vector<float> all = audio_[1];
  const std::vector<float>& warm = audio_[2];
  all.insert(all.end(), warm.begin(), warm.end());
  // Cleared first so that a value left by an earlier call is not reported as the cause, and saved
  // right after the failure before other calls can change it.
  errno = 0;
  if (!host::write_wav_16k(opt_.out, all)) {
    int err = errno;
    throw Failure{k_exit_wav, "cannot write " + opt_.out + (err ? std::string(": ") + strerror(err) : std::string())};
  }
  double peak = 0;
  for (float s : all) peak = std::max(peak, static_cast<double>(std::fabs(s)));
  // "none" when no first-audio event came for that generation.
  auto first = [this](int32_t gen) {
    auto it = first_ms_.find(gen);
    return it == first_ms_.end() ? std::string("none") : fmt(it->second, 1) + " ms";
  };
  printf("\nsummary\n");
  printf("  recorded     %.2f s cold (gen 1)", static_cast<double>(audio_[1].size()) / host::k_rate);
  if (warm_done)
    printf(" + %.2f s %s (gen 2)", static_cast<double>(warm.size()) / host::k_rate,
           how_[2] == "warm" ? "warm" : ("reopened " + how_[2]).c_str());
  auto level = [](double v) {
    // db_text pads to six columns for the meter; in running text the leading blanks are cut off.
    std::string t = db_text(dbfs(v));
    return t.substr(t.find_first_not_of(' '));
  };
  printf("\n  level        peak %s dBFS, RMS %s dBFS\n", level(peak).c_str(), level(host::rms(all)).c_str());
  printf("  first audio  %s after the cold open", first(1).c_str());
  if (warm_done) printf(", %s after the warm one", first(2).c_str());
  printf("\n  wav          %s (16 kHz mono float32, %.2f s)\n", opt_.out.c_str(),
         static_cast<double>(all.size()) / host::k_rate);
  fflush(stdout);
}

int Demo::run() {
  start();
  greet();
  open_default(1);
  say("pemble-demo: recording " + fmt(opt_.seconds) + " s from the default microphone (Ctrl-C stops early)");
  record(1, opt_.seconds);
  bool warm_done = false;
  // Ctrl-C skips whatever recording is left but not quit or the summary. warm_done stays false
  // unless the second recording ran, and the summary then leaves generation 2 out.
  if (!interrupted) {
    hold_and_pause();
    if (!interrupted) {
      json opened = open_default(2);
      std::string how = opened.value("how", "");
      say(how == "warm" ? "pemble-demo: reopened warm: the held device was reused"
                        : "pemble-demo: reopened, but not warm (" + how + ")");
      record(2, k_warm_seconds);
      warm_done = true;
    }
  }
  quit();
  write_and_summarise(warm_done);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  bool help = false;
  if (!parse_args(argc, argv, opt, help)) return k_exit_usage;
  if (help) {
    fputs(k_usage, stdout);
    return 0;
  }
  // Installed after the arguments are checked, so until then Ctrl-C ends the program in the
  // ordinary way. With no flags set, a blocking system call is interrupted and not restarted.
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  try {
    Demo demo(opt);
    return demo.run();
  } catch (const Failure& f) {
    // Puts out what is still buffered for stdout first, so the error comes last when both streams
    // go to the same place.
    fflush(stdout);
    fprintf(stderr, "pemble-demo: %s\n", f.what.c_str());
    return f.code;
  }
}
