// "silent" and "sound" (output/silence.cpp) where the drain tells them among the
// audio, and the asks the drain follows (status/silence_ask.cpp): which
// generation asked, as the latest open of each number said.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "capture/first_audio.h"
#include "output/output.h"
#include "ring/ring.h"
#include "status/status.h"
#include "drain_support.h"
#include "output_support.h"
#include "unit_support.h"

namespace {

using namespace unit;

// ---- Drain: "silent" and "sound" ------------------------------------------------

// What the silence cases put in the ring, in order: a record, a gap left by
// dropped records, or the end of a writer cycle (a drain).
enum class PieceKind { record, gap, cycle };
struct Piece {
  PieceKind kind;
  int32_t gen = 0;
  std::vector<int32_t> runs = {};  // the record's samples: -n for n exact zeros, +n for n that are not
};

// n exact zeros, or n samples that are not, as 10 ms records (the last one shorter).
std::vector<Piece> records_of(int32_t gen, int32_t n) {
  std::vector<Piece> out;
  const int32_t sign = n < 0 ? -1 : 1;
  for (int32_t left = n * sign; left > 0; left -= 160) out.push_back({PieceKind::record, gen, {sign * std::min(left, 160)}});
  return out;
}
std::vector<Piece> zeros(int32_t gen, int32_t n) { return records_of(gen, -n); }
std::vector<Piece> sound(int32_t gen, int32_t n) { return records_of(gen, n); }
Piece record(int32_t gen, std::vector<int32_t> runs) { return {PieceKind::record, gen, std::move(runs)}; }
const Piece k_gap{PieceKind::gap};
const Piece k_cycle{PieceKind::cycle};

std::vector<Piece> join(std::initializer_list<std::vector<Piece>> parts) {
  std::vector<Piece> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An event and the audio samples written before it, all generations together.
struct Mark {
  std::string text;
  uint64_t at;
  bool operator==(const Mark&) const = default;
};
void PrintTo(const Mark& m, std::ostream* os) { *os << m.text << " @" << m.at; }

std::string silent_ev(int32_t g) { return R"({"ev":"silent","gen":)" + std::to_string(g) + "}"; }
std::string sound_ev(int32_t g) { return R"({"ev":"sound","gen":)" + std::to_string(g) + "}"; }
std::string first_ev(int32_t g) { return R"({"ev":"first-audio","gen":)" + std::to_string(g) + R"(,"ms":123.5})"; }
const std::string k_overflow = R"({"ev":"overflow"})";

struct SilenceCase {
  const char* name;
  std::vector<int32_t> asking;  // the generations whose open asked; generation 2 was announced before
  std::vector<Piece> pieces;
  std::vector<Mark> marks;
};
void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }

std::vector<SilenceCase> silence_cases() {
  return {
      // Counted from the generation's first audio; told once per stretch.
      {"second_of_zeros_from_the_first_audio", {3}, join({zeros(3, 17600), sound(3, 320)}),
       {{silent_ev(3), 16000}, {sound_ev(3), 17600}}},
      {"told_once_however_long_the_silence", {3}, join({zeros(3, 48000), sound(3, 160), zeros(3, 16000)}),
       {{silent_ev(3), 16000}, {sound_ev(3), 48000}, {silent_ev(3), 48000 + 160 + 16000}}},
      // One zero short of the second, twice over: never silence.
      {"one_short_of_a_second_is_no_silence", {3},
       join({zeros(3, 15840), {record(3, {-159, 1, -159, 1})}, zeros(3, 15840), {record(3, {-159, 1})}}), {}},
      {"exactly_a_second_ending_a_record", {3}, join({sound(3, 160), zeros(3, 16000), sound(3, 160)}),
       {{silent_ev(3), 16160}, {sound_ev(3), 16160}}},
      // The second completes inside a record, counted from the last sound
      // inside an earlier one: both events split their records.
      {"events_split_records_where_they_fall", {3},
       join({{record(3, {10, -150})}, zeros(3, 15840), {record(3, {-10, -100, 50})}, sound(3, 160)}),
       {{silent_ev(3), 160 + 15840 + 10}, {sound_ev(3), 160 + 15840 + 110}}},
      // The count goes on across the drains of writer cycles, and so does a silence told.
      {"count_goes_on_across_cycles", {3},
       join({zeros(3, 8000), {k_cycle}, zeros(3, 7999), {k_cycle}, {record(3, {-1, 5})}, {k_cycle}, sound(3, 160)}),
       {{silent_ev(3), 16000}, {sound_ev(3), 16000}}},
      {"silence_told_goes_on_across_cycles", {3}, join({zeros(3, 16000), {k_cycle}, zeros(3, 640), {k_cycle}, sound(3, 1)}),
       {{silent_ev(3), 16000}, {sound_ev(3), 16640}}},
      // Missing audio is neither silence nor sound.
      {"gap_neither_ends_the_count_nor_adds_to_it", {3}, join({zeros(3, 8000), {k_gap}, zeros(3, 8000), sound(3, 160)}),
       {{k_overflow, 8000}, {silent_ev(3), 16000}, {sound_ev(3), 16000}}},
      {"gap_after_silent_is_no_sound", {3}, join({zeros(3, 16000), {k_gap}, zeros(3, 160), sound(3, 160)}),
       {{silent_ev(3), 16000}, {k_overflow, 16000}, {sound_ev(3), 16160}}},
      // A new generation starts its own count, and only a generation that asked is told.
      {"new_generation_counts_anew", {3, 4}, join({zeros(3, 12000), zeros(4, 12000), zeros(4, 4000)}),
       {{first_ev(4), 12000}, {silent_ev(4), 12000 + 16000}}},
      {"silence_told_ends_with_its_generation", {3, 4}, join({zeros(3, 16000), zeros(4, 160), sound(4, 160)}),
       {{silent_ev(3), 16000}, {first_ev(4), 16000}}},
      {"only_the_generation_that_asked", {4}, join({zeros(3, 20000), zeros(4, 20000)}),
       {{first_ev(4), 20000}, {silent_ev(4), 36000}}},
      {"nothing_without_the_ask", {}, join({zeros(3, 20000), sound(3, 160), zeros(3, 20000)}), {}},
  };
}

class DrainSilence : public DrainTest,
                     public ::testing::WithParamInterface<std::tuple<SilenceCase, Start>> {};

// A gap marker, as the producer leaves it where it dropped records.
void put_gap() {
  const uint64_t w = ring_published();
  const uint8_t head[8] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  for (uint64_t i = 0; i < 8; ++i) ring_storage()[(w + i) & k_ring_mask] = head[i];
  ring_reset(ring_consumed(), w + 8);
}

TEST_P(DrainSilence, EventsStandAmongTheAudioWhereTheyHappened) {
  const auto& [c, start] = GetParam();
  // Each open records its ask before its generation's first audio.
  settle_gen(2);
  first_audio_set_at(1123.5);
  first_audio_set_open_at(1000);
  for (int32_t g : {3, 4}) silence_ask(g, std::find(c.asking.begin(), c.asking.end(), g) != c.asking.end());

  ring_reset(start.at);
  std::vector<float> sent;
  std::vector<int32_t> gens;  // of each sample sent
  for (const Piece& p : c.pieces) {
    if (p.kind == PieceKind::cycle) {
      ASSERT_EQ(drain(), 0);
    } else if (p.kind == PieceKind::gap) {
      put_gap();
    } else {
      std::vector<float> s;
      for (int32_t run : p.runs) {
        for (int32_t i = 0; i < std::abs(run); ++i) {
          // Both zeros are zero: a muted input may give either.
          if (run < 0) s.push_back(i % 2 ? -0.0f : 0.0f);
          else s.push_back(sample_value(static_cast<uint32_t>(sent.size() + s.size())));
        }
      }
      ASSERT_TRUE(ring_append(p.gen, s.data(), static_cast<uint32_t>(s.size())));
      sent.insert(sent.end(), s.begin(), s.end());
      gens.insert(gens.end(), s.size(), p.gen);
    }
  }
  ASSERT_EQ(drain(), 0);

  std::vector<Mark> marks;
  std::string pcm;
  uint64_t at = 0;
  for (const Frame& f : parse_frames(FakeOut::bytes)) {
    if (f.kind == k_kind_status) {
      marks.push_back({f.payload, at});
      continue;
    }
    ASSERT_LE(f.samples(), k_frame_max_samples);
    ASSERT_LE(at + f.samples(), gens.size());
    for (uint32_t i = 0; i < f.samples(); ++i) ASSERT_EQ(f.gen, gens[at + i]) << "sample " << at + i;
    pcm += f.payload;
    at += f.samples();
  }
  std::vector<Mark> expected{{first_ev(3), 0}};
  expected.insert(expected.end(), c.marks.begin(), c.marks.end());
  EXPECT_EQ(marks, expected);
  EXPECT_TRUE(pcm == float_bytes(sent)) << "audio lost, duplicated, reordered or changed";
  EXPECT_EQ(ring_consumed(), ring_published());
}

INSTANTIATE_TEST_SUITE_P(Drain, DrainSilence,
                         ::testing::Combine(::testing::ValuesIn(silence_cases()), ::testing::ValuesIn(k_starts)),
                         [](const auto& pi) {
                           return std::string(std::get<0>(pi.param).name) + "_" + std::get<1>(pi.param).name;
                         });

// A record longer than a frame is cut at frame lengths, and where an event
// falls: the frames around the split keep their lengths otherwise.
TEST_F(DrainTest, SilenceInsideALongRecordSplitsOnlyTheFrameItFallsIn) {
  settle_gen(2);
  first_audio_set_at(1123.5);
  first_audio_set_open_at(1000);
  silence_ask(3, true);
  std::vector<float> s(20000, 0.0f);
  ASSERT_TRUE(ring_append(3, s.data(), 20000));
  ASSERT_EQ(drain(), 0);
  expect_frames({event(first_ev(3)), audio(3, 4096), audio(3, 4096), audio(3, 4096), audio(3, 3712), event(silent_ev(3)), audio(3, 384),
                 audio(3, 3616)},
                s);
}

// Records that join into one frame join as before on either side of an event.
TEST_F(DrainTest, SoundSplitsTheRunOfRecordsJustBeforeIt) {
  settle_gen(2);
  first_audio_set_at(1123.5);
  first_audio_set_open_at(1000);
  silence_ask(3, true);
  std::vector<float> s(16000 + 480, 0.0f);
  s[16000 + 200] = 0.25f;
  for (uint32_t at = 0; at < s.size(); at += 160) ASSERT_TRUE(ring_append(3, s.data() + at, 160));
  ASSERT_EQ(drain(), 0);
  // 25 records of 160 fill each frame to 4000: the silence completes after
  // the 4th frame's last record, the sound comes 200 samples later.
  expect_frames({event(first_ev(3)), audio(3, 4000), audio(3, 4000), audio(3, 4000), audio(3, 4000),
                 event(silent_ev(3)), audio(3, 200),
                 event(sound_ev(3)), audio(3, 280)},
                s);
}

// Where the audio library resamples, its filter leaves the smallest subnormals
// behind after a signal, for good: that dust is silence, and the first normal
// sample after it, however small, is sound.
TEST_F(DrainTest, SubnormalDustIsSilenceAndTheSmallestNormalIsSound) {
  settle_gen(2);
  first_audio_set_at(1123.5);
  first_audio_set_open_at(1000);
  silence_ask(3, true);
  const float dust = std::numeric_limits<float>::denorm_min();
  std::vector<float> s(16000 + 480);
  for (size_t i = 0; i < s.size(); ++i) s[i] = i % 3 == 0 ? dust : i % 3 == 1 ? -dust : 0.0f;
  s[200] = std::numeric_limits<float>::min() * 0.999f;  // the largest subnormal: still silence
  s[16000 + 200] = std::numeric_limits<float>::min();
  for (uint32_t at = 0; at < s.size(); at += 160) ASSERT_TRUE(ring_append(3, s.data() + at, 160));
  ASSERT_EQ(drain(), 0);
  expect_frames({event(first_ev(3)), audio(3, 4000), audio(3, 4000), audio(3, 4000), audio(3, 4000),
                 event(silent_ev(3)), audio(3, 200),
                 event(sound_ev(3)), audio(3, 280)},
                s);
}

// The drain looks up each generation's ask when it meets its records: the
// latest open of a number wins, and a generation is forgotten only after
// sixteen opens came since.
TEST(SilenceAsk, LatestOpenOfANumberWinsAndSixteenAreKept) {
  silence_ask_forget();
  EXPECT_FALSE(silence_asked(7)) << "never opened";
  silence_ask(7, true);
  EXPECT_TRUE(silence_asked(7));
  silence_ask(7, false);
  EXPECT_FALSE(silence_asked(7));
  silence_ask(7, true);
  for (int32_t g = 100; g < 115; ++g) silence_ask(g, false);
  EXPECT_TRUE(silence_asked(7)) << "fifteen opens since";
  silence_ask(115, false);
  EXPECT_FALSE(silence_asked(7)) << "sixteen opens since";
  silence_ask_forget();
  EXPECT_FALSE(silence_asked(115));
}

}  // namespace
