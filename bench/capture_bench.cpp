// pemble-mic against parec, side by side, on a private PulseAudio test server
// that this program starts and stops itself (scripts/audio-testbed):
//   cold start to first audio, warm reopen to first audio, and, over a streaming
//   run with a tone playing, CPU time, peak RSS and delivered samples per second.
// Prints the median and 90th percentile of each as a plain-text table, and
// optionally writes them as JSON. Every number is measured, none is judged:
// the table is for people to read.
//
//   pemble_capture_bench [--runs N] [--cpu-runs N] [--seconds S] [--dir DIR] [--json FILE] [--mic-bin PATH]
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host.h"

namespace {

// ---- options and results ----------------------------------------------------

struct Options {
  int runs = 10;         // cold and warm runs, each
  int cpu_runs = 3;      // streaming runs (each takes `seconds`)
  double seconds = 10;   // length of one streaming run
  std::string dir;       // server directory; a fresh one under /tmp if empty
  std::string json;      // where to write the results as JSON, if anywhere
  std::string mic_bin = PEMBLE_MIC_BIN;  // the pemble-mic to measure
};

constexpr int k_wait_ms = 5000;         // for any one expected event or byte
constexpr double k_hold_ms = 2000;      // the warm window between the two opens
constexpr double k_warm_gap_ms = 500;   // about how long into that window the second open comes
constexpr double k_period_ms = 10;      // one capture callback
constexpr char k_mic[] = "mic_main";    // the server's default source

struct Series {
  std::vector<double> v;
  int failed = 0;
};

struct Results {
  Series mic_spawn_hello, mic_open_audio, mic_first_audio_ev, mic_opened_ev, mic_spawn_audio;
  Series parec_spawn_byte;
  Series warm_open_audio, warm_first_audio_ev, warm_opened_ev;
  Series mic_cpu, mic_user, mic_sys, mic_rss, mic_rate, mic_gap, mic_csw;
  Series parec_cpu, parec_user, parec_sys, parec_rss, parec_rate, parec_gap, parec_csw;
};

volatile sig_atomic_t g_stop = 0;  // set by SIGINT/SIGTERM/SIGHUP: finish the current step and clean up

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  // Nearest rank: the smallest value with at least q of the runs at or below it.
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// ---- the test server --------------------------------------------------------

std::string g_dir;
bool g_dir_ours = false;  // made here, so removed here
std::vector<std::string> g_env;
std::string g_mic_bin;

// Runs audio-testbed with args to its end; true when it exits 0.
bool testbed(const std::vector<std::string>& args, int timeout_ms) {
  host::Proc p;
  if (!host::spawn(p, PEMBLE_TESTBED, args)) {
    fprintf(stderr, "capture_bench: cannot run %s: %s\n", PEMBLE_TESTBED, p.last_error.c_str());
    return false;
  }
  host::close_input(p);
  std::optional<int> code = host::wait_exit(p, timeout_ms);
  if (code == 0) return true;
  fprintf(stderr, "capture_bench: audio-testbed %s failed (%s):\n%s\n", args[0].c_str(),
          code ? ("exit " + std::to_string(*code)).c_str() : "timeout", host::drain_stderr(p).c_str());
  return false;
}

bool server_start(const std::string& dir) {
  if (dir.empty()) {
    char templ[] = "/tmp/pmb.XXXXXX";  // short: the server's socket path must stay under 108 bytes
    if (!mkdtemp(templ)) {
      perror("capture_bench: mkdtemp");
      return false;
    }
    g_dir = templ;
    g_dir_ours = true;
  } else {
    g_dir = dir;
  }
  fprintf(stderr, "capture_bench: starting the test audio server in %s\n", g_dir.c_str());
  g_env = {"PULSE_SERVER=unix:" + g_dir + "/native", "PULSE_COOKIE=" + g_dir + "/cookie",
           "PULSE_CLIENTCONFIG=" + g_dir + "/client.conf", "PULSE_SINK", "PULSE_SOURCE"};
  return testbed({"start", g_dir}, 30000);
}

void server_stop() {
  if (g_dir.empty()) return;
  testbed({"stop", g_dir}, 30000);
  std::error_code ec;
  if (g_dir_ours && std::filesystem::remove_all(g_dir, ec) == static_cast<std::uintmax_t>(-1))
    fprintf(stderr, "capture_bench: could not remove %s: %s\n", g_dir.c_str(), ec.message().c_str());
  g_dir.clear();
}

// ---- the two clients --------------------------------------------------------

bool spawn_mic(host::Proc& p) {
  if (host::spawn(p, g_mic_bin, {}, g_env)) return true;
  fprintf(stderr, "capture_bench: cannot start %s: %s\n", g_mic_bin.c_str(), p.last_error.c_str());
  return false;
}

bool spawn_parec(host::Proc& p) {
  if (host::spawn(p, "parec",
                  {"--raw", "--format=float32le", "--rate=16000", "--channels=1", "--latency-msec=10", "-d", k_mic},
                  g_env))
    return true;
  fprintf(stderr, "capture_bench: cannot start parec: %s\n", p.last_error.c_str());
  return false;
}

void complain(host::Proc& p, const char* what) {
  fprintf(stderr, "capture_bench: %s: %s %s\n  stderr: %s\n", what, p.last_error.c_str(), p.fault.c_str(),
          host::drain_stderr(p).c_str());
}

// Reads frames until an audio frame of generation gen; the "opened" and
// "first-audio" events on the way give their "ms". False on an error event,
// timeout, end of stream or fault.
bool wait_audio(host::Proc& p, int32_t gen, double& opened_ms, double& first_audio_ms, std::string* how = nullptr) {
  double deadline = now_ms() + k_wait_ms;
  host::Frame f;
  for (;;) {
    int left = static_cast<int>(std::max(0.0, deadline - now_ms()));
    host::Read r = host::read_frame(p, f, left);
    if (r != host::Read::frame) {
      p.last_error = std::string("no audio: ") + host::to_string(r) + " " + p.last_error;
      return false;
    }
    if (f.is_audio()) {
      if (f.gen == gen) return true;
      continue;
    }
    nlohmann::json ev = host::event(f);
    std::string name = ev.value("ev", "");
    if (name == "error") {
      p.last_error = "error event: " + f.text;
      return false;
    }
    if (name == "opened" && ev.value("gen", 0) == gen) {
      opened_ms = ev.value("ms", -1.0);
      if (how) *how = ev.value("how", "");
    }
    if (name == "first-audio" && ev.value("gen", 0) == gen) first_audio_ms = ev.value("ms", -1.0);
  }
}

// Asks pemble-mic to quit and lets it go (killing it if it lingers).
void end_mic(host::Proc& p) {
  host::send_line(p, R"({"cmd":"quit"})", 1000);
  host::finish(p, 2000);
}

void end_parec(host::Proc& p) {
  host::send_signal(p, SIGINT);
  host::finish(p, 2000);
}

// ---- cold start -------------------------------------------------------------

void mic_cold(Results& res) {
  host::Proc p;
  double t_spawn = now_ms();
  if (!spawn_mic(p)) return void(++res.mic_open_audio.failed);
  nlohmann::json hello;
  if (!host::wait_event(p, "hello", hello, k_wait_ms)) {
    complain(p, "pemble-mic sent no hello");
    return void(++res.mic_open_audio.failed);
  }
  double t_hello = now_ms();
  double t_open = now_ms();
  double opened = -1, first = -1;
  if (!host::send_line(p, R"({"cmd":"open","gen":1})") || !wait_audio(p, 1, opened, first)) {
    complain(p, "cold open");
    return void(++res.mic_open_audio.failed);
  }
  double t_audio = now_ms();
  res.mic_spawn_hello.v.push_back(t_hello - t_spawn);
  res.mic_open_audio.v.push_back(t_audio - t_open);
  res.mic_spawn_audio.v.push_back(t_audio - t_spawn);
  res.mic_first_audio_ev.v.push_back(first);
  res.mic_opened_ev.v.push_back(opened);
  end_mic(p);
}

// Spawn to the first byte of audio on parec's standard output.
void parec_cold(Results& res) {
  host::Proc p;
  double t_spawn = now_ms();
  if (!spawn_parec(p)) return void(++res.parec_spawn_byte.failed);
  double deadline = t_spawn + k_wait_ms;
  bool got = false;
  while (!got && now_ms() < deadline) {
    pollfd pfd{p.out_fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(std::max(1.0, deadline - now_ms()))) <= 0) continue;
    char buf[4096];
    ssize_t n = read(p.out_fd, buf, sizeof buf);
    if (n > 0) got = true;
    else if (n == 0) break;
  }
  double t_byte = now_ms();
  if (!got) {
    p.last_error = "no byte on stdout";
    complain(p, "parec");
    ++res.parec_spawn_byte.failed;
  } else {
    res.parec_spawn_byte.v.push_back(t_byte - t_spawn);
  }
  end_parec(p);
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
  host::Proc p;
  nlohmann::json ev;
  double opened = -1, first = -1;
  std::string how;
  if (!spawn_mic(p)) return void(++res.warm_open_audio.failed);
  if (!host::wait_event(p, "hello", ev, k_wait_ms) || !host::send_line(p, R"({"cmd":"open","gen":1})") ||
      !wait_audio(p, 1, opened, first) ||
      !host::send_line(p, R"({"cmd":"hold","ms":)" + std::to_string(static_cast<int>(k_hold_ms)) + "}") ||
      !host::wait_event(p, "held", ev, k_wait_ms)) {
    complain(p, "warm: first open and hold");
    return void(++res.warm_open_audio.failed);
  }
  discard_for(p, k_warm_gap_ms + k_period_ms * (i + 0.5) / n);
  double t_open = now_ms();
  if (!host::send_line(p, R"({"cmd":"open","gen":2})") || !wait_audio(p, 2, opened, first, &how)) {
    complain(p, "warm reopen");
    return void(++res.warm_open_audio.failed);
  }
  double t_audio = now_ms();
  if (how != "warm") {
    fprintf(stderr, "capture_bench: the second open was not warm (how \"%s\")\n", how.c_str());
    ++res.warm_open_audio.failed;
  } else {
    res.warm_open_audio.v.push_back(t_audio - t_open);
    res.warm_first_audio_ev.v.push_back(first);
    res.warm_opened_ev.v.push_back(opened);
  }
  end_mic(p);
}

// ---- streaming: CPU, memory, delivered rate ---------------------------------

// What one client delivered over a streaming run.
struct Flow {
  double first_at = -1;      // arrival of its first audio
  double last_at = -1;       // arrival of its last audio
  uint64_t samples = 0;      // all samples (parec: whole bytes / 4)
  uint64_t first_chunk = 0;  // samples that arrived with the first audio
  uint64_t bytes = 0;        // parec's raw byte count
  double max_gap = 0;        // longest wait between two arrivals, ms
  int bad_events = 0;        // pemble-mic's "overflow" and "stopped"

  void add(uint64_t n) {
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

// Takes in every frame pemble-mic has written by now.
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
      if (ev == "overflow" || ev == "stopped") {
        fprintf(stderr, "capture_bench: pemble-mic reported %s\n", f.text.c_str());
        ++flow.bad_events;
      }
    }
  }
}

// Takes in every byte parec has written by now.
void pump_parec(host::Proc& p, Flow& flow) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(p.out_fd, buf, sizeof buf);
    if (n > 0) {
      uint64_t before = flow.bytes / 4;
      flow.bytes += static_cast<uint64_t>(n);
      flow.add(flow.bytes / 4 - before);
      continue;
    }
    if (n == 0) p.out_eof = true;
    return;
  }
}

// Waits (bounded) for the child to exit and reaps it with wait4, for its own
// resource usage. Marks the Proc as reaped so the helpers leave it alone.
bool reap_usage(host::Proc& p, rusage& ru) {
  double deadline = now_ms() + k_wait_ms;
  for (;;) {
    siginfo_t si{};
    if (waitid(P_PID, static_cast<id_t>(p.pid), &si, WEXITED | WNOWAIT | WNOHANG) == 0 && si.si_pid != 0) break;
    if (now_ms() > deadline) return false;
    usleep(2000);
  }
  int status = 0;
  if (wait4(p.pid, &status, 0, &ru) != p.pid) return false;
  p.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

double cpu_ms(const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1000.0 + static_cast<double>(tv.tv_usec) / 1000.0; }

void record_usage(const rusage& ru, const Flow& flow, double seconds, Series& cpu, Series& user, Series& sys,
                  Series& rss, Series& rate, Series& gap, Series& csw) {
  cpu.v.push_back(cpu_ms(ru.ru_utime) + cpu_ms(ru.ru_stime));
  user.v.push_back(cpu_ms(ru.ru_utime));
  sys.v.push_back(cpu_ms(ru.ru_stime));
  rss.v.push_back(static_cast<double>(ru.ru_maxrss) / 1024.0);  // KiB on Linux
  rate.v.push_back(flow.rate());
  gap.v.push_back(flow.max_gap);
  csw.v.push_back(static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw) / seconds);
}

// Both clients at once, on the same microphone, for `seconds` from their start,
// with a tone playing; the host reads and discards everything both write.
void streaming_run(Results& res, double seconds) {
  host::Proc tone;
  if (!host::spawn(tone, PEMBLE_TESTBED, {"tone", g_dir, k_mic, "440", std::to_string(seconds + 5), "0.5"})) {
    fprintf(stderr, "capture_bench: cannot start a tone: %s\n", tone.last_error.c_str());
  }
  usleep(300 * 1000);  // the player connects and the tone reaches the microphone

  host::Proc mic, parec;
  double t0 = now_ms();
  bool mic_ok = spawn_mic(mic);
  bool parec_ok = spawn_parec(parec);
  Flow mf, pf;
  bool mic_opened = false;
  nlohmann::json ev;
  if (mic_ok && host::wait_event(mic, "hello", ev, k_wait_ms)) {
    mic_opened = host::send_line(mic, R"({"cmd":"open","gen":1})");
  }
  if (!mic_opened && mic_ok) complain(mic, "streaming: pemble-mic did not start");

  // Read both until the run is over, then ask both to stop and read to their end.
  double stop_at = t0 + seconds * 1000.0;
  bool stop_sent = false;
  double give_up = stop_at + k_wait_ms;
  for (;;) {
    double t = now_ms();
    if (!stop_sent && (t >= stop_at || g_stop)) {
      if (mic_ok) host::close_input(mic);  // end of input: pemble-mic closes the device and exits
      if (parec_ok) host::send_signal(parec, SIGINT);
      stop_sent = true;
    }
    bool mic_open = mic_ok && !mic.out_eof;
    bool parec_open = parec_ok && !parec.out_eof;
    if ((stop_sent && !mic_open && !parec_open) || t > give_up) break;
    pollfd fds[2];
    nfds_t n = 0;
    if (mic_open) fds[n++] = {mic.out_fd, POLLIN, 0};
    if (parec_open) fds[n++] = {parec.out_fd, POLLIN, 0};
    double until = stop_sent ? give_up : stop_at;
    poll(fds, n, static_cast<int>(std::clamp(until - t, 1.0, 100.0)));
    if (mic_open && !pump_mic(mic, mf)) {
      complain(mic, "streaming: bad stream");
      mic_ok = false;
    }
    if (parec_open) pump_parec(parec, pf);
  }
  double run_s = (now_ms() - t0) / 1000.0;

  rusage ru{};
  if (mic_ok && mic_opened && reap_usage(mic, ru)) {
    record_usage(ru, mf, run_s, res.mic_cpu, res.mic_user, res.mic_sys, res.mic_rss, res.mic_rate, res.mic_gap, res.mic_csw);
  } else {
    ++res.mic_cpu.failed;
  }
  if (parec_ok && reap_usage(parec, ru)) {
    record_usage(ru, pf, run_s, res.parec_cpu, res.parec_user, res.parec_sys, res.parec_rss, res.parec_rate,
                 res.parec_gap, res.parec_csw);
  } else {
    ++res.parec_cpu.failed;
  }
  host::send_signal(tone, SIGTERM);  // the player script takes its pipeline down with it
  host::finish(tone, 3000);
}

// ---- report -----------------------------------------------------------------

struct Row {
  std::string metric;
  const Series* mic;
  const Series* parec;
  std::string parec_text;  // shown when parec is null
  std::string note;
  int decimals;
};

std::string cell(const Series* s, const std::string& otherwise, int decimals) {
  if (!s) return otherwise;
  if (s->v.empty()) return s->failed ? "failed" : "-";
  char buf[80];
  snprintf(buf, sizeof buf, "%.*f (p90 %.*f)", decimals, percentile(s->v, 0.5), decimals, percentile(s->v, 0.9));
  std::string out = buf;
  if (s->failed) out += " [" + std::to_string(s->failed) + " failed]";
  return out;
}

std::vector<Row> rows(const Results& r, const Options& o) {
  std::string cpu_label = "CPU user+sys, " + std::to_string(static_cast<int>(o.seconds)) + " s streaming (ms)";
  std::string cpu_note = "wait4; tone playing, both at once on " + std::string(k_mic);
  std::string warm_note = "hold " + std::to_string(static_cast<int>(k_hold_ms)) + ", reopen " +
                          std::to_string(static_cast<int>(k_warm_gap_ms)) + "+ ms later; parec has no warm path";
  return {
      {"cold: open sent -> first audio frame (ms)", &r.mic_open_audio, &r.parec_spawn_byte, "",
       "parec: spawn -> first byte (it has no separate open)", 1},
      {"cold: spawn -> first audio (ms)", &r.mic_spawn_audio, &r.parec_spawn_byte, "",
       "whole process start, like for like", 1},
      {"cold: spawn -> hello (ms)", &r.mic_spawn_hello, nullptr, "n/a", "process start + audio context", 1},
      {"cold: \"opened\" ms (device init+start)", &r.mic_opened_ev, nullptr, "n/a", "reported by pemble-mic", 1},
      {"cold: \"first-audio\" ms (open -> 1st callback)", &r.mic_first_audio_ev, nullptr, "n/a",
       "reported by pemble-mic", 1},
      {"warm: open sent -> first audio frame (ms)", &r.warm_open_audio, nullptr, "n/a", warm_note, 1},
      {"warm: \"opened\" ms (device reused)", &r.warm_opened_ev, nullptr, "n/a", "reported by pemble-mic", 1},
      {"warm: \"first-audio\" ms", &r.warm_first_audio_ev, nullptr, "n/a", "reported by pemble-mic", 1},
      {cpu_label, &r.mic_cpu, &r.parec_cpu, "", cpu_note, 1},
      {"  of which user (ms)", &r.mic_user, &r.parec_user, "", "", 1},
      {"  of which sys (ms)", &r.mic_sys, &r.parec_sys, "", "", 1},
      {"peak RSS (MiB)", &r.mic_rss, &r.parec_rss, "", "ru_maxrss of the same run", 2},
      {"context switches per second", &r.mic_csw, &r.parec_csw, "", "voluntary + involuntary", 0},
      {"delivered samples per second", &r.mic_rate, &r.parec_rate, "", "sanity: ~16000 for both", 1},
      {"longest gap between deliveries (ms)", &r.mic_gap, &r.parec_gap, "", "as the host saw it; sanity", 1},
  };
}

void print_line(const std::string& metric, const std::string& mic, const std::string& parec, const std::string& note) {
  printf("%-46s | %-30s | %-30s | %s\n", metric.c_str(), mic.c_str(), parec.c_str(), note.c_str());
}

void print_table(const std::vector<Row>& table, const Options& o) {
  printf("\npemble-mic vs parec: median (p90) of %d cold / %d warm / %d streaming runs\n\n", o.runs, o.runs,
         o.cpu_runs);
  print_line("metric", "pemble-mic", "parec", "note");
  printf("%s\n", std::string(46 + 3 + 30 + 3 + 30 + 3 + 40, '-').c_str());
  for (const Row& row : table)
    print_line(row.metric, cell(row.mic, "", row.decimals), cell(row.parec, row.parec_text, row.decimals), row.note);
  fflush(stdout);
}

nlohmann::json series_json(const Series* s) {
  if (!s) return nullptr;
  nlohmann::json j = {{"runs", s->v.size()}, {"failed", s->failed}, {"values", s->v}};
  if (!s->v.empty()) {
    j["median"] = percentile(s->v, 0.5);
    j["p90"] = percentile(s->v, 0.9);
  }
  return j;
}

bool write_json(const std::vector<Row>& table, const Options& o) {
  nlohmann::json out = {{"runs", o.runs}, {"cpu_runs", o.cpu_runs}, {"seconds", o.seconds}, {"metrics", nlohmann::json::array()}};
  for (const Row& row : table) {
    out["metrics"].push_back({{"metric", row.metric},
                              {"pemble-mic", series_json(row.mic)},
                              {"parec", series_json(row.parec)},
                              {"note", row.note}});
  }
  std::ofstream f(o.json);
  f << out.dump(2) << "\n";
  return static_cast<bool>(f);
}

// ---- main -------------------------------------------------------------------

int usage() {
  fprintf(stderr,
          "usage: pemble_capture_bench [--runs N] [--cpu-runs N] [--seconds S] [--dir DIR] [--json FILE]\n"
          "                            [--mic-bin PATH]\n"
          "  --runs N       cold and warm start runs, each (default 10)\n"
          "  --cpu-runs N   streaming runs for CPU, memory and rate (default 3)\n"
          "  --seconds S    length of one streaming run (default 10)\n"
          "  --dir DIR      directory for the test server (default: a new one under /tmp)\n"
          "  --json FILE    also write the results as JSON\n"
          "  --mic-bin PATH another pemble-mic build to measure (default: this build's)\n");
  return 2;
}

bool parse_args(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--runs") o.runs = atoi(v);
    else if (a == "--cpu-runs") o.cpu_runs = atoi(v);
    else if (a == "--seconds") o.seconds = atof(v);
    else if (a == "--dir") o.dir = v;
    else if (a == "--json") o.json = v;
    else if (a == "--mic-bin") o.mic_bin = v;
    else return false;
  }
  return o.runs >= 0 && o.cpu_runs >= 0 && o.seconds > 0;
}

void on_signal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_args(argc, argv, o)) return usage();
  g_mic_bin = o.mic_bin;
  struct sigaction sa = {};
  sa.sa_handler = on_signal;  // no SA_RESTART: a wait in progress returns early
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);

  if (!server_start(o.dir)) {
    server_stop();
    return 1;
  }
  Results res;
  // Alternate the two clients so that both see the same machine conditions.
  for (int i = 0; i < o.runs && !g_stop; ++i) {
    fprintf(stderr, "capture_bench: cold run %d/%d\n", i + 1, o.runs);
    mic_cold(res);
    parec_cold(res);
  }
  for (int i = 0; i < o.runs && !g_stop; ++i) {
    fprintf(stderr, "capture_bench: warm run %d/%d\n", i + 1, o.runs);
    mic_warm(res, i, o.runs);
  }
  for (int i = 0; i < o.cpu_runs && !g_stop; ++i) {
    fprintf(stderr, "capture_bench: streaming run %d/%d (%.0f s)\n", i + 1, o.cpu_runs, o.seconds);
    streaming_run(res, o.seconds);
  }
  server_stop();
  if (g_stop) {
    fprintf(stderr, "capture_bench: interrupted\n");
    return 130;
  }

  std::vector<Row> table = rows(res, o);
  print_table(table, o);
  if (!o.json.empty() && !write_json(table, o)) {
    fprintf(stderr, "capture_bench: cannot write %s\n", o.json.c_str());
    return 1;
  }
  bool all_failed = (o.runs > 0 && (res.mic_open_audio.v.empty() || res.parec_spawn_byte.v.empty() ||
                                    res.warm_open_audio.v.empty())) ||
                    (o.cpu_runs > 0 && (res.mic_cpu.v.empty() || res.parec_cpu.v.empty()));
  return all_failed ? 1 : 0;
}
