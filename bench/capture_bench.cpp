// What pemble-mic costs its host, beside parec, the audio library's floor (the
// thinnest client with the program's own device set-up, pemble_floor) and the
// design's floor (the same with the program's thread hop and frames, nothing
// else: pemble_design_floor), on a
// private test audio server (PulseAudio, or PipeWire as PEMBLE_AUDIO_SERVER
// says) that this program starts and stops itself (scripts/audio-testbed):
//   - cold start to first audio, warm reopen to first audio, and the floor's
//     device start to first callback;
//   - over a streaming window with a tone playing, each tool alone on the
//     source, rounds alternating the tools: CPU time and context switches per
//     second, read from the tool's own /proc entries (voluntary and involuntary,
//     summed over its threads), peak and current resident memory (also after a
//     longer run that takes the program's sample ring past its wrap), delivered
//     samples per second;
//   - per thread, over the last round's window: CPU and context switches.
// Prints medians with min and max, the ratios pemble-mic/parec,
// pemble-mic/floor and pemble-mic/design floor, and the machine's load at start and end. Every number is
// measured, none is judged: the table is for people to read.
//
//   pemble_capture_bench [--quick] [--runs N] [--rounds N] [--seconds S] [--mem-seconds S]
//                        [--dir DIR] [--json FILE] [--mic-bin PATH] [--floor-bin PATH] [--design-bin PATH]
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host.h"
#include "proc_stats.h"

namespace {

// ---- options and results ----------------------------------------------------

struct Options {
  int runs = 10;            // cold and warm runs, each
  int rounds = 3;           // streaming rounds; each runs every tool once, alone
  double seconds = 60;      // the measured streaming window, from each tool's first audio
  double mem_seconds = 72;  // the last round runs this long for the memory reading (past the ring's wrap)
  std::string dir;          // server directory; a fresh one under /tmp if empty
  std::string json;         // where to write the results as JSON, if anywhere
  std::string mic_bin = PEMBLE_MIC_BIN;
  std::string floor_bin = PEMBLE_FLOOR_BIN;
  std::string design_bin = PEMBLE_DESIGN_FLOOR_BIN;
};

constexpr int k_wait_ms = 5000;         // for any one expected event or byte
constexpr double k_hold_ms = 2000;      // the warm window between the two opens
constexpr double k_warm_gap_ms = 500;   // about how long into that window the second open comes
constexpr double k_period_ms = 10;      // one capture callback
constexpr double k_mem_note_mib = 12;   // above this, the memory figure needs explaining
const std::string& k_mic = host::testbed_default_mic().id;  // the server's default source

enum Tool { k_tool_mic, k_tool_parec, k_tool_floor, k_tool_design, k_tools };
constexpr const char* k_tool_names[k_tools] = {"pemble-mic", "parec", "floor", "design floor"};

// Whether a tool writes the program's frames (else a raw stream of samples).
bool framed(Tool tool) { return tool == k_tool_mic || tool == k_tool_design; }

struct Series {
  std::vector<double> v;
  int failed = 0;
};
using Trio = std::array<Series, k_tools>;

struct Results {
  // Start-up.
  Trio cold_open_audio;   // pemble-mic: open sent -> first audio frame; the others: spawn -> first byte
  Trio cold_spawn_audio;  // spawn -> first audio, every tool
  Trio spawn_hello;       // pemble-mic only
  Trio device_up;         // device init + start: pemble-mic's "opened" ms, the floor's own figure
  Trio open_callback;     // device init -> first callback: pemble-mic's "first-audio" ms, the floor's
  Trio start_callback;    // device start -> first callback: the floor only
  Trio warm_open_audio;   // pemble-mic: warm reopen -> first audio frame; floor: device start -> first callback
  Trio warm_opened, warm_first_audio;
  // Streaming.
  Trio cpu, user, sys, vcsw, ivcsw, hwm_window, hwm_long, rss_long, rate, gap;
  std::array<std::vector<proc::ThreadSample>, k_tools> threads;  // the last round's window, per thread
  std::array<double, k_tools> threads_window_s{};
  std::vector<proc::Growth> mic_growth;  // pemble-mic's mappings that grew most over the long run
  std::string load_start, load_end;
};

volatile sig_atomic_t g_stop = 0;  // set by SIGINT/SIGTERM/SIGHUP: finish the current step and clean up

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- the test server --------------------------------------------------------

host::TestServer g_server(PEMBLE_TESTBED);
Options g_opt;

bool server_start(const std::string& dir) {
  fprintf(stderr, "capture_bench: starting the test audio server%s%s\n", dir.empty() ? "" : " in ", dir.c_str());
  if (g_server.start(dir)) return true;
  fprintf(stderr, "capture_bench: %s\n", g_server.error().c_str());
  return false;
}

void server_stop() {
  g_server.stop();
  if (!g_server.error().empty()) fprintf(stderr, "capture_bench: %s\n", g_server.error().c_str());
}

// ---- the four clients -------------------------------------------------------

bool spawn_tool(Tool tool, host::Proc& p) {
  bool ok = false;
  switch (tool) {
    case k_tool_mic: ok = host::spawn(p, g_opt.mic_bin, {}, g_server.env()); break;
    case k_tool_parec:
      ok = host::spawn(p, "parec",
                       {"--raw", "--format=float32le", "--rate=16000", "--channels=1", "--latency-msec=10", "-d", k_mic},
                       g_server.env());
      break;
    case k_tool_floor: ok = host::spawn(p, g_opt.floor_bin, {}, g_server.env()); break;
    case k_tool_design: ok = host::spawn(p, g_opt.design_bin, {}, g_server.env()); break;
    default: break;
  }
  if (!ok) fprintf(stderr, "capture_bench: cannot start %s: %s\n", k_tool_names[tool], p.last_error().c_str());
  return ok;
}

void complain(host::Proc& p, const char* what) {
  fprintf(stderr, "capture_bench: %s: %s %s\n  stderr: %s\n", what, p.last_error().c_str(), p.fault().c_str(),
          host::drain_stderr(p).c_str());
}

// Reads frames until the first audio frame of generation gen and its "opened"
// have both come: the program lets a device's audio flow before it queues
// "opened", so either may come first. audio_at: when that audio frame was read.
// The "opened" and "first-audio" events give their "ms". False on an error
// event, timeout, end of stream or fault.
bool wait_audio(host::Proc& p, int32_t gen, double& audio_at, double& opened_ms, double& first_audio_ms,
                std::string* how = nullptr) {
  double deadline = now_ms() + k_wait_ms;
  host::Frame f;
  bool opened = false;
  audio_at = -1;
  for (;;) {
    int left = static_cast<int>(std::max(0.0, deadline - now_ms()));
    host::Read r = host::read_frame(p, f, left);
    if (r != host::Read::frame) {
      p.set_last_error(std::string(audio_at < 0 ? "no audio: " : "no \"opened\": ") + host::to_string(r) + " " +
                       p.last_error());
      return false;
    }
    if (f.is_audio()) {
      if (f.gen == gen && audio_at < 0) audio_at = now_ms();
      if (audio_at >= 0 && opened) return true;
      continue;
    }
    nlohmann::json ev = host::event(f);
    std::string name = ev.value("ev", "");
    if (name == "error") {
      p.set_last_error("error event: " + f.text);
      return false;
    }
    if (name == "opened" && ev.value("gen", 0) == gen) {
      opened_ms = ev.value("ms", -1.0);
      if (how) *how = ev.value("how", "");
      opened = true;
      if (audio_at >= 0) return true;
    }
    if (name == "first-audio" && ev.value("gen", 0) == gen) first_audio_ms = ev.value("ms", -1.0);
  }
}

// Waits for the first byte on a raw stream (parec, the floor). False on timeout or end.
bool wait_first_byte(host::Proc& p) {
  double deadline = now_ms() + k_wait_ms;
  while (now_ms() < deadline && !g_stop) {
    pollfd pfd{p.stdout_fd(), POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(std::max(1.0, deadline - now_ms()))) <= 0) continue;
    std::string bytes;
    if (p.read_raw(bytes) > 0) return true;
    if (p.stdout_ended()) break;
  }
  p.set_last_error("no byte on stdout");
  return false;
}

// Asks pemble-mic to quit and lets it go (killing it if it lingers).
void end_mic(host::Proc& p) {
  host::send_line(p, R"({"cmd":"quit"})", 1000);
  host::finish(p, 2000);
}

void end_raw(host::Proc& p) {
  host::send_signal(p, SIGINT);
  host::finish(p, 2000);
}

// The floor's start-up figures, from the line it writes on standard error at exit.
struct FloorTimes {
  double init_ms = -1, start_ms = -1, first_callback_ms = -1;
};

bool floor_times(const std::string& err, FloorTimes& t) {
  size_t at = err.find("init_ms=");
  return at != std::string::npos &&
         sscanf(err.c_str() + at, "init_ms=%lf start_ms=%lf first_callback_ms=%lf", &t.init_ms, &t.start_ms,
                &t.first_callback_ms) == 3 &&
         t.first_callback_ms >= 0;
}

// ---- cold start -------------------------------------------------------------

void mic_cold(Results& res) {
  host::Proc p;
  double t_spawn = now_ms();
  if (!spawn_tool(k_tool_mic, p)) return void(++res.cold_open_audio[k_tool_mic].failed);
  nlohmann::json hello;
  if (!host::wait_event(p, "hello", hello, k_wait_ms)) {
    complain(p, "pemble-mic sent no hello");
    return void(++res.cold_open_audio[k_tool_mic].failed);
  }
  double t_open = now_ms();
  double opened = -1, first = -1;
  double t_audio = -1;
  if (!host::send_line(p, R"({"cmd":"open","gen":1})") || !wait_audio(p, 1, t_audio, opened, first)) {
    complain(p, "cold open");
    return void(++res.cold_open_audio[k_tool_mic].failed);
  }
  res.spawn_hello[k_tool_mic].v.push_back(t_open - t_spawn);
  res.cold_open_audio[k_tool_mic].v.push_back(t_audio - t_open);
  res.cold_spawn_audio[k_tool_mic].v.push_back(t_audio - t_spawn);
  res.open_callback[k_tool_mic].v.push_back(first);
  res.device_up[k_tool_mic].v.push_back(opened);
  end_mic(p);
}

// Spawn to the first byte of audio on the tool's standard output; the floor
// also reports its device's own start-up.
void raw_cold(Tool tool, Results& res) {
  host::Proc p;
  double t_spawn = now_ms();
  if (!spawn_tool(tool, p)) return void(++res.cold_spawn_audio[tool].failed);
  bool got = wait_first_byte(p);
  double t_byte = now_ms();
  end_raw(p);
  if (!got) {
    complain(p, k_tool_names[tool]);
    ++res.cold_spawn_audio[tool].failed;
    ++res.cold_open_audio[tool].failed;
    return;
  }
  res.cold_spawn_audio[tool].v.push_back(t_byte - t_spawn);
  res.cold_open_audio[tool].v.push_back(t_byte - t_spawn);
  if (tool != k_tool_floor) return;
  FloorTimes ft;
  if (!floor_times(p.err_text(), ft)) {
    fprintf(stderr, "capture_bench: the floor gave no start-up times: %s\n", p.err_text().c_str());
    ++res.start_callback[tool].failed;
    return;
  }
  res.device_up[tool].v.push_back(ft.init_ms + ft.start_ms);
  res.open_callback[tool].v.push_back(ft.init_ms + ft.first_callback_ms);
  res.start_callback[tool].v.push_back(ft.first_callback_ms);
  res.warm_open_audio[tool].v.push_back(ft.first_callback_ms);
}

// ---- warm reopen ------------------------------------------------------------

// Reads and drops whatever arrives for ms milliseconds.
void discard_for(host::Proc& p, double ms) {
  double until = now_ms() + ms;
  host::Frame f;
  for (double left = ms; left > 0; left = until - now_ms()) {
    if (host::read_frame(p, f, static_cast<int>(left)) != host::Read::frame) break;
  }
}

// The hold is answered just after a callback's audio, so a fixed gap would
// reopen at the same phase of the 10 ms period every time: run i of n comes
// (i + 0.5) / n of a period later than the last, spreading the phases evenly.
void mic_warm(Results& res, int i, int n) {
  Series& out = res.warm_open_audio[k_tool_mic];
  host::Proc p;
  nlohmann::json ev;
  double opened = -1, first = -1, t_audio = -1;
  std::string how;
  if (!spawn_tool(k_tool_mic, p)) return void(++out.failed);
  if (!host::wait_event(p, "hello", ev, k_wait_ms) || !host::send_line(p, R"({"cmd":"open","gen":1})") ||
      !wait_audio(p, 1, t_audio, opened, first) ||
      !host::send_line(p, R"({"cmd":"hold","ms":)" + std::to_string(static_cast<int>(k_hold_ms)) + "}") ||
      !host::wait_event(p, "held", ev, k_wait_ms)) {
    complain(p, "warm: first open and hold");
    return void(++out.failed);
  }
  discard_for(p, k_warm_gap_ms + k_period_ms * (i + 0.5) / n);
  double t_open = now_ms();
  if (!host::send_line(p, R"({"cmd":"open","gen":2})") || !wait_audio(p, 2, t_audio, opened, first, &how)) {
    complain(p, "warm reopen");
    return void(++out.failed);
  }
  if (how != "warm") {
    fprintf(stderr, "capture_bench: the second open was not warm (how \"%s\")\n", how.c_str());
    ++out.failed;
  } else {
    out.v.push_back(t_audio - t_open);
    res.warm_first_audio[k_tool_mic].v.push_back(first);
    res.warm_opened[k_tool_mic].v.push_back(opened);
  }
  end_mic(p);
}

// ---- streaming: CPU, context switches, memory, delivered rate ----------------

// What one client delivered over a streaming run.
struct Flow {
  double first_at = -1;      // arrival of its first audio
  double last_at = -1;       // arrival of its last audio
  uint64_t samples = 0;      // all samples (raw streams: whole bytes / 4)
  uint64_t first_chunk = 0;  // samples that arrived with the first audio
  uint64_t bytes = 0;        // a raw stream's byte count
  double max_gap = 0;        // longest wait between two arrivals, ms

  void add(uint64_t n) {
    if (n == 0) return;
    double t = now_ms();
    if (first_at < 0) {
      first_at = t;
      first_chunk = n;
    } else {
      max_gap = std::max(max_gap, t - last_at);
    }
    last_at = t;
    samples += n;
  }
  // Samples per second between the first and the last arrival.
  double rate() const {
    if (last_at <= first_at) return NAN;
    return static_cast<double>(samples - first_chunk) * 1000.0 / (last_at - first_at);
  }
};

// Takes in every frame pemble-mic has written by now. False on a broken stream.
bool pump_mic(host::Proc& p, Flow& flow) {
  host::Frame f;
  for (;;) {
    host::Read r = host::read_frame(p, f, 0);
    if (r == host::Read::timeout || r == host::Read::eof) return true;
    if (r == host::Read::fault) return false;
    if (f.is_audio()) {
      flow.add(f.samples.size());
    } else {
      std::string ev = host::event(f).value("ev", "");
      if (ev == "overflow" || ev == "stopped" || ev == "error")
        fprintf(stderr, "capture_bench: pemble-mic reported %s\n", f.text.c_str());
    }
  }
}

// Takes in every byte a raw stream has written by now.
void pump_raw(host::Proc& p, Flow& flow) {
  std::string bytes;
  size_t n = p.read_raw(bytes);
  uint64_t before = flow.bytes / 4;
  flow.bytes += n;
  flow.add(flow.bytes / 4 - before);
}

// Reads the tool's output as a host would until `until` (or its end). False on a broken stream.
bool pump_until(Tool tool, host::Proc& p, Flow& flow, double until) {
  for (;;) {
    double t = now_ms();
    if (p.stdout_ended() || t >= until || g_stop) return true;
    pollfd pfd{p.stdout_fd(), POLLIN, 0};
    poll(&pfd, 1, static_cast<int>(std::clamp(until - t, 1.0, 100.0)));
    if (framed(tool)) {
      if (!pump_mic(p, flow)) return false;
    } else {
      pump_raw(p, flow);
    }
  }
}

// Reads until the first audio arrives. False if it does not within the wait.
bool pump_first_audio(Tool tool, host::Proc& p, Flow& flow) {
  double deadline = now_ms() + k_wait_ms;
  while (flow.first_at < 0 && !p.stdout_ended() && now_ms() < deadline && !g_stop) {
    if (!pump_until(tool, p, flow, std::min(deadline, now_ms() + 5))) return false;
  }
  return flow.first_at >= 0;
}

// One tool alone on the source, with a tone playing: the window starts at its
// first audio, so start-up costs stay out of it. A long run goes on after the
// window for the memory reading.
void streaming_run(Tool tool, Results& res, bool long_run) {
  const Options& o = g_opt;
  double total_s = long_run ? std::max(o.seconds, o.mem_seconds) : o.seconds;
  host::Proc player;
  if (!g_server.start_tone(player, k_mic, 440, total_s + 5, 0.5))
    fprintf(stderr, "capture_bench: cannot start a tone: %s\n", player.last_error().c_str());
  host::Player tone(std::move(player));
  usleep(300 * 1000);  // the player connects and the tone reaches the microphone

  host::Proc p;
  Flow flow;
  bool ok = spawn_tool(tool, p);
  if (ok && tool == k_tool_mic) {
    nlohmann::json ev;
    ok = host::wait_event(p, "hello", ev, k_wait_ms) && host::send_line(p, R"({"cmd":"open","gen":1})");
    if (!ok) complain(p, "streaming: pemble-mic did not start");
  }
  proc::Sample s0, s1;
  std::vector<proc::Mapping> maps0;
  ok = ok && pump_first_audio(tool, p, flow) && proc::sample(p.pid(), s0);
  if (ok && long_run && tool == k_tool_mic) maps0 = proc::mappings(p.pid());
  ok = ok && pump_until(tool, p, flow, flow.first_at + o.seconds * 1000) && !g_stop && proc::sample(p.pid(), s1);
  proc::Memory at_window = ok ? proc::memory(p.pid()) : proc::Memory{};
  proc::Memory at_end;
  if (ok && long_run) {
    ok = pump_until(tool, p, flow, flow.first_at + total_s * 1000) && !g_stop;
    if (ok) at_end = proc::memory(p.pid());
    if (ok && tool == k_tool_mic) res.mic_growth = proc::growth(maps0, proc::mappings(p.pid()), 6);
  }
  if (!ok && !g_stop) complain(p, (std::string("streaming: ") + k_tool_names[tool]).c_str());

  // Stop it as its host would: end of input for pemble-mic, SIGINT for the others.
  if (tool == k_tool_mic) host::close_input(p);
  else host::send_signal(p, SIGINT);
  pump_until(tool, p, flow, now_ms() + k_wait_ms);
  host::finish(p, 2000);
  tone.stop();

  if (!ok) {
    ++res.cpu[tool].failed;
    return;
  }
  double window_s = (s1.at_ms - s0.at_ms) / 1000.0;
  proc::Switches sw = proc::switches_between(s0, s1);
  res.user[tool].v.push_back(s1.user_ms - s0.user_ms);
  res.sys[tool].v.push_back(s1.sys_ms - s0.sys_ms);
  res.cpu[tool].v.push_back(s1.user_ms + s1.sys_ms - s0.user_ms - s0.sys_ms);
  res.vcsw[tool].v.push_back(sw.voluntary / window_s);
  res.ivcsw[tool].v.push_back(sw.involuntary / window_s);
  res.hwm_window[tool].v.push_back(at_window.hwm_kib / 1024);
  if (long_run) {
    res.hwm_long[tool].v.push_back(at_end.hwm_kib / 1024);
    res.rss_long[tool].v.push_back(at_end.rss_kib / 1024);
  }
  res.rate[tool].v.push_back(flow.rate());
  res.gap[tool].v.push_back(flow.max_gap);
  res.threads[tool] = proc::thread_deltas(s0, s1);
  res.threads_window_s[tool] = window_s;
}

// ---- report -----------------------------------------------------------------

struct Row {
  std::string metric;
  std::array<const Series*, k_tools> cells;  // null: does not apply
  std::string note;
  int decimals;
};

std::string cell(const Series* s, int decimals) {
  if (!s) return "n/a";
  if (s->v.empty()) return s->failed ? "failed" : "-";
  char buf[96];
  auto [lo, hi] = std::minmax_element(s->v.begin(), s->v.end());
  if (s->v.size() == 1)
    snprintf(buf, sizeof buf, "%.*f", decimals, s->v[0]);
  else
    snprintf(buf, sizeof buf, "%.*f [%.*f-%.*f]", decimals, median(s->v), decimals, *lo, decimals, *hi);
  std::string out = buf;
  if (s->failed) out += " (" + std::to_string(s->failed) + " failed)";
  return out;
}

std::string ratio(const Series* a, const Series* b) {
  if (!a || !b || a->v.empty() || b->v.empty()) return "";
  double den = median(b->v);
  if (!(den > 0)) return "";
  char buf[32];
  snprintf(buf, sizeof buf, "%.2fx", median(a->v) / den);
  return buf;
}

std::string secs(double s) {
  char buf[32];
  snprintf(buf, sizeof buf, "%g s", s);
  return buf;
}

std::vector<Row> rows(const Results& r, const Options& o) {
  std::string window = secs(o.seconds);
  std::string longer = secs(std::max(o.seconds, o.mem_seconds));
  std::string warm_note = "hold " + std::to_string(static_cast<int>(k_hold_ms)) + ", reopen " +
                          std::to_string(static_cast<int>(k_warm_gap_ms)) +
                          "+ ms later; floor: device start -> 1st callback";
  auto all = [](const Trio& t) { return std::array<const Series*, k_tools>{&t[0], &t[1], &t[2], &t[3]}; };
  auto mic_only = [](const Trio& t) { return std::array<const Series*, k_tools>{&t[0], nullptr, nullptr, nullptr}; };
  auto mic_floor = [](const Trio& t) { return std::array<const Series*, k_tools>{&t[0], nullptr, &t[2], nullptr}; };
  std::vector<Row> table = {
      {"cold: open sent -> first audio frame (ms)", all(r.cold_open_audio),
       "parec, floors: spawn -> first byte (no separate open)", 1},
      {"cold: spawn -> first audio (ms)", all(r.cold_spawn_audio), "whole process start, like for like", 1},
      {"cold: spawn -> hello (ms)", mic_only(r.spawn_hello), "process start + audio context", 1},
      {"cold: device init+start (ms)", mic_floor(r.device_up), "pemble-mic: \"opened\" ms; floor: its own", 1},
      {"cold: device init -> 1st callback (ms)", mic_floor(r.open_callback),
       "pemble-mic: \"first-audio\" ms; floor: its own", 1},
      {"cold: device start -> 1st callback (ms)", {nullptr, nullptr, &r.start_callback[k_tool_floor], nullptr},
       "floor only", 1},
      {"warm: open sent -> first audio frame (ms)", mic_floor(r.warm_open_audio), warm_note, 1},
      {"warm: \"opened\" ms (device reused)", mic_only(r.warm_opened), "reported by pemble-mic", 1},
      {"warm: \"first-audio\" ms", mic_only(r.warm_first_audio), "reported by pemble-mic", 1},
      {"CPU user+sys over " + window + " (ms)", all(r.cpu), "/proc/PID/stat; each alone, tone playing", 0},
      {"  of which user (ms)", all(r.user), "", 0},
      {"  of which sys (ms)", all(r.sys), "", 0},
      {"voluntary context switches /s", all(r.vcsw), "summed over the threads", 0},
      {"involuntary context switches /s", all(r.ivcsw), "summed over the threads", 0},
      {"peak RSS VmHWM after " + window + " (MiB)", all(r.hwm_window), "/proc/PID/status", 2},
      {"delivered samples per second", all(r.rate), "sanity: ~16000 for all", 1},
      {"longest gap between deliveries (ms)", all(r.gap), "as the host saw it; sanity", 1},
  };
  if (o.mem_seconds > o.seconds) {
    auto at = std::find_if(table.begin(), table.end(), [](const Row& row) { return row.metric.starts_with("delivered"); });
    table.insert(at, {{"peak RSS VmHWM after " + longer + " (MiB)", all(r.hwm_long),
                       "last round; the program's ring wraps at ~65 s", 2},
                      {"RSS VmRSS after " + longer + " (MiB)", all(r.rss_long), "last round, just before the stop", 2}});
  }
  return table;
}

constexpr int k_metric_w = 42, k_cell_w = 24, k_ratio_w = 10;

void print_line(const std::string& metric, const std::array<std::string, k_tools>& c,
                const std::array<std::string, 3>& r, const std::string& note) {
  printf("%-*s | %-*s | %-*s | %-*s | %-*s | %-*s | %-*s | %-*s | %s\n", k_metric_w, metric.c_str(), k_cell_w,
         c[0].c_str(), k_cell_w, c[1].c_str(), k_cell_w, c[2].c_str(), k_cell_w, c[3].c_str(), k_ratio_w,
         r[0].c_str(), k_ratio_w, r[1].c_str(), k_ratio_w, r[2].c_str(), note.c_str());
}

void print_threads(const Results& r) {
  printf("\nper thread over the last round's window (switches per second)\n\n");
  printf("%-13s %8s  %-16s %-9s %9s %10s %10s\n", "tool", "tid", "name", "sched", "cpu ms", "vol/s", "invol/s");
  for (int t = 0; t < k_tools; ++t) {
    double s = r.threads_window_s[t];
    if (!(s > 0)) continue;
    for (const proc::ThreadSample& th : r.threads[t])
      printf("%-13s %8d  %-16s %-9s %9.1f %10.1f %10.2f\n", k_tool_names[t], static_cast<int>(th.tid),
             th.comm.c_str(), proc::sched_text(th).c_str(), th.cpu_ms, static_cast<double>(th.voluntary) / s,
             static_cast<double>(th.involuntary) / s);
  }
}

void print_growth(const Results& r, const Options& o) {
  if (r.mic_growth.empty()) return;
  const Series& hwm = r.hwm_long[k_tool_mic];
  bool over = !hwm.v.empty() && hwm.v.back() > k_mem_note_mib;
  printf("\npemble-mic: the mappings whose resident size grew most from its first audio to %s%s\n\n",
         secs(std::max(o.seconds, o.mem_seconds)).c_str(), over ? " (peak above 12 MiB)" : "");
  for (const proc::Growth& g : r.mic_growth)
    printf("  %8.0f KiB -> %8.0f KiB  %s\n", g.before_kib, g.after_kib, g.key.c_str());
}

void print_table(const std::vector<Row>& table, const Results& r, const Options& o) {
  printf("\npemble-mic beside parec and the two floors: median [min-max] of %d cold / %d warm runs and %d streaming "
         "rounds\n(each tool alone on the source, %s window from its first audio)\n",
         o.runs, o.runs, o.rounds, secs(o.seconds).c_str());
  printf("load at start: %s\nload at end:   %s\n\n", r.load_start.c_str(), r.load_end.c_str());
  print_line("metric", {"pemble-mic", "parec", "floor", "design floor"}, {"mic/parec", "mic/floor", "mic/design"},
             "note");
  printf("%s\n", std::string(k_metric_w + 4 * (k_cell_w + 3) + 3 * (k_ratio_w + 3) + 40, '-').c_str());
  for (const Row& row : table)
    print_line(row.metric,
               {cell(row.cells[0], row.decimals), cell(row.cells[1], row.decimals), cell(row.cells[2], row.decimals),
                cell(row.cells[3], row.decimals)},
               {ratio(row.cells[0], row.cells[1]), ratio(row.cells[0], row.cells[2]), ratio(row.cells[0], row.cells[3])},
               row.note);
  print_threads(r);
  print_growth(r, o);
  fflush(stdout);
}

nlohmann::json series_json(const Series* s) {
  if (!s) return nullptr;
  nlohmann::json j = {{"runs", s->v.size()}, {"failed", s->failed}, {"values", s->v}};
  if (!s->v.empty()) {
    j["median"] = median(s->v);
    j["min"] = *std::min_element(s->v.begin(), s->v.end());
    j["max"] = *std::max_element(s->v.begin(), s->v.end());
  }
  return j;
}

bool write_json(const std::vector<Row>& table, const Results& r, const Options& o) {
  nlohmann::json out = {{"runs", o.runs},           {"rounds", o.rounds},         {"seconds", o.seconds},
                        {"mem_seconds", o.mem_seconds}, {"load_start", r.load_start}, {"load_end", r.load_end},
                        {"metrics", nlohmann::json::array()}};
  for (const Row& row : table) {
    nlohmann::json m = {{"metric", row.metric}, {"note", row.note}};
    for (int t = 0; t < k_tools; ++t) m[k_tool_names[t]] = series_json(row.cells[static_cast<size_t>(t)]);
    out["metrics"].push_back(m);
  }
  std::ofstream f(o.json);
  f << out.dump(2) << "\n";
  return static_cast<bool>(f);
}

// ---- main -------------------------------------------------------------------

int usage() {
  fprintf(stderr,
          "usage: pemble_capture_bench [--quick] [--runs N] [--rounds N] [--seconds S] [--mem-seconds S]\n"
          "                            [--dir DIR] [--json FILE] [--mic-bin PATH] [--floor-bin PATH]\n"
          "                            [--design-bin PATH]\n"
          "  --quick          a short run: 3 start runs, 1 round of 10 s, no long run\n"
          "  --runs N         cold and warm start runs, each (default 10)\n"
          "  --rounds N       streaming rounds, each running every tool once, alone (default 3)\n"
          "  --seconds S      the measured streaming window (default 60)\n"
          "  --mem-seconds S  how long the last round runs, for the memory reading (default 72;\n"
          "                   the program's sample ring wraps after ~65 s); not above --seconds: no long run\n"
          "  --dir DIR        directory for the test server (default: a new one under /tmp)\n"
          "  --json FILE      also write the results as JSON\n"
          "  --mic-bin PATH   another pemble-mic build to measure (default: this build's)\n"
          "  --floor-bin PATH another floor client (default: this build's)\n"
          "  --design-bin PATH another design floor (default: this build's)\n");
  return 2;
}

bool parse_args(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      o.runs = 3;
      o.rounds = 1;
      o.seconds = 10;
      o.mem_seconds = 0;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--runs") o.runs = atoi(v);
    else if (a == "--rounds" || a == "--cpu-runs") o.rounds = atoi(v);
    else if (a == "--seconds") o.seconds = atof(v);
    else if (a == "--mem-seconds") o.mem_seconds = atof(v);
    else if (a == "--dir") o.dir = v;
    else if (a == "--json") o.json = v;
    else if (a == "--mic-bin") o.mic_bin = v;
    else if (a == "--floor-bin") o.floor_bin = v;
    else if (a == "--design-bin") o.design_bin = v;
    else return false;
  }
  return o.runs >= 0 && o.rounds >= 0 && o.seconds > 0 && o.mem_seconds >= 0;
}

void on_signal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  Options& o = g_opt;
  if (!parse_args(argc, argv, o)) return usage();
  struct sigaction sa = {};
  sa.sa_handler = on_signal;  // no SA_RESTART: a wait in progress returns early
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);

  Results res;
  res.load_start = proc::loadavg();
  if (!server_start(o.dir)) {
    server_stop();
    return 1;
  }
  // Alternate the tools so that all see the same machine conditions.
  for (int i = 0; i < o.runs && !g_stop; ++i) {
    fprintf(stderr, "capture_bench: cold run %d/%d\n", i + 1, o.runs);
    mic_cold(res);
    raw_cold(k_tool_parec, res);
    raw_cold(k_tool_floor, res);
    raw_cold(k_tool_design, res);
  }
  for (int i = 0; i < o.runs && !g_stop; ++i) {
    fprintf(stderr, "capture_bench: warm run %d/%d\n", i + 1, o.runs);
    mic_warm(res, i, o.runs);
  }
  for (int i = 0; i < o.rounds && !g_stop; ++i) {
    bool long_run = i == o.rounds - 1 && o.mem_seconds > o.seconds;
    for (int k = 0; k < k_tools && !g_stop; ++k) {
      // Each round starts with another tool, so none always follows the same one.
      auto tool = static_cast<Tool>((i + k) % k_tools);
      fprintf(stderr, "capture_bench: streaming round %d/%d: %s (%s%s)\n", i + 1, o.rounds, k_tool_names[tool],
              secs(o.seconds).c_str(), long_run ? (", then on to " + secs(o.mem_seconds)).c_str() : "");
      streaming_run(tool, res, long_run);
    }
  }
  server_stop();
  res.load_end = proc::loadavg();
  if (g_stop) {
    fprintf(stderr, "capture_bench: interrupted\n");
    return 130;
  }

  std::vector<Row> table = rows(res, o);
  print_table(table, res, o);
  if (!o.json.empty() && !write_json(table, res, o)) {
    fprintf(stderr, "capture_bench: cannot write %s\n", o.json.c_str());
    return 1;
  }
  bool all_failed = (o.runs > 0 && (res.cold_open_audio[k_tool_mic].v.empty() ||
                                    res.cold_spawn_audio[k_tool_parec].v.empty() ||
                                    res.cold_spawn_audio[k_tool_floor].v.empty() ||
                                    res.cold_spawn_audio[k_tool_design].v.empty() ||
                                    res.warm_open_audio[k_tool_mic].v.empty())) ||
                    (o.rounds > 0 && (res.cpu[k_tool_mic].v.empty() || res.cpu[k_tool_parec].v.empty() ||
                                      res.cpu[k_tool_floor].v.empty() || res.cpu[k_tool_design].v.empty()));
  return all_failed ? 1 : 0;
}
