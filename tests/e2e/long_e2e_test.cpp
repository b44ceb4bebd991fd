// Long and faulty sessions against a real audio server: a ten-minute stream, a
// host that stops reading for longer than the ring holds, a thousand opens and
// closes, a server that dies and comes back, a host that closes its end of the
// output, and a host that floods requests while it does not read.
//
// Every suite is named *Long, so these run only under the "long" label.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stream_fixture.h"
#include "testbed.h"

namespace {

using host::Frame;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

// One ring record: generation and count, then 160 float samples (10 ms).
constexpr long k_record_bytes = 8 + 160 * 4;
constexpr long k_ring_bytes = 4L << 20;
// Records are dropped whole, so the ring holds this many samples at most.
constexpr long k_ring_samples = k_ring_bytes / k_record_bytes * 160;

using e2e::k_server_ms;
using e2e::ms_since;
using e2e::open_line;
using e2e::sync_line;
using e2e::with;

// A test-bed tone; the script ends its player pipeline on SIGTERM (a SIGKILL
// would leave it playing).
struct Player {
  host::Proc p;
  Player(const std::string& mic, double hz, double seconds) : p(e2e::start_tone(mic, hz, seconds, 0.5)) {}
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
  ~Player() {
    if (p.pid() > 0 && !p.exit_code() && !host::wait_exit(p, 0)) host::send_signal(p, SIGTERM);
    if (p.pid() > 0 && !p.exit_code()) host::wait_exit(p, 5000);
  }
};

// ---- The process and the server as the kernel and the server see them -------

struct ProcStats {
  long rss_kb = -1;  // VmRSS
  long hwm_kb = -1;  // VmHWM: the most it was ever resident
  long fds = -1;     // entries of /proc/PID/fd
};

ProcStats proc_stats(pid_t pid) {
  ProcStats s;
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream status(base + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) s.hwm_kb = std::stol(line.substr(6));
  }
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator(base + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  if (!ec) s.fds = n;
  return s;
}

std::string describe(const ProcStats& s) {
  return "RSS " + std::to_string(s.rss_kb) + " kB, HWM " + std::to_string(s.hwm_kb) + " kB, " +
         std::to_string(s.fds) + " fds";
}

// The server's clients that are pemble-mic (the test bed's own keepers and
// players, and pactl itself, are clients too). -1 when the server cannot be asked.
long mic_clients() {
  std::string out;
  if (e2e::pactl({"list", "short", "clients"}, &out) != 0) return -1;
  std::istringstream lines(out);
  std::string line;
  long n = 0;
  while (std::getline(lines, line))
    if (line.find("pemble-mic") != std::string::npos) ++n;
  return n;
}

// The server notes a closed connection or stream a moment after the client.
template <class Get, class T>
T settled(Get get, T want, int timeout_ms = 5000) {
  auto start = Clock::now();
  T have = get();
  while (have != want && ms_since(start) < timeout_ms) {
    usleep(50000);
    have = get();
  }
  return have;
}

size_t capture_stream_count() {
  std::optional<std::vector<e2e::CaptureStream>> s = e2e::capture_streams();
  return s ? s->size() : SIZE_MAX;
}

// The server's own account of new capture streams, from `pactl subscribe`
// running beside the test: what a program did, even after it has gone.
struct StreamWatch {
  host::Proc p;
  std::string text;
  StreamWatch() {
    if (!host::spawn(p, "pactl", {"subscribe"}, e2e::testbed_env())) ADD_FAILURE() << p.last_error();
    p.set_stall_output(true);  // read here, as text
    // Subscribed once it reports something: another client coming and going.
    auto start = Clock::now();
    while (read_more(), text.find("Event") == std::string::npos && ms_since(start) < k_server_ms) {
      e2e::pactl({"info"});
      usleep(20000);
    }
    if (text.find("Event") == std::string::npos) ADD_FAILURE() << "pactl subscribe reports nothing";
  }
  void read_more() {
    char buf[4096];
    ssize_t n;
    while (p.stdout_fd() >= 0 && (n = read(p.stdout_fd(), buf, sizeof buf)) > 0)
      text.append(buf, static_cast<size_t>(n));
  }
  ~StreamWatch() { host::finish(p); }
  long new_streams() {
    read_more();
    long count = 0;
    for (size_t at = 0; (at = text.find("'new' on source-output", at)) != std::string::npos; ++at) ++count;
    return count;
  }
};

// What the kernel counts of some threads' scheduling (their schedstat),
// summed: how long they waited, runnable, for a CPU (run_delay) and how many
// times they were put on one. Of the calling thread, the wait is time the test
// itself lost; of the program's threads, time the machine kept it from running.
// Neither is a gap of the program's making. Where the kernel does not keep the
// figures there are none (nullopt), and nothing is then excused.
struct SchedUse {
  double waited_ms = 0;
  long runs = 0;
  SchedUse operator-(const SchedUse& before) const { return {waited_ms - before.waited_ms, runs - before.runs}; }
};
struct SchedStat {
  std::vector<int> fds;
  SchedStat() : SchedStat(std::vector<std::string>{"/proc/self/task/" + std::to_string(gettid()) + "/schedstat"}) {}
  explicit SchedStat(const std::vector<std::string>& paths) {
    for (const std::string& path : paths)
      if (int fd = open(path.c_str(), O_RDONLY); fd >= 0) fds.push_back(fd);
  }
  // Every thread the process pid has now (the program's threads stay put while
  // one device streams).
  static std::vector<std::string> threads_of(pid_t pid) {
    std::vector<std::string> paths;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
      paths.push_back(task.path().string() + "/schedstat");
    return paths;
  }
  SchedStat(const SchedStat&) = delete;
  SchedStat& operator=(const SchedStat&) = delete;
  ~SchedStat() {
    for (int fd : fds) close(fd);
  }
  std::optional<SchedUse> read() const {
    if (fds.empty()) return std::nullopt;
    SchedUse use;
    for (int fd : fds) {
      char buf[128];
      ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
      if (n <= 0) return std::nullopt;
      buf[n] = '\0';
      unsigned long long on_cpu = 0, waiting = 0, slices = 0;
      if (std::sscanf(buf, "%llu %llu %llu", &on_cpu, &waiting, &slices) != 3) return std::nullopt;
      use.waited_ms += static_cast<double>(waiting) / 1e6;
      use.runs += static_cast<long>(slices);
    }
    return use;
  }
};

// The server's threads: the process that speaks the protocol and, on
// PipeWire, the graph's.
std::vector<std::string> server_threads() {
  std::vector<std::string> threads = SchedStat::threads_of(e2e::testbed_server_pid());
  std::ifstream graph(e2e::testbed_dir() + "/pids/daemon.pipewire");
  if (pid_t graph_pid = 0; graph >> graph_pid)
    for (std::string& t : SchedStat::threads_of(graph_pid)) threads.push_back(std::move(t));
  return threads;
}

// ---- The wave ---------------------------------------------------------------

// On a clean sine each sample follows from the two before it:
// x[n+1] = 2 cos(w) x[n] - x[n-1]. A record the program lost, doubled or put
// out of place breaks that once, cleanly, exactly where a record begins (fed
// from a frame's start, records are 160 samples each). The audio can also break
// before it reaches the program, on a loaded machine: the server drops what it
// could not send in time past what its client asked it to keep (a clean break;
// PulseAudio's were seen to lie off the record grid, PipeWire's on it; the
// program asks for two seconds, a plain client gets more), PipeWire's
// graph glitches (several breaks within a few samples), or the test bed's player
// falls behind (the server plays silence, and the wave breaks into and out of
// it). Only the first kind can look like the program's. Fed one sample at a time.
struct ToneCheck {
  explicit ToneCheck(double hz) : c(2 * std::cos(2 * std::numbers::pi * hz / host::k_rate)) {}
  double c;
  double x1 = 0, x2 = 0;  // the two samples before
  long n = 0;             // samples fed
  double worst = 0;
  std::vector<long> jumps;       // index of each sample that does not follow; neighbours merged
  std::vector<float> block_rms;  // of each 160 samples fed
  double block_sum = 0;
  static constexpr double k_jump = 0.02;     // the server's resampler stays well under it at amplitude 0.5
  static constexpr double k_silent = 0.05;   // the tone's RMS is 0.35
  static constexpr long k_near = 16;         // breaks this close are one glitch
  static constexpr long k_silence_near = 480;

  void feed(float v) {
    if (n >= 2) {
      double e = std::abs(v - c * x1 + x2);
      worst = std::max(worst, e);
      if (e > k_jump && (jumps.empty() || n - jumps.back() > 2)) jumps.push_back(n);
    }
    x2 = x1;
    x1 = v;
    block_sum += double{v} * v;
    if (++n % 160 == 0) {
      block_rms.push_back(static_cast<float>(std::sqrt(block_sum / 160)));
      block_sum = 0;
    }
  }
  void feed(const std::vector<float>& x) {
    for (float v : x) feed(v);
  }
  bool silence_near(long at) const {
    long lo = std::max(0L, (at - k_silence_near) / 160);
    long hi = std::min(static_cast<long>(block_rms.size()) - 1, (at + k_silence_near) / 160);
    for (long b = lo; b <= hi; ++b)
      if (block_rms[static_cast<size_t>(b)] < k_silent) return true;
    return false;
  }
  // Breaks of the program's making: alone, at full level, where a record begins.
  std::vector<long> record_breaks() const {
    std::vector<long> out;
    for (size_t i = 0; i < jumps.size(); ++i) {
      long j = jumps[i];
      bool alone = (i == 0 || j - jumps[i - 1] > k_near) && (i + 1 == jumps.size() || jumps[i + 1] - j > k_near);
      if (alone && j % 160 <= 2 && !silence_near(j)) out.push_back(j);
    }
    return out;
  }
  // Every other break: before the audio reached the program.
  std::vector<long> upstream_jumps() const {
    const std::vector<long> own = record_breaks();
    std::vector<long> out;
    for (long j : jumps)
      if (std::find(own.begin(), own.end(), j) == own.end()) out.push_back(j);
    return out;
  }
  long upstream_breaks() const { return static_cast<long>(upstream_jumps().size()); }
};

// A plain client of the same mic beside the program (parec, 10 ms fragments),
// read on its own thread, its arrivals timed on the caller's clock: when the
// server or the machine holds the audio back, it is held back from every
// client, and this one shows it. Given the mic's tone, it also follows the wave
// and times where it breaks: a break in what the server sent everyone.
struct PeerClient {
  host::Proc p;
  std::thread reader;
  std::atomic<bool> stop{false};
  std::vector<double> arrivals;  // ms since start of each read that brought bytes
  uint64_t bytes = 0;
  std::optional<ToneCheck> wave;
  std::vector<double> break_ms;  // arrival of the read that brought each of wave->jumps

  PeerClient(const std::string& mic, Clock::time_point start, double tone_hz = 0) {
    if (tone_hz > 0) wave.emplace(tone_hz);
    if (!host::spawn(p, "parec",
                     {"--raw", "--format=float32le", "--rate=16000", "--channels=1", "--latency-msec=10", "-d", mic},
                     e2e::testbed_env())) {
      ADD_FAILURE() << "parec: " << p.last_error();
      return;
    }
    reader = std::thread([this, start] {
      std::string chunk, partial;
      while (!stop.load()) {
        if (!p.read_more(100)) continue;
        chunk.clear();
        size_t n = p.read_raw(chunk);
        if (n == 0) continue;
        double at = ms_since(start);
        arrivals.push_back(at);
        bytes += n;
        if (!wave) continue;
        partial += chunk;
        size_t whole = partial.size() / 4 * 4;
        for (size_t i = 0; i < whole; i += 4) {
          float v;
          std::memcpy(&v, partial.data() + i, 4);
          wave->feed(v);
        }
        partial.erase(0, whole);
        while (break_ms.size() < wave->jumps.size()) break_ms.push_back(at);
      }
    });
  }
  PeerClient(const PeerClient&) = delete;
  PeerClient& operator=(const PeerClient&) = delete;
  ~PeerClient() { finish(); }
  void finish() {
    stop.store(true);
    if (reader.joinable()) reader.join();
    if (p.pid() > 0 && !p.exit_code()) host::kill_hard(p);
  }
  // The longest this client, too, went without audio across some point of
  // [from_ms, to_ms]. After finish().
  double longest_gap_across(double from_ms, double to_ms) const {
    double longest = 0;
    for (size_t i = 1; i < arrivals.size(); ++i)
      if (arrivals[i - 1] < to_ms && arrivals[i] > from_ms) longest = std::max(longest, arrivals[i] - arrivals[i - 1]);
    return longest;
  }
  // Whether this client's wave broke within near_ms of at_ms. After finish().
  bool broke_near(double at_ms, double near_ms) const {
    return std::any_of(break_ms.begin(), break_ms.end(), [&](double b) { return std::abs(b - at_ms) <= near_ms; });
  }
};

// ---- The fixture: one pemble-mic and what it wrote ---------------------------

class LongTest : public e2e::StreamTest {
 protected:
  void expect_streams_gone() {
    EXPECT_EQ(settled(capture_stream_count, size_t{0}), 0u) << "a capture stream is left on the server";
  }

  // Reads on until the last 0.4 s of gen's audio is the tone hz. Returns the
  // log index after that stretch (its start may still hold the tone's onset),
  // from which on the tone is clean; nullopt (with a failure) if it never comes.
  std::optional<size_t> await_tone(int32_t gen, double hz) {
    auto start = Clock::now();
    size_t from = log.size();
    for (;;) {
      // The last 0.4 s of audio, from the frame that holds its first sample.
      size_t need = 6400, i = log.size();
      std::vector<float> tail;
      while (i > from && tail.size() < need) {
        --i;
        if (log[i].is_audio() && log[i].gen == gen)
          tail.insert(tail.begin(), log[i].samples.begin(), log[i].samples.end());
      }
      if (tail.size() >= need && std::abs(host::dominant_frequency(tail) - hz) < 2 &&
          host::tone_amplitude(tail, hz) > 0.1)
        return log.size();
      int left = k_server_ms - static_cast<int>(ms_since(start));
      if (left <= 0 || !read_one(left)) break;
    }
    ADD_FAILURE() << "no " << hz << " Hz tone in gen " << gen;
    return std::nullopt;
  }
};

class SoakLong : public LongTest {};
class StallLong : public LongTest {};
class CyclesLong : public LongTest {};
class ClosedOutputLong : public LongTest {};
class BacklogLong : public LongTest {};
class ServerLossLong : public LongTest {};

// ---- Ten minutes of streaming -------------------------------------------------

// What "flat" allows between 5 and 10 minutes. A leak of one ring record's worth
// a second (648 bytes) grows the process by 190 KiB in those 300 s, over this.
constexpr long k_flat_kb = 128;

TEST_F(SoakLong, TenMinutesKeepPaceWithoutGapsJumpsOrGrowth) {
  constexpr double k_tone_hz = 440;
  constexpr double k_soak_ms = 600000;
  Player tone("mic_main", k_tone_hz, k_soak_ms / 1000 + 60);
  open_streaming(1);
  std::optional<size_t> clean = await_tone(1, k_tone_hz);
  ASSERT_TRUE(clean);
  // Everything so far only primes the check; from here on frames are counted and dropped.
  ToneCheck wave(k_tone_hz);
  for (size_t i = *clean; i < log.size(); ++i)
    if (log[i].is_audio()) wave.feed(log[i].samples);
  long samples_before = static_cast<long>(audio_count(1));
  drop_log(log.size());

  struct Sample {
    double at_min;
    ProcStats stats;
    long samples_since_open;
  };
  std::vector<Sample> samples;
  const double marks_min[] = {1, 5, 10};
  long received = 0;      // samples of frames arriving after start
  double last_arrival = 0;
  double worst_gap = 0, worst_gap_at = 0;
  // Gaps over 50 ms between audio frames: when, how long, the sample where the
  // frame after the gap begins, and what the kernel counted across it of this
  // thread (which reads and times the frames), of the program's threads and of
  // the server's.
  struct Use {
    std::optional<SchedUse> reader, program, server;
    Use operator-(const Use& before) const {
      auto minus = [](const std::optional<SchedUse>& now, const std::optional<SchedUse>& then) {
        return now && then ? std::optional(*now - *then) : std::nullopt;
      };
      return {minus(reader, before.reader), minus(program, before.program), minus(server, before.server)};
    }
  };
  struct Gap {
    double at_ms, ms;
    long sample;
    Use across;
  };
  SchedStat reader_sched, program_sched(SchedStat::threads_of(p.pid())), server_sched(server_threads());
  auto use_now = [&] { return Use{reader_sched.read(), program_sched.read(), server_sched.read()}; };
  const Use use_before = use_now();
  Use last_use = use_before;
  std::vector<Gap> gaps;
  std::vector<std::string> events;
  auto start = Clock::now();
  PeerClient peer("mic_main", start);
  while (samples.size() < std::size(marks_min)) {
    double now = ms_since(start);
    if (now >= marks_min[samples.size()] * 60000) {
      samples.push_back({marks_min[samples.size()], proc_stats(p.pid()), samples_before + received});
      continue;
    }
    Frame f;
    std::string fault;
    host::Read r = host::read_frame(p, f, 200, &fault);
    if (r == host::Read::timeout) continue;
    ASSERT_EQ(r, host::Read::frame) << host::to_string(r) << " " << fault << " after " << now / 1000 << " s";
    check.feed(f);  // kept nowhere, so checked as it comes
    double at = ms_since(start);
    Use use = use_now();
    if (f.is_status()) {
      events.push_back(f.text);
      continue;
    }
    ASSERT_EQ(f.gen, 1);
    if (last_arrival > 0) {
      double gap = at - last_arrival;
      if (gap > worst_gap) {
        worst_gap = gap;
        worst_gap_at = at;
      }
      if (gap > 50 && gaps.size() < 20) gaps.push_back({at, gap, wave.n, use - last_use});
    }
    last_arrival = at;
    last_use = use;
    received += static_cast<long>(f.samples.size());
    wave.feed(f.samples);
  }
  peer.finish();
  double ratio = static_cast<double>(received) / (last_arrival * host::k_rate / 1000);
  const std::vector<long> breaks = wave.record_breaks();
  std::printf("soak: %ld samples in %.1f s, ratio %.5f; worst gap %.1f ms at %.1f s; the wave breaks %zu times "
              "where records meet, %ld times elsewhere\n",
              received, last_arrival / 1000, ratio, worst_gap, worst_gap_at / 1000, breaks.size(),
              wave.upstream_breaks());
  for (const Sample& s : samples) std::printf("soak at %g min: %s\n", s.at_min, describe(s.stats).c_str());

  EXPECT_NEAR(ratio, 1.0, 0.005) << received << " samples in " << last_arrival << " ms";
  // A gap is the program's unless the server held the audio back or the
  // machine kept the program or the test from running. The server held it back
  // when:
  // - the plain client beside it went without audio across the same moment
  //   too (PipeWire's graph holds every client for 50 ms or so now and then;
  //   the plain client reads 10 ms fragments and may see the same hold one
  //   fragment shorter);
  // - the wave broke upstream there (on a loaded machine PipeWire's graph
  //   misses a cycle: its clients get the next quantum late and the missed one
  //   never);
  // - or the program's threads ran no more than twice across the gap: once to
  //   take from the server the audio that ended it and once to write it, so
  //   the server had sent nothing before (the library's thread wakes only when
  //   the server sends). On a busy machine PipeWire was seen to hold the
  //   program so 20 ms longer than the plain client.
  // A gap of the program's making holds audio it has taken (its audio thread
  // runs as the server sends, every 10 to 20 ms) and reaches no other client. What
  // the test's reading thread and the program's threads spent waiting for a
  // CPU is the machine's load (two servers, two programs and two plain clients
  // on two CPUs in CI), and is not counted.
  constexpr long k_gap_near = 4800;  // 0.3 s of samples either side
  constexpr double k_peer_starved_ms = 40;
  constexpr long k_runs_to_pass_one_on = 2;
  // A figure the kernel did not give prints as -1.
  auto shown = [](const std::optional<SchedUse>& u, auto field) {
    return u ? static_cast<double>((*u).*field) : -1.0;
  };
  const std::vector<long> upstream_at = wave.upstream_jumps();
  std::string own_gaps;
  for (const Gap& g : gaps) {
    bool upstream = std::any_of(upstream_at.begin(), upstream_at.end(),
                                [&](long j) { return std::abs(j - g.sample) <= k_gap_near; });
    double peer_gap = peer.longest_gap_across(g.at_ms - g.ms, g.at_ms);
    bool peer_too = peer_gap >= k_peer_starved_ms;
    const Use& u = g.across;
    bool program_idle = u.program && u.program->runs <= k_runs_to_pass_one_on;
    double cpu_waits = (u.reader ? u.reader->waited_ms : 0) + (u.program ? u.program->waited_ms : 0);
    bool load = g.ms - cpu_waits <= 50;
    std::printf("soak: a gap of %.1f ms at %.3f s (sample %ld): the test waited %.1f ms of it for a CPU; the program "
                "waited %.1f ms and ran %.0f times; the server waited %.1f ms; the plain client went %.1f ms without "
                "audio across it%s%s%s\n",
                g.ms, g.at_ms / 1000, g.sample, shown(u.reader, &SchedUse::waited_ms),
                shown(u.program, &SchedUse::waited_ms), shown(u.program, &SchedUse::runs),
                shown(u.server, &SchedUse::waited_ms), peer_gap, upstream ? "; the wave broke upstream" : "",
                peer_too || program_idle ? "; the server's" : "", load ? "; the machine's load" : "");
    if (!upstream && !peer_too && !program_idle && !load)
      own_gaps += "\n  " + std::to_string(g.at_ms / 1000) + " s: " + std::to_string(g.ms) + " ms";
  }
  const Use total = last_use - use_before;
  std::printf("soak: the plain client beside it: %.1f s of audio in %zu reads; waits for a CPU in all: the test's "
              "reading thread %.0f ms, the program's %zu threads %.0f ms (%.0f runs), the server's %zu threads "
              "%.0f ms\n",
              static_cast<double>(peer.bytes) / 4 / host::k_rate, peer.arrivals.size(),
              shown(total.reader, &SchedUse::waited_ms), program_sched.fds.size(),
              shown(total.program, &SchedUse::waited_ms), shown(total.program, &SchedUse::runs),
              server_sched.fds.size(), shown(total.server, &SchedUse::waited_ms));
  EXPECT_GT(peer.bytes, 0u) << "the plain client beside the program got no audio";
  EXPECT_TRUE(own_gaps.empty()) << "gaps over 50 ms between audio frames that no other client of the server saw:"
                                << own_gaps;
  // Breaks where records meet are reported, not failed: PipeWire drops what it
  // could not send in time on the same grid, and the plain client's wave shows
  // only the breaks the server made for every client.
  for (size_t i = 0; i < breaks.size() && i < 20; ++i)
    std::printf("soak: the wave breaks where records meet at %.3f s\n", static_cast<double>(breaks[i]) / host::k_rate);
  for (size_t i = 0; i < upstream_at.size() && i < 20; ++i)
    std::printf("soak: the wave breaks upstream at sample %ld\n", upstream_at[i]);
  std::string event_list;
  for (const std::string& e : events) event_list += "\n  " + e;
  EXPECT_TRUE(events.empty()) << "events during the stream (an overflow among them?):" << event_list;

  ASSERT_EQ(samples.size(), 3u);
  const ProcStats& at1 = samples[0].stats;
  const ProcStats& at5 = samples[1].stats;
  const ProcStats& at10 = samples[2].stats;
  ASSERT_GT(at1.rss_kb, 0);
  EXPECT_EQ(at5.fds, at1.fds);
  EXPECT_EQ(at10.fds, at1.fds);
  // The ring is one allocation whose pages become resident as the writing first
  // passes them: at one minute not all of it is yet. Past five minutes it has
  // wrapped several times, and nothing should grow at all.
  long ring_untouched_kb =
      std::max(0L, k_ring_bytes - samples[0].samples_since_open / 160 * k_record_bytes) / 1024 + 4;
  EXPECT_LE(at10.rss_kb - at1.rss_kb, ring_untouched_kb + k_flat_kb)
      << "1 min: " << describe(at1) << "; 10 min: " << describe(at10);
  EXPECT_LE(at10.rss_kb - at5.rss_kb, k_flat_kb) << "5 min: " << describe(at5) << "; 10 min: " << describe(at10);
  EXPECT_LE(at10.hwm_kb - at5.hwm_kb, k_flat_kb) << "5 min: " << describe(at5) << "; 10 min: " << describe(at10);
}

// ---- A host that stops reading for longer than the ring holds ---------------

// 70 s without reading: the pipe and the writer's frame take about a second,
// the ring just under 65 s, and then records are dropped until the host reads
// again. The stream must say so exactly once, where the audio was cut, and go on
// in the same generation. The sample counts place the cut within a second or
// so; the wave places it exactly. At 400.12 Hz a record is 4.0012 periods: the
// 4 to 5 s that are dropped move the phase by about half a period, a break that
// cannot be missed, while a few 10 ms fragments move it too little to show. A
// plain client of the same mic beside the program tells a break the server
// made for everyone.
TEST_F(StallLong, SeventySecondsUnreadGiveOneOverflowAtTheCut) {
  constexpr double k_tone_hz = 400.12;
  constexpr double k_stall_ms = 70000;
  constexpr int32_t k_sync_gen = 4242;
  check.overflows_allowed = 1;  // the one this test is about; counted exactly below
  Player tone("mic_main", k_tone_hz, 120);
  int pipe_bytes = fcntl(p.stdout_fd(), F_GETPIPE_SZ);
  ASSERT_GT(pipe_bytes, 0);

  open_streaming(1);
  // Capture began a few ms before its first-audio came in; about as much is
  // still on its way when the count ends.
  auto opened_at = Clock::now();
  std::optional<size_t> clean = await_tone(1, k_tone_hz);
  ASSERT_TRUE(clean);
  // The wave below starts at about this moment, and so does the plain client's.
  auto clean_at = Clock::now();
  PeerClient peer("mic_main", clean_at, k_tone_hz);
  pump(500);
  read_ready();

  const long before_stall = static_cast<long>(audio_count(1));
  const size_t stall_from = log.size();
  p.set_stall_output(true);
  auto stalled_at = Clock::now();
  usleep(30000000);
  send(sync_line(k_sync_gen));  // answered once the host reads again
  usleep(static_cast<useconds_t>((k_stall_ms - ms_since(stalled_at)) * 1000));
  double stall_ms = ms_since(stalled_at);
  p.set_stall_output(false);
  await_from(stall_from, "synced", with("gen", k_sync_gen), 30000);
  pump(2000);
  double elapsed_ms = ms_since(opened_at);
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(count_of("overflow", stall_from), 1) << events_text(stall_from);
  EXPECT_EQ(count_of("overflow"), 1);
  EXPECT_EQ(count_of("stopped"), 0) << "a host that does not read is no loss of the device";
  std::optional<size_t> overflow_at = find(stall_from, "overflow");
  ASSERT_TRUE(overflow_at);
  // The same generation before and after, with no new first-audio.
  for (const Frame& f : log) {
    if (f.is_audio()) {
      ASSERT_EQ(f.gen, 1);
    }
  }
  EXPECT_FALSE(find(stall_from, "first-audio"));

  const long upto_cut = static_cast<long>(audio_count(1)) - static_cast<long>(audio_count(1, *overflow_at));
  const long after_cut = static_cast<long>(audio_count(1, *overflow_at));
  // Before the cut: what the pipe, the writer's one frame and the ring took
  // during the stall; the ring always fills up, the rest may be partly empty.
  const long taken_in_stall = upto_cut - before_stall;
  const long pipe_samples = pipe_bytes / 4;
  EXPECT_GE(taken_in_stall, k_ring_samples - 2 * 160) << "the overflow comes before the ring was full";
  // The pipe, the frame being written, a partial frame we had read, and a
  // tenth of a second for what was on its way when the stall began.
  EXPECT_LE(taken_in_stall, k_ring_samples + pipe_samples + 2 * 4096 + 1600)
      << "the overflow comes after audio captured once the host read again";
  // Captured in all: the time since the open. Missing from it: what the full
  // ring could not take until the host read again, and nothing else.
  const double captured = elapsed_ms * host::k_rate / 1000;
  const double dropped = stall_ms * host::k_rate / 1000 - static_cast<double>(taken_in_stall);
  const double missing = captured - static_cast<double>(upto_cut + after_cut);
  std::printf("stall: %.1f s unread (pipe %d bytes); %ld samples before it, %ld taken during it, %ld after the "
              "overflow; missing %.0f, dropped by the count %.0f\n",
              stall_ms / 1000, pipe_bytes, before_stall, taken_in_stall, after_cut, missing, dropped);
  EXPECT_GT(dropped, 16000) << "the stall was not long enough to overflow the ring";
  EXPECT_NEAR(missing, dropped, 4000) << "samples lost (or repeated) besides the cut";
  EXPECT_GE(after_cut, 16000) << "the stream did not resume";

  // The wave: clean before the overflow and after it; a break, if it shows, exactly at it.
  ToneCheck wave(k_tone_hz);
  long cut_index = -1;
  for (size_t i = *clean; i < log.size(); ++i) {
    if (i == *overflow_at) cut_index = wave.n;
    if (log[i].is_audio()) wave.feed(log[i].samples);
  }
  peer.finish();
  const std::vector<long> breaks = wave.record_breaks();
  std::printf("stall: the wave breaks where records meet at %zu places (the overflow stands at sample %ld), worst "
              "step %.4f; %ld breaks elsewhere; the plain client's wave broke %zu times\n",
              breaks.size(), cut_index, wave.worst, wave.upstream_breaks(), peer.break_ms.size());
  // Nothing was dropped before the cut, so a sample's index tells when it was
  // captured. A break where records meet away from the cut is the server's when
  // the plain client's wave broke at that moment too: PipeWire's breaks fall on
  // the record grid, and one it made for every client is no loss of the program's.
  constexpr double k_peer_near_ms = 500;
  std::vector<long> own;
  for (long j : breaks) {
    double at_ms = static_cast<double>(j) * 1000 / host::k_rate;
    bool near_cut = std::abs(j - cut_index) <= 2;
    bool peer_too = !near_cut && peer.broke_near(at_ms, k_peer_near_ms);
    std::printf("stall: a break at sample %ld (%.3f s)%s%s\n", j, at_ms / 1000, near_cut ? ", at the cut" : "",
                peer_too ? ", the plain client's wave broke then too" : "");
    if (!peer_too) own.push_back(j);
  }
  EXPECT_GT(peer.bytes, 0u) << "the plain client beside the program got no audio";
  std::string at;
  for (long j : own) at += " " + std::to_string(j);
  // The break may be noticed one sample late.
  ASSERT_EQ(own.size(), 1u) << "breaks at samples" << at << "; the overflow stands at " << cut_index;
  EXPECT_LE(std::abs(own.front() - cut_index), 2) << "the audio was cut at another place than the overflow says";

  end_with(R"({"cmd":"quit"})");
  EXPECT_EQ(events_from(stall_from), (std::vector<std::string>{"overflow", "closed:quit"}));
}

// ---- Many opens and closes ----------------------------------------------------

// What may stay after a thousand cycles: allocator pools the first cycles made
// are reused; a device leaked per cycle (its stream, its server connection and
// thread) would add far more than this over a thousand.
constexpr long k_cycles_rss_kb = 512;

struct Snapshot {
  ProcStats stats;
  long clients;
};

TEST_F(CyclesLong, AThousandOpenHoldCloseCyclesLeaveNothingBehind) {
  // Holds of 0 close at once; a few ms may or may not run out before the close.
  const int holds[] = {0, 1, 3, 5};
  auto cycle = [&](int32_t gen) {
    int hold = holds[gen % std::size(holds)];
    size_t from = log.size();
    send(open_line(gen));
    send(R"({"cmd":"hold","ms":)" + std::to_string(hold) + "}");
    send(R"({"cmd":"close"})");
    // The close's answer is the last "closed" of the cycle; a sync marks its end.
    int32_t s = ++next_sync;
    send(sync_line(s));
    await_from(from, "synced", with("gen", s));
    std::vector<std::string> ev = events_from(from);
    std::vector<std::vector<std::string>> allowed;
    if (hold == 0) {
      allowed = {{"opened:default", "closed:closed", "held:false", "closed:not open"}};
    } else {
      // The window may run out before the "held" that starts it is queued.
      allowed = {{"opened:default", "held:true", "closed:closed"},
                 {"opened:default", "held:true", "closed:warm window over", "closed:not open"},
                 {"opened:default", "closed:warm window over", "held:true", "closed:not open"}};
    }
    if (std::find(allowed.begin(), allowed.end(), ev) == allowed.end()) {
      std::string s2;
      for (const std::string& e : ev) s2 += " " + e;
      ADD_FAILURE() << "cycle " << gen << " (hold " << hold << "):" << s2;
      return false;
    }
    return true;
  };
  for (int32_t gen = 1; gen <= 20; ++gen) ASSERT_TRUE(cycle(gen));
  expect_streams_gone();
  Snapshot before{proc_stats(p.pid()), settled(mic_clients, 1L)};
  for (int32_t gen = 21; gen <= 1000; ++gen) {
    ASSERT_TRUE(cycle(gen));
    if (gen % 100 == 0) drop_log(log.size());  // keep the log small
  }
  expect_streams_gone();
  Snapshot after{proc_stats(p.pid()), settled(mic_clients, before.clients)};
  std::printf("cycles: before %s, %ld clients; after %s, %ld clients\n", describe(before.stats).c_str(),
              before.clients, describe(after.stats).c_str(), after.clients);
  EXPECT_EQ(before.clients, 1) << "the program's own connection for listing and opening";
  EXPECT_EQ(after.clients, before.clients);
  EXPECT_EQ(after.stats.fds, before.stats.fds);
  EXPECT_LE(after.stats.rss_kb - before.stats.rss_kb, k_cycles_rss_kb)
      << "before: " << describe(before.stats) << "; after: " << describe(after.stats);
}

TEST_F(CyclesLong, TwoHundredOpensAlternatingBetweenTwoMicsLeaveNothingBehind) {
  const std::string mics[] = {"mic_main", "mic_second"};
  // Opens gen on one mic or the other; returns where its events begin.
  auto open_on = [&](int32_t gen, bool replaces) {
    size_t from = log.size();
    send(open_line(gen, mics[gen % 2]));
    json opened = await_from(from, "opened");
    EXPECT_EQ(opened["how"], "id"s);
    EXPECT_EQ(opened["gen"], gen);
    std::vector<std::string> want = {"opened:id"};
    if (replaces) want.insert(want.begin(), "closed:another device");
    EXPECT_EQ(events_from(from), want) << "gen " << gen;
    return from;
  };
  for (int32_t gen = 1; gen <= 10; ++gen) open_on(gen, gen > 1);
  ASSERT_FALSE(HasFailure());
  Snapshot before{proc_stats(p.pid()), settled(mic_clients, 2L)};
  size_t last = 0;
  for (int32_t gen = 11; gen <= 210 && !HasFailure(); ++gen) {
    last = open_on(gen, true);
    if (gen % 50 == 0) {  // keep the log small; each open's events were checked
      drop_log(last);
      last = 0;
    }
  }
  await_audio(210, 1600, last);
  send(R"({"cmd":"close"})");
  EXPECT_EQ(await("closed")["why"], "closed"s);
  expect_streams_gone();
  // Compare like with like: one device open, as before.
  size_t from = open_on(211, false);
  await_audio(211, 1600, from);
  Snapshot after{proc_stats(p.pid()), settled(mic_clients, before.clients)};
  std::printf("alternating: before %s, %ld clients; after %s, %ld clients\n", describe(before.stats).c_str(),
              before.clients, describe(after.stats).c_str(), after.clients);
  EXPECT_EQ(before.clients, 2) << "the program's own connection and the open device's";
  EXPECT_EQ(after.clients, before.clients);
  EXPECT_EQ(after.stats.fds, before.stats.fds);
  EXPECT_LE(after.stats.rss_kb - before.stats.rss_kb, k_cycles_rss_kb)
      << "before: " << describe(before.stats) << "; after: " << describe(after.stats);
  EXPECT_EQ(count_of("stopped"), 0);
}

// ---- The audio server dies and comes back -------------------------------------

// The server is killed under an open device: the program says "stopped", then
// "closed" with "stopped", once; it stays alive, answers while the server is
// down (a list fails and says so), and its very first request to the restarted
// server works, as does an open, which streams. Neither server tells its clients
// it went: the stall watch notices the silence, on both.
TEST_F(ServerLossLong, KilledServerStopsTheDeviceAndARestartedOneServesAgain) {
  struct Case {
    const char* why;
    bool held;
    bool list_first;  // the first request to the new server: list, or open
  };
  const Case cases[] = {
      {"streaming; list first after the restart", false, true},
      {"held; open first after the restart", true, false},
  };
  int32_t gen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    open_streaming(++gen);
    if (c.held) {
      send(R"({"cmd":"hold","ms":60000})");
      EXPECT_EQ(await("held")["open"], true);
    }
    size_t from = log.size();
    e2e::testbed_kill_server();
    auto killed_at = Clock::now();
    await_from(from, "stopped");
    double stopped_ms = ms_since(killed_at);
    EXPECT_EQ(await_from(from, "closed")["why"], "stopped"s);
    double closed_ms = ms_since(killed_at);
    ASSERT_TRUE(find(from, "closed")) << "the loss went unnoticed";
    std::printf("server loss (%s, %s): \"stopped\" after %.0f ms, \"closed\" after %.0f ms\n",
                e2e::testbed_server().c_str(), c.held ? "held" : "streaming", stopped_ms, closed_ms);
    sync();
    EXPECT_EQ(events_from(from), (std::vector<std::string>{"stopped", "closed:stopped"}));

    // While the server is down a list fails, and says where.
    size_t down = log.size();
    send(R"({"cmd":"list"})");
    json error = await_from(down, "error");
    EXPECT_EQ(error["stage"], "list"s) << error.dump();
    EXPECT_FALSE(find(down, "devices"));
    sync();
    // Expected, so not to be taken for a fault when the log is checked at the end.
    log.erase(log.begin() + static_cast<long>(down), log.end());

    e2e::testbed_restart_server();
    size_t back = log.size();
    if (c.list_first) {
      send(R"({"cmd":"list"})");
      sync();
      ASSERT_TRUE(find(back, "devices")) << "the first list after the restart: " << events_text(back);
      const json devices = host::event(log[*find(back, "devices")]);
      std::vector<std::string> ids;
      for (const json& d : devices["list"]) ids.push_back(d.value("id", ""));
      EXPECT_NE(std::find(ids.begin(), ids.end(), "mic_main"), ids.end()) << devices.dump();
    }
    size_t reopen = log.size();
    json opened = open_streaming(++gen);
    EXPECT_EQ(opened["how"], "default"s);
    EXPECT_EQ(opened["name"], "Test Microphone"s);
    await_audio(gen, 3200, reopen);
    EXPECT_EQ(capture_stream_count(), 1u);
    EXPECT_FALSE(find(back, "error")) << events_text(back);
    send(R"({"cmd":"close"})");
    EXPECT_EQ(await("closed")["why"], "closed"s);
  }
}

// ---- A host that closes its end of the output --------------------------------

// The host closes its read end of the program's output but keeps writing: the
// program's next write fails, it lets the microphone go at once, writes nothing
// more, and ends with 0 at its next line (without acting on it) or at the end of
// its input. What it wrote cannot be seen any more: the server and the exit code tell.
TEST_F(ClosedOutputLong, MicrophoneIsReleasedAtOnceAndTheProgramEndsCleanly) {
  struct Case {
    const char* why;
    std::string line;  // empty: end of input
  };
  const Case cases[] = {
      {"an open as the next line is not acted on", open_line(2, "mic_second")},
      {"end of input", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (&c != &cases[0]) {
      next_program();
      p = e2e::start_mic();
    }
    StreamWatch watch;
    open_streaming(1);
    await_audio(1, 1600);
    ASSERT_EQ(capture_stream_count(), 1u);
    ASSERT_EQ(settled([&] { return watch.new_streams(); }, 1L), 1) << "pactl subscribe missed the open";
    auto closed_at = Clock::now();
    host::close_output(p);
    size_t streams = settled(capture_stream_count, size_t{0}, 1000);
    double released_ms = ms_since(closed_at);
    std::printf("closed output: the microphone was released after %.0f ms\n", released_ms);
    EXPECT_EQ(streams, 0u) << "the microphone is still recorded from " << released_ms << " ms after the host left";
    // Still running, waiting for its input.
    EXPECT_FALSE(host::wait_exit(p, 200));
    if (c.line.empty()) host::close_input(p);
    else send(c.line);
    EXPECT_EQ(host::wait_exit(p, e2e::k_wait_ms), 0);
    EXPECT_EQ(host::drain_stderr(p), "");
    ended = true;
    // The server has seen the program's every stream by now.
    EXPECT_EQ(watch.new_streams(), 1) << "the line after the failed write was acted on";
  }
}

// ---- A host that floods requests while it does not read -----------------------

// The writer waits on a full pipe while the host sends hundreds of requests:
// the replies wait with them, none is dropped, and once the host reads again
// each comes, in the order asked.
TEST_F(BacklogLong, HundredsOfRequestsWhileNotReadingAreAllAnsweredInOrder) {
  open_streaming(1);
  const size_t from = log.size();
  p.set_stall_output(true);
  usleep(2000000);  // a second of audio fills the pipe; the writer now waits on it
  std::vector<std::string> want;
  for (int32_t i = 0; i < 300; ++i) {
    send(sync_line(5000 + i));
    want.push_back("synced:" + std::to_string(5000 + i));
    if (i % 10 == 9) {
      send(R"({"cmd":"list"})");
      want.push_back("devices");
    }
  }
  usleep(1000000);
  p.set_stall_output(false);
  await_from(from, "synced", with("gen", 5299), 30000);
  sync();
  std::vector<std::string> have;
  for (size_t i = from; i < log.size(); ++i) {
    if (!log[i].is_status()) continue;
    json e = host::event(log[i]);
    if (e["ev"] == "synced" && e["gen"].get<int32_t>() >= 5000 && e["gen"].get<int32_t>() < 5300)
      have.push_back("synced:" + std::to_string(e["gen"].get<int32_t>()));
    else if (e["ev"] == "devices")
      have.push_back("devices");
  }
  EXPECT_EQ(have.size(), want.size());
  EXPECT_EQ(have, want);
  EXPECT_EQ(count_of("overflow"), 0);
  EXPECT_EQ(count_of("stopped"), 0);
  // The audio went on all the while.
  await_audio(1, 3 * 16000, from);
}

}  // namespace
