// A host that stops reading for longer than the ring holds: one overflow, where
// the audio was cut, and the same generation after it.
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

#include <fcntl.h>

#include <cmath>

#include "peer_client.h"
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

class StallLong : public e2e::StreamTest {};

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
  host::Player tone = e2e::play_tone("mic_main", k_tone_hz, 120);
  int pipe_bytes = fcntl(p.stdout_fd(), F_GETPIPE_SZ);
  ASSERT_GT(pipe_bytes, 0);

  open_streaming(1);
  // Capture began a few ms before its first-audio came in; about as much is
  // still on its way when the count ends.
  auto opened_at = Clock::now();
  std::optional<size_t> clean = await_tone(1, k_tone_hz, log.size());
  ASSERT_TRUE(clean);
  // The wave below starts at about this moment, and so does the plain client's.
  auto clean_at = Clock::now();
  e2e::PeerClient peer("mic_main", clean_at, k_tone_hz);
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
  EXPECT_GE(taken_in_stall, e2e::k_ring_samples - 2 * 160) << "the overflow comes before the ring was full";
  // The pipe, the frame being written, a partial frame we had read, and a
  // tenth of a second for what was on its way when the stall began.
  EXPECT_LE(taken_in_stall, e2e::k_ring_samples + pipe_samples + 2 * 4096 + 1600)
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
  e2e::ToneCheck wave(k_tone_hz);
  long cut_index = -1;
  for (size_t i = *clean; i < log.size(); ++i) {
    if (i == *overflow_at) cut_index = wave.samples();
    if (log[i].is_audio()) wave.feed(log[i].samples);
  }
  peer.finish();
  const std::vector<long> breaks = wave.record_breaks();
  std::printf("stall: the wave breaks where records meet at %zu places (the overflow stands at sample %ld), worst "
              "step %.4f; %zu breaks elsewhere; the plain client's wave broke %zu times\n",
              breaks.size(), cut_index, wave.worst(), wave.upstream_jumps().size(), peer.wave_breaks());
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
  EXPECT_GT(peer.bytes(), 0u) << "the plain client beside the program got no audio";
  std::string at;
  for (long j : own) at += " " + std::to_string(j);
  // The break may be noticed one sample late.
  ASSERT_EQ(own.size(), 1u) << "breaks at samples" << at << "; the overflow stands at " << cut_index;
  EXPECT_LE(std::abs(own.front() - cut_index), 2) << "the audio was cut at another place than the overflow says";

  end_with(R"({"cmd":"quit"})");
  EXPECT_EQ(events_from(stall_from), (std::vector<std::string>{"overflow", "closed:quit"}));
}

}  // namespace
