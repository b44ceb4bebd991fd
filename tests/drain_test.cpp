// The drain (output/drain.cpp): ring records framed as audio frames wherever
// they lie in the ring, each generation's "first-audio" where its audio begins,
// too few bytes for a record, and writes that fail.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "capture/callbacks.h"
#include "capture/first_audio.h"
#include "output/output.h"
#include "platform/clock.h"
#include "ring/ring.h"
#include "drain_support.h"
#include "output_support.h"
#include "unit_support.h"

namespace {

using namespace unit;

// ---- Drain ------------------------------------------------------------------

TEST_F(OutputTest, FirstAudioEverOfGenerationZeroIsAnnouncedToo) {
  drain_forget_gen();
  first_audio_set_at(5);
  first_audio_set_open_at(1);
  std::vector<float> s = samples_from(0, 160);
  ASSERT_TRUE(ring_append(0, s.data(), 160));
  ASSERT_EQ(drain(), 0);
  std::vector<Frame> frames = parse_frames(FakeOut::bytes);
  ASSERT_EQ(frames.size(), 2u) << "the first-audio event, then the audio frame";
  EXPECT_EQ(frames[0].kind, k_kind_status);
  EXPECT_EQ(frames[0].payload, R"({"ev":"first-audio","gen":0,"ms":4.0})");
  EXPECT_EQ(frames[1].kind, k_kind_audio);
  EXPECT_EQ(frames[1].gen, 0);
  EXPECT_EQ(frames[1].payload, float_bytes(s));
}

struct DrainCase {
  const char* name;
  int32_t announced;  // generation the drain last announced before the case
  std::vector<Rec> records;
  std::vector<Out> frames;
};
void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.name; }

const char k_first_audio_2[] = R"({"ev":"first-audio","gen":2,"ms":123.5})";

std::vector<DrainCase> drain_cases() {
  return {
      {"small_records_join", 3, std::vector<Rec>(10, Rec{3, 512}), {audio(3, 4096), audio(3, 1024)}},
      {"record_never_cut_to_fill_a_frame", 3, {{3, 3000}, {3, 3000}}, {audio(3, 3000), audio(3, 3000)}},
      {"exact_fit_joins", 3, {{3, 4000}, {3, 96}}, {audio(3, 4096)}},
      {"one_over_starts_new_frame", 3, {{3, 4000}, {3, 97}}, {audio(3, 4000), audio(3, 97)}},
      {"full_frame_records", 3, std::vector<Rec>(3, Rec{3, 4096}), {audio(3, 4096), audio(3, 4096), audio(3, 4096)}},
      {"full_frame_then_one", 3, {{3, 4096}, {3, 1}}, {audio(3, 4096), audio(3, 1)}},
      {"long_record_behind_pending", 3, {{3, 100}, {3, 10000}},
       {audio(3, 100), audio(3, 4096), audio(3, 4096), audio(3, 1808)}},
      {"long_record_rest_not_shared", 3, {{3, 10000}, {3, 100}},
       {audio(3, 4096), audio(3, 4096), audio(3, 1808), audio(3, 100)}},
      {"long_record_exact_multiple", 3, {{3, 8192}}, {audio(3, 4096), audio(3, 4096)}},
      {"one_over_a_frame", 3, {{3, 4097}}, {audio(3, 4096), audio(3, 1)}},
      {"generation_change_mid_drain", 1, {{1, 100}, {1, 100}, {2, 50}, {2, 50}},
       {audio(1, 200), event(k_first_audio_2), audio(2, 100)}},
      {"new_generation_first", 1, {{2, 160}}, {event(k_first_audio_2), audio(2, 160)}},
      {"generation_change_before_long_record", 1, {{1, 100}, {2, 5000}},
       {audio(1, 100), event(k_first_audio_2), audio(2, 4096), audio(2, 904)}},
      {"negative_generation", 1, {{1, 10}, {-1, 10}},
       {audio(1, 10), event(R"({"ev":"first-audio","gen":4294967295,"ms":123.5})"), audio(-1, 10)}},
  };
}

class DrainFraming : public DrainTest, public ::testing::WithParamInterface<std::tuple<DrainCase, Start>> {};

TEST_P(DrainFraming, WritesEveryRecordAsExpectedFrames) {
  const auto& [c, start] = GetParam();
  settle_gen(c.announced);
  first_audio_set_at(1123.5);
  first_audio_set_open_at(1000);
  std::vector<float> samples = place(start.at, c.records);
  uint64_t w = ring_published();

  ASSERT_EQ(drain(), 0);
  expect_frames(c.frames, samples);
  EXPECT_EQ(ring_consumed(), w) << "every whole record is consumed";
  EXPECT_EQ(ring_published(), w);
}

INSTANTIATE_TEST_SUITE_P(Drain, DrainFraming,
                         ::testing::Combine(::testing::ValuesIn(drain_cases()), ::testing::ValuesIn(k_starts)),
                         [](const auto& pi) {
                           return std::string(std::get<0>(pi.param).name) + "_" + std::get<1>(pi.param).name;
                         });

TEST_F(DrainTest, GenerationIsAnnouncedOnceAcrossDrains) {
  settle_gen(4);
  first_audio_set_at(20.5);
  first_audio_set_open_at(10);
  std::vector<float> a = place(0, {{5, 10}});
  ASSERT_EQ(drain(), 0);
  expect_frames({event(R"({"ev":"first-audio","gen":5,"ms":10.5})"), audio(5, 10)}, a);

  use_fake();
  std::vector<float> b = place(ring_published(), {{5, 10}});
  ASSERT_EQ(drain(), 0);
  expect_frames({audio(5, 10)}, b);
}

// A generation's first records may be drained only after a later open has
// replaced the open time: its "first-audio" still gives its own delay, from
// its own open to its own first audio, never the later open's (which would
// even be negative).
TEST_F(DrainTest, FirstAudioGivesItsOwnDelayWhateverOpensCameSince) {
  settle_gen(4);
  std::vector<float> s = samples_from(0, 160);
  auto first_audio = [](int32_t gen, double ms) {
    char text[160];
    snprintf(text, sizeof text, R"({"ev":"first-audio","gen":%d,"ms":%.1f})", gen, ms);
    return std::string(text);
  };

  const double open5 = now_ms() - 100;
  first_audio_set_open_at(open5);
  callbacks_set_gen(5);
  callbacks_set_streaming(1);
  on_data(nullptr, nullptr, s.data(), 160);
  const double first5 = first_audio_first_at();
  // The next open begins before the writer has read anything of gen 5.
  const double open6 = now_ms() + 60000;
  first_audio_set_open_at(open6);
  callbacks_set_gen(6);
  ASSERT_EQ(drain(), 0);
  std::vector<Frame> got = parse_frames(FakeOut::bytes);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, first_audio(5, first5 - open5));
  EXPECT_GE(first5 - open5, 100.0);

  use_fake();
  first_audio_set_open_at(now_ms() - 30);  // gen 6's open, as it really began
  const double open6_real = first_audio_open_at();
  on_data(nullptr, nullptr, s.data(), 160);
  ASSERT_EQ(drain(), 0);
  got = parse_frames(FakeOut::bytes);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, first_audio(6, first_audio_first_at() - open6_real));
  callbacks_set_streaming(0);
}

class DrainTooFewBytes : public DrainTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(DrainTooFewBytes, WritesNothing) {
  settle_gen(3);
  const uint64_t r = k_end - 3;
  memset(ring_storage(), 0x11, k_ring_bytes);  // whatever lies there is no record yet
  ring_reset(r, r + GetParam());
  EXPECT_EQ(drain(), 0);
  EXPECT_EQ(FakeOut::calls(), 0u);
  EXPECT_EQ(ring_consumed(), r);
}

INSTANTIATE_TEST_SUITE_P(Drain, DrainTooFewBytes, ::testing::Values(0u, 4u, 7u));

struct DrainFail {
  const char* name;
  std::vector<Rec> records;  // drained with generation 3 announced
  size_t fail_call;          // 1-based write call that fails with EPIPE
  int64_t ring_r_after;      // bytes past the start; -1: not checked
};
void PrintTo(const DrainFail& c, std::ostream* os) { *os << c.name; }

class DrainFails : public DrainTest, public ::testing::WithParamInterface<DrainFail> {};

TEST_P(DrainFails, ReturnsMinusOneAndKeepsTheRecordInHand) {
  const DrainFail& c = GetParam();
  settle_gen(3);
  std::vector<Step> steps(c.fail_call - 1, Step{Act::all});
  steps.push_back({Act::epipe});
  use_fake(steps);
  const uint64_t start = k_end - 4;
  place(start, c.records);

  EXPECT_EQ(drain(), -1);
  EXPECT_EQ(FakeOut::calls(), c.fail_call) << "nothing is written after the failed write";
  if (c.ring_r_after >= 0) {
    EXPECT_EQ(ring_consumed() - start, static_cast<uint64_t>(c.ring_r_after));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Drain, DrainFails,
    ::testing::Values(
        // The frames of one drain go out in one write; a record copied into it
        // is consumed, so only a record that had to wait for room is in hand.
        DrainFail{"long_record", {{3, 10000}}, 1, 8 + 40000},
        DrainFail{"first_audio_event", {{4, 10}}, 1, 8 + 40},
        DrainFail{"pending_frames", {{3, 10}, {4, 10}, {4, 5000}}, 1, 3 * 8 + 40 + 40 + 20000},
        // A full batch (16 frames of 4096 samples) is written before the next
        // record is taken; when that write fails, the record stays in the ring.
        DrainFail{"record_after_a_full_batch", std::vector<Rec>(17, Rec{3, 4096}), 1, 16 * (8 + 16384)},
        DrainFail{"second_batch", std::vector<Rec>(40, Rec{3, 4096}), 2, 32 * (8 + 16384)},
        DrainFail{"long_record_past_a_full_batch", {{3, 20 * 4096}}, 1, 0}),
    case_name);

}  // namespace
