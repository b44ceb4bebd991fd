// The stream's generations at the edges of their range, and the replies to a
// host that reads slower than the stream, each where its request came.
//
// Every test ends by checking the whole stream it read (see e2e::StreamCheck) and,
// unless it ended the program itself, that a quit still ends it cleanly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "stream_fixture.h"
#include "testbed.h"

namespace {

using host::Frame;
using host::Player;
using nlohmann::json;
using namespace std::string_literals;

using e2e::Clock;
using e2e::expect_capture_sources;
using e2e::joined;
using e2e::k_server_ms;
using e2e::ms_since;
using e2e::open_line;
using e2e::tones_everywhere;

class Stream : public e2e::StreamTest {};

TEST_F(Stream, GenerationsAtTheEdgesOfTheirRange) {
  // -1 is 4294967295 in "first-audio" (printed unsigned) and FF FF FF FF in frames.
  struct Case {
    int64_t gen;
    int32_t frame_gen;
    uint32_t announced;
  };
  const Case cases[] = {
      {-1, -1, 4294967295u},
      {2147483647, 2147483647, 2147483647u},
      {1LL << 40, INT32_MAX, 2147483647u},  // saturated: the same generation as before
      {-2147483648LL, INT32_MIN, 2147483648u},
      {0, 0, 0u},
  };
  auto any = [](const json&) { return true; };
  std::optional<int32_t> before;  // the generation streaming when the case begins
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gen);
    size_t from = log.size();
    send(open_line(c.gen));
    json opened = await_from(from, "opened");
    EXPECT_EQ(opened["gen"], c.frame_gen);
    if (c.gen == (1LL << 40)) {
      // No new generation: no new first-audio, the audio just goes on.
      await_audio(c.frame_gen, 1600, from);
      EXPECT_EQ(find(from, "first-audio", any), std::nullopt);
      for (size_t i = from; i < log.size(); ++i) {
        if (!log[i].is_audio()) continue;
        EXPECT_EQ(log[i].gen, c.frame_gen);
      }
      continue;
    }
    json first = await_from(from, "first-audio");
    EXPECT_EQ(first["gen"], c.announced) << first.dump();
    await_audio(c.frame_gen, 1600, from);
    std::optional<size_t> announced_at = find(from, "first-audio", any);
    ASSERT_TRUE(announced_at);
    // Audio captured just before the open may still come, tagged with the old
    // generation; from the first-audio on, only the new one.
    for (size_t i = from; i < log.size(); ++i) {
      if (!log[i].is_audio()) continue;
      if (i > *announced_at) {
        EXPECT_EQ(log[i].gen, c.frame_gen) << "after the first-audio";
      } else {
        EXPECT_EQ(std::optional<int32_t>(log[i].gen), before) << "before the first-audio";
      }
    }
    before = c.frame_gen;
  }
}

// A program whose first open is of generation 0 announces its first audio like any other.
TEST_F(Stream, GenerationZeroFirstIsAnnouncedToo) {
  send(R"({"cmd":"open"})");
  json opened = await("opened");
  EXPECT_EQ(opened["gen"], 0);
  await_audio(0, 1600);
  EXPECT_TRUE(find(0, "first-audio", [](const json& e) { return e["gen"] == 0; }))
      << "gen 0 streams without its first-audio";
}

// ---- A host that reads slower than the stream ---------------------------------

// A host reading at 60 % of the stream's rate falls 0.4 s further behind every
// second; the ring keeps what the pipe cannot take. Each reply must still stand
// where its request came in the audio: after all that was captured before the
// program read the request, and not behind what was captured after it. Half a
// second allows for the writer's cycle, the delay of the pipes and a loaded
// machine; the host ends well over five seconds behind.
TEST_F(Stream, RepliesToAHostReadingSlowerThanTheStreamStandWhereTheirRequestsCame) {
  constexpr double k_rate_share = 0.6;
  constexpr double k_slow_ms = 20000;
  constexpr double k_every_ms = 500;
  constexpr double k_allowed_samples = 0.5 * host::k_rate;
  constexpr double k_stream_bytes_per_ms = (4.0 * host::k_rate + 6 * 100) / 1000;  // samples and frame headers

  open_streaming(1);
  await_audio(1, host::k_rate);
  sync();
  // Caught up: what the log holds now is what was captured, give or take a
  // writer cycle; the capture goes on at the stream's rate from here.
  const auto anchor = Clock::now();
  const double anchor_samples = static_cast<double>(audio_count(1));
  const uint64_t anchor_bytes = p.taken();

  struct Asked {
    std::string reply;  // "synced" or "devices"
    int32_t gen;        // of a sync
    double at_ms;       // since the anchor
  };
  std::vector<Asked> asked;
  while (ms_since(anchor) < k_slow_ms) {
    double at = ms_since(anchor);
    if (at >= k_every_ms * static_cast<double>(asked.size() + 1)) {
      if (asked.size() % 4 == 3) {
        asked.push_back({"devices", 0, at});
        send(R"({"cmd":"list"})");
      } else {
        asked.push_back({"synced", ++next_sync, at});
        send(e2e::sync_line(next_sync));
      }
    }
    const double budget = k_rate_share * k_stream_bytes_per_ms * ms_since(anchor);
    if (static_cast<double>(p.taken() - anchor_bytes) < budget) {
      bool timed_out = false;
      ASSERT_TRUE(read_one(20, &timed_out) || timed_out);
    } else {
      usleep(5000);
    }
  }
  const double behind_s = (ms_since(anchor) * host::k_rate / 1000 + anchor_samples -
                           static_cast<double>(audio_count(1))) / host::k_rate;
  std::printf("slow host: %.1f s behind after %.0f s at %.0f %% of the stream's rate\n", behind_s, k_slow_ms / 1000,
              k_rate_share * 100);
  EXPECT_GT(behind_s, 5) << "the host did not fall behind: the test shows nothing";
  // Read at full speed until the last answer is in, and on until caught up.
  const int32_t last = next_sync;
  await_from(0, "synced", e2e::with("gen", last), 60000);
  for (bool timed_out = false; !timed_out && read_one(0, &timed_out);) {
  }
  sync();
  ASSERT_FALSE(HasFailure());
  // The stream's own rate, from the anchor to now: a loaded test bed can
  // deliver a few per cent less than the clock, which over twenty seconds
  // would move the reckoning by more than the allowance.
  const double end_ms = ms_since(anchor);
  const double rate = (static_cast<double>(audio_count(1)) - anchor_samples) / end_ms;
  std::printf("slow host: the stream ran at %.4f of the clock\n", rate * 1000 / host::k_rate);

  // The audio in front of each reply, against what had been captured when it
  // was asked. Replies come in the order asked, so each is the first of its
  // kind after the one before.
  size_t i = 0;
  double samples = 0;
  std::string report;
  for (const Asked& a : asked) {
    for (; i < log.size(); ++i) {
      if (log[i].is_audio() && log[i].gen == 1) {
        samples += static_cast<double>(log[i].samples.size());
        continue;
      }
      if (!log[i].is_status()) continue;
      json e = host::event(log[i]);
      if (e["ev"] != a.reply) continue;
      if (a.reply == "synced" && e["gen"] != a.gen) continue;
      break;
    }
    ASSERT_LT(i, log.size()) << "no answer to the request at " << a.at_ms << " ms";
    const double captured = anchor_samples + a.at_ms * rate;
    const double ahead_s = (samples - captured) / host::k_rate;
    report += "\n  " + a.reply + " asked at " + std::to_string(a.at_ms / 1000) + " s stands " +
              std::to_string(ahead_s) + " s after its request";
    EXPECT_GE(samples, captured - k_allowed_samples) << a.reply << " asked at " << a.at_ms << " ms stands before "
                                                      << captured - samples << " samples captured before it";
    EXPECT_LE(samples, captured + k_allowed_samples) << a.reply << " asked at " << a.at_ms << " ms stands behind "
                                                      << samples - captured << " samples captured after it";
    ++i;
  }
  if (HasFailure()) std::printf("slow host: where the replies stand:%s\n", report.c_str());
}

}  // namespace
