// Ten minutes of one stream against a real audio server: it keeps pace with the
// clock, has no gap of the program's making, says nothing, and does not grow.
//
// The suite is named *Long, so it runs only under the "long" label.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <cmath>
#include <fstream>

#include "footprint.h"
#include "peer_client.h"
#include "proc_stats.h"
#include "tone_check.h"
#include "stream_fixture.h"
#include "testbed.h"

namespace {

using host::Frame;
using nlohmann::json;
using namespace std::string_literals;

using e2e::Clock;
using e2e::k_server_ms;
using e2e::ms_since;
using e2e::open_line;
using e2e::sync_line;
using e2e::with;

// The server's threads: the process that speaks the protocol and, on
// PipeWire, the graph's.
std::vector<std::string> server_threads() {
  std::vector<std::string> threads = proc::thread_schedstats(e2e::testbed_server_pid());
  std::ifstream graph(e2e::testbed_dir() + "/pids/daemon.pipewire");
  if (pid_t graph_pid = 0; graph >> graph_pid)
    for (std::string& t : proc::thread_schedstats(graph_pid)) threads.push_back(std::move(t));
  return threads;
}

class SoakLong : public e2e::StreamTest {};

// ---- Ten minutes of streaming -------------------------------------------------

// What "flat" allows between 5 and 10 minutes. A leak of one ring record's worth
// a second (648 bytes) grows the process by 190 KiB in those 300 s, over this.
constexpr long k_flat_kb = 128;

// What it holds: the count of samples keeps pace with the clock, no gap over
// 50 ms that only the program saw, no event at all (an overflow among them),
// and flat files and memory. The wave is followed and where it breaks is
// printed, not held: where records meet, PipeWire on a loaded machine drops
// for one client what it could not send in time, on the same grid as a record
// the program lost, and a plain client beside it, which asks for more, does
// not see it. Holding those joins would fail on the server's drops; the
// stall test holds them where it can tell (StallLong).
TEST_F(SoakLong, TenMinutesKeepPaceWithoutGapsEventsOrGrowth) {
  constexpr double k_tone_hz = 440;
  constexpr double k_soak_ms = 600000;
  host::Player tone = e2e::play_tone("mic_main", k_tone_hz, k_soak_ms / 1000 + 60);
  open_streaming(1);
  std::optional<size_t> clean = await_tone(1, k_tone_hz, log.size());
  ASSERT_TRUE(clean);
  // Everything so far only primes the check; from here on frames are counted and dropped.
  e2e::ToneCheck wave(k_tone_hz);
  for (size_t i = *clean; i < log.size(); ++i)
    if (log[i].is_audio()) wave.feed(log[i].samples);
  long samples_before = static_cast<long>(audio_count(1));
  drop_log(log.size());

  struct Sample {
    double at_min;
    e2e::Footprint stats;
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
    std::optional<proc::SchedUse> reader, program, server;
    Use operator-(const Use& before) const {
      auto minus = [](const std::optional<proc::SchedUse>& now, const std::optional<proc::SchedUse>& then) {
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
  proc::SchedStat reader_sched, program_sched(proc::thread_schedstats(p.pid())), server_sched(server_threads());
  auto use_now = [&] { return Use{reader_sched.read(), program_sched.read(), server_sched.read()}; };
  const Use use_before = use_now();
  Use last_use = use_before;
  std::vector<Gap> gaps;
  std::vector<std::string> events;
  auto start = Clock::now();
  e2e::PeerClient peer("mic_main", start);
  while (samples.size() < std::size(marks_min)) {
    double now = ms_since(start);
    if (now >= marks_min[samples.size()] * 60000) {
      samples.push_back({marks_min[samples.size()], e2e::footprint(p.pid()), samples_before + received});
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
      if (gap > 50 && gaps.size() < 20) gaps.push_back({at, gap, wave.samples(), use - last_use});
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
              "where records meet, %zu times elsewhere\n",
              received, last_arrival / 1000, ratio, worst_gap, worst_gap_at / 1000, breaks.size(),
              wave.upstream_jumps().size());
  for (const Sample& s : samples) std::printf("soak at %g min: %s\n", s.at_min, e2e::describe(s.stats).c_str());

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
  auto shown = [](const std::optional<proc::SchedUse>& u, auto field) {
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
                g.ms, g.at_ms / 1000, g.sample, shown(u.reader, &proc::SchedUse::waited_ms),
                shown(u.program, &proc::SchedUse::waited_ms), shown(u.program, &proc::SchedUse::runs),
                shown(u.server, &proc::SchedUse::waited_ms), peer_gap, upstream ? "; the wave broke upstream" : "",
                peer_too || program_idle ? "; the server's" : "", load ? "; the machine's load" : "");
    if (!upstream && !peer_too && !program_idle && !load)
      own_gaps += "\n  " + std::to_string(g.at_ms / 1000) + " s: " + std::to_string(g.ms) + " ms";
  }
  const Use total = last_use - use_before;
  std::printf("soak: the plain client beside it: %.1f s of audio in %zu reads; waits for a CPU in all: the test's "
              "reading thread %.0f ms, the program's %zu threads %.0f ms (%.0f runs), the server's %zu threads "
              "%.0f ms\n",
              static_cast<double>(peer.bytes()) / 4 / host::k_rate, peer.reads(),
              shown(total.reader, &proc::SchedUse::waited_ms), program_sched.threads(),
              shown(total.program, &proc::SchedUse::waited_ms), shown(total.program, &proc::SchedUse::runs),
              server_sched.threads(), shown(total.server, &proc::SchedUse::waited_ms));
  EXPECT_GT(peer.bytes(), 0u) << "the plain client beside the program got no audio";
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
  const e2e::Footprint& at1 = samples[0].stats;
  const e2e::Footprint& at5 = samples[1].stats;
  const e2e::Footprint& at10 = samples[2].stats;
  ASSERT_GT(at1.memory.rss_kib, 0);
  EXPECT_EQ(at5.fds, at1.fds);
  EXPECT_EQ(at10.fds, at1.fds);
  // The ring is one allocation whose pages become resident as the writing first
  // passes them: at one minute not all of it is yet. Past five minutes it has
  // wrapped several times, and nothing should grow at all.
  long ring_untouched_kb =
      std::max(0L, e2e::k_ring_bytes - samples[0].samples_since_open / 160 * e2e::k_record_bytes) / 1024 + 4;
  EXPECT_LE(at10.memory.rss_kib - at1.memory.rss_kib, ring_untouched_kb + k_flat_kb)
      << "1 min: " << e2e::describe(at1) << "; 10 min: " << e2e::describe(at10);
  EXPECT_LE(at10.memory.rss_kib - at5.memory.rss_kib, k_flat_kb)
      << "5 min: " << e2e::describe(at5) << "; 10 min: " << e2e::describe(at10);
  EXPECT_LE(at10.memory.hwm_kib - at5.memory.hwm_kib, k_flat_kb)
      << "5 min: " << e2e::describe(at5) << "; 10 min: " << e2e::describe(at10);
}

}  // namespace
