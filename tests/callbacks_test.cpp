// The capture callbacks without a device (capture/callbacks.cpp): the data
// callback that fills the ring, stamps each generation's first audio and wakes
// the writer, and the notification callback.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/callbacks.h"
#include "capture/first_audio.h"
#include "platform/clock.h"
#include "ring/ring.h"
#include "ring_support.h"
#include "unit_support.h"

namespace {

using namespace unit;

// ---- on_data ------------------------------------------------------------------------

class OnDataTest : public CaptureTest {
 protected:
  std::vector<float> period = samples_from(0, 160);
};

struct Ignored {
  const char* name;
  bool input;
  ma_uint32 frames;
  int streaming_on;
};
void PrintTo(const Ignored& c, std::ostream* os) { *os << c.name; }

class OnDataIgnores : public OnDataTest, public ::testing::WithParamInterface<Ignored> {};

TEST_P(OnDataIgnores, NothingButTheBeat) {
  const Ignored& c = GetParam();
  ring_reset(100);
  callbacks_set_gen(9);
  first_audio_set_gen(3);
  first_audio_set_at(111.0);
  callbacks_set_streaming(c.streaming_on);
  uint32_t beats = callback_beats();

  on_data(nullptr, nullptr, c.input ? period.data() : nullptr, c.frames);
  EXPECT_EQ(ring_published(), 100u);
  EXPECT_EQ(first_audio_gen(), 3);
  EXPECT_EQ(first_audio_first_at(), 111.0);
  EXPECT_FALSE(ring_gap_pending());
  EXPECT_EQ(take_signals(), 0);
  EXPECT_EQ(callback_beats(), beats + 1);
}

INSTANTIATE_TEST_SUITE_P(OnData, OnDataIgnores,
                         ::testing::Values(Ignored{"no_input", false, 160, 1}, Ignored{"no_frames", true, 0, 1},
                                           Ignored{"not_streaming", true, 160, 0}),
                         case_name);

TEST_F(OnDataTest, AppendsOneRecordOfTheCurrentGeneration) {
  fill_ring();
  ring_reset(k_end - 8);
  callbacks_set_gen(4);
  first_audio_set_gen(4);
  first_audio_set_at(111.0);
  callbacks_set_streaming(1);
  uint32_t beats = callback_beats();

  on_data(nullptr, nullptr, period.data(), 160);
  EXPECT_EQ(ring_published(), k_end - 8 + 648);
  EXPECT_EQ(ring_bytes_at(k_end - 8, 648), record_bytes(4, period));
  EXPECT_EQ(first_audio_first_at(), 111.0) << "no stamp for a generation already stamped";
  EXPECT_EQ(take_signals(), 1);
  EXPECT_EQ(callback_beats(), beats + 1);
}

TEST_F(OnDataTest, FirstRecordOfEachGenerationIsStamped) {
  first_audio_set_gen(3);
  first_audio_set_at(-1);
  callbacks_set_gen(4);
  callbacks_set_streaming(1);

  double before = now_ms();
  on_data(nullptr, nullptr, period.data(), 160);
  double after = now_ms();
  EXPECT_EQ(first_audio_gen(), 4);
  double stamp = first_audio_first_at();
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  on_data(nullptr, nullptr, period.data(), 160);
  EXPECT_EQ(first_audio_first_at(), stamp) << "the same generation is stamped once";
  EXPECT_EQ(first_audio_gen(), 4);

  callbacks_set_gen(5);
  before = now_ms();
  on_data(nullptr, nullptr, period.data(), 160);
  after = now_ms();
  EXPECT_EQ(first_audio_gen(), 5);
  EXPECT_GE(first_audio_first_at(), before);
  EXPECT_LE(first_audio_first_at(), after);

  int32_t g = 0;
  uint32_t n = 0;
  header_at(0, g, n);
  EXPECT_EQ(g, 4);
  header_at(2 * 648, g, n);
  EXPECT_EQ(g, 5);
  EXPECT_EQ(ring_published(), 3 * 648u);
  EXPECT_EQ(take_signals(), 3);
}

TEST_F(OnDataTest, StampIsTakenEvenWhenTheRecordIsDropped) {
  ring_reset(0, k_ring_bytes - 100);  // room for less than one period
  first_audio_set_gen(3);
  first_audio_set_at(-1);
  callbacks_set_gen(4);
  callbacks_set_streaming(1);

  double before = now_ms();
  on_data(nullptr, nullptr, period.data(), 160);
  double after = now_ms();
  EXPECT_EQ(ring_published(), k_ring_bytes - 100);
  EXPECT_TRUE(ring_gap_pending());
  EXPECT_EQ(first_audio_gen(), 4);
  EXPECT_GE(first_audio_first_at(), before);
  EXPECT_LE(first_audio_first_at(), after);
  EXPECT_EQ(take_signals(), 1) << "a dropped record wakes the writer too";
}

// The callback of a held (or closing) device takes no audio, but it is still
// the ring's producer: it marks the gap the last drops left, once, and wakes
// the writer to carry it.
TEST_F(OnDataTest, HeldCallbackMarksThePendingGapOnce) {
  fill_ring();
  ring_reset(0, k_ring_bytes - 100);
  callbacks_set_gen(2);
  first_audio_set_gen(2);
  callbacks_set_streaming(1);
  on_data(nullptr, nullptr, period.data(), 160);
  ASSERT_TRUE(ring_gap_pending());
  EXPECT_EQ(take_signals(), 1);

  callbacks_set_streaming(0);
  on_data(nullptr, nullptr, period.data(), 160);
  EXPECT_EQ(ring_published(), k_ring_bytes - 100 + k_record_header);
  int32_t g = 0;
  uint32_t n = 0;
  header_at(k_ring_bytes - 100, g, n);
  EXPECT_EQ(n, k_gap_count);
  EXPECT_FALSE(ring_gap_pending());
  EXPECT_EQ(take_signals(), 1) << "the writer is woken for the marker";

  on_data(nullptr, nullptr, period.data(), 160);
  EXPECT_EQ(ring_published(), k_ring_bytes - 100 + k_record_header) << "the gap was marked twice";
  EXPECT_EQ(take_signals(), 0);
}

// Nothing stamped yet: generation 0 is a generation like any other.
TEST_F(OnDataTest, GenerationZeroAtStartIsStamped) {
  first_audio_set_at(-1);
  callbacks_set_streaming(1);
  double before = now_ms();
  on_data(nullptr, nullptr, period.data(), 160);
  EXPECT_GE(first_audio_first_at(), before);
  EXPECT_EQ(first_audio_gen(), 0);
  EXPECT_EQ(ring_bytes_at(0, 648), record_bytes(0, period));
}

TEST_F(OnDataTest, OneWakeUpPerRecordWrittenOrDropped) {
  ring_reset(0, k_ring_bytes - 2 * 648 - k_gap_reserve);  // room for exactly two periods
  callbacks_set_gen(2);
  first_audio_set_gen(2);
  callbacks_set_streaming(1);
  uint32_t beats = callback_beats();
  for (int i = 0; i < 5; ++i) on_data(nullptr, nullptr, period.data(), 160);
  EXPECT_EQ(ring_published(), k_ring_bytes - k_gap_reserve);
  EXPECT_TRUE(ring_gap_pending());
  EXPECT_EQ(take_signals(), 5);
  EXPECT_EQ(callback_beats(), beats + 5);
}

// ---- on_note -------------------------------------------------------------------------

struct Note {
  const char* name;
  ma_device_notification_type type;
  int stopping_now;
  int streaming_after;
  int lost_after;
  std::vector<std::string> events;
};
void PrintTo(const Note& c, std::ostream* os) { *os << c.name; }

class OnNote : public CaptureTest, public ::testing::WithParamInterface<Note> {};

TEST_P(OnNote, ActsOnlyOnUnrequestedStopsAndReroutes) {
  const Note& c = GetParam();
  callbacks_set_streaming(1);
  callbacks_set_lost(0);
  callbacks_set_stopping(c.stopping_now);
  ma_device_notification note{};
  note.type = c.type;

  on_note(&note);
  EXPECT_EQ(callbacks_streaming(), c.streaming_after);
  EXPECT_EQ(callbacks_lost(), c.lost_after);
  EXPECT_EQ(callbacks_stopping(), c.stopping_now);
  EXPECT_EQ(take_events(), c.events);
}

INSTANTIATE_TEST_SUITE_P(
    Notes, OnNote,
    ::testing::Values(
        Note{"rerouted", ma_device_notification_type_rerouted, 0, 1, 0, {R"({"ev":"device-changed"})"}},
        Note{"rerouted_while_stopping", ma_device_notification_type_rerouted, 1, 1, 0, {R"({"ev":"device-changed"})"}},
        Note{"stopped_unrequested", ma_device_notification_type_stopped, 0, 0, 1, {R"({"ev":"stopped"})"}},
        Note{"stopped_by_us", ma_device_notification_type_stopped, 1, 1, 0, {}},
        Note{"started", ma_device_notification_type_started, 0, 1, 0, {}},
        Note{"interruption_began", ma_device_notification_type_interruption_began, 0, 1, 0, {}},
        Note{"interruption_ended", ma_device_notification_type_interruption_ended, 0, 1, 0, {}},
        Note{"unlocked", ma_device_notification_type_unlocked, 0, 1, 0, {}}),
    case_name);

}  // namespace
