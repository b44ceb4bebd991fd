// The capture side without a device: the sample ring, the data callback that
// fills it, the notification callback, and the session check with nothing open.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture/callbacks.h"
#include "capture/context.h"
#include "capture/dev_lock.h"
#include "capture/device.h"
#include "capture/first_audio.h"
#include "capture/open.h"
#include "capture/session.h"
#include "capture/stall_watch.h"
#include "output/output.h"
#include "platform/audio_backend.h"
#include "platform/awake_clock.h"
#include "platform/clock.h"
#include "platform/wake_sem.h"
#include "ring/ring.h"
#include "unit_support.h"

namespace {

using namespace unit;

constexpr uint64_t k_end = k_ring_bytes;
constexpr uint8_t k_fill = 0xEE;  // what the ring holds where no record was put

// The element of mincore's vector: unsigned char on Linux, char on Apple.
template <class F>
struct vec_of;
template <class R, class A, class B, class V>
struct vec_of<R (*)(A, B, V*)> {
  using type = V;
};
template <class R, class A, class B, class V>
struct vec_of<R (*)(A, B, V*) noexcept> {
  using type = V;
};
using mincore_vec_t = vec_of<decltype(&mincore)>::type;

// ---- Records ---------------------------------------------------------------------

// A record as it must lie in the ring: gen, count (both LE), then the samples.
std::vector<uint8_t> record_bytes(int32_t gen, const std::vector<float>& s) {
  std::vector<uint8_t> b(k_record_header + 4 * s.size());
  auto g = static_cast<uint32_t>(gen);
  auto n = static_cast<uint32_t>(s.size());
  for (int i = 0; i < 4; ++i) {
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(g >> (8 * i));
    b[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(n >> (8 * i));
  }
  memcpy(b.data() + k_record_header, s.data(), 4 * s.size());
  return b;
}

// The bytes of the ring from counter value at, across the end if need be.
std::vector<uint8_t> ring_bytes_at(uint64_t at, size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = ring_storage()[(at + i) & k_ring_mask];
  return b;
}

// The header of the record at counter value at, read byte by byte.
void header_at(uint64_t at, int32_t& gen, uint32_t& count) {
  std::vector<uint8_t> b = ring_bytes_at(at, k_record_header);
  gen = static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
  count = b[4] | b[5] << 8 | b[6] << 16 | static_cast<uint32_t>(b[7]) << 24;
}

bool ring_untouched() {
  for (uint64_t i = 0; i < k_ring_bytes; ++i)
    if (ring_storage()[i] != k_fill) return false;
  return true;
}

void fill_ring() { memset(ring_storage(), k_fill, k_ring_bytes); }

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_process_state(); }

  void TearDown() override { set_frame_output(-1, discard_write); }
};

// ---- ring_alloc ------------------------------------------------------------------------

// Every page of the ring is in memory once it is allocated, before any record
// is written: the capture callback must never be the one to fault it in.
TEST_F(CaptureTest, RingPagesAreResidentFromTheStart) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first = reinterpret_cast<uintptr_t>(ring_storage()) / page * page;
  const uintptr_t end = reinterpret_cast<uintptr_t>(ring_storage()) + k_ring_bytes;
  std::vector<mincore_vec_t> resident((end - first + page - 1) / page);
  ASSERT_EQ(mincore(reinterpret_cast<void*>(first), end - first, resident.data()), 0) << strerror(errno);
  size_t missing = 0;
  for (auto r : resident) missing += (r & 1) ? 0 : 1;
  EXPECT_EQ(missing, 0u) << "of " << resident.size() << " pages";
}

// ---- ring_append: where a record lands ----------------------------------------------

struct Place {
  const char* name;
  uint64_t start;
  uint32_t n;
};
void PrintTo(const Place& c, std::ostream* os) { *os << c.name; }

class RingPlacement : public CaptureTest, public ::testing::WithParamInterface<Place> {};

TEST_P(RingPlacement, RecordLandsAtCounterModRingSize) {
  const Place& p = GetParam();
  fill_ring();
  ring_reset(p.start);
  const int32_t gen = -123456;
  std::vector<float> s = samples_from(1000, p.n);

  ASSERT_TRUE(ring_append(gen, s.data(), p.n));
  std::vector<uint8_t> expected = record_bytes(gen, s);
  EXPECT_EQ(ring_published(), p.start + expected.size());
  EXPECT_EQ(ring_consumed(), p.start);
  EXPECT_FALSE(ring_gap_pending());
  EXPECT_EQ(ring_bytes_at(p.start, expected.size()), expected);
  EXPECT_EQ(ring_storage()[(p.start - 1) & k_ring_mask], k_fill) << "byte before the record written";
  EXPECT_EQ(ring_storage()[(p.start + expected.size()) & k_ring_mask], k_fill) << "byte after the record written";

  // The consumer's view of the same record: its samples in at most two parts,
  // the second only where the buffer's end cuts them.
  RingRecord rec;
  ASSERT_TRUE(ring_peek(ring_published(), rec));
  EXPECT_EQ(rec.gen, gen);
  EXPECT_EQ(rec.count, p.n);
  EXPECT_EQ(rec.end, p.start + expected.size());
  EXPECT_EQ(rec.part_bytes[0] + rec.part_bytes[1], 4 * uint64_t{p.n});
  const uint64_t samples_at = (p.start + k_record_header) & k_ring_mask;
  EXPECT_EQ(rec.part[0], ring_storage() + samples_at);
  EXPECT_EQ(rec.part_bytes[0], std::min(4 * uint64_t{p.n}, k_ring_bytes - samples_at));
  if (rec.part_bytes[1] > 0) {
    EXPECT_EQ(rec.part[1], ring_storage());
  }
  std::vector<float> back(p.n);
  ring_copy_samples(rec, 0, p.n, back.data());
  EXPECT_EQ(memcmp(back.data(), s.data(), 4 * s.size()), 0);
  // Any run of samples, wherever the cut falls.
  if (p.n >= 3) {
    std::vector<float> mid(p.n - 2);
    ring_copy_samples(rec, 1, p.n - 2, mid.data());
    EXPECT_EQ(memcmp(mid.data(), s.data() + 1, 4 * mid.size()), 0);
  }
  ring_consume(rec);
  EXPECT_EQ(ring_consumed(), rec.end);
  EXPECT_FALSE(ring_peek(ring_published(), rec)) << "the one record is consumed";
}

INSTANTIATE_TEST_SUITE_P(
    Ring, RingPlacement,
    ::testing::Values(Place{"at_start", 0, 160}, Place{"mid_ring", 123456, 160},
                      // gen in the last 4 bytes, count in the first 4, samples from offset 4
                      Place{"header_split", k_end - 4, 160},
                      // header fills the end; samples from offset 0, uncut
                      Place{"header_at_end", k_end - 8, 160},
                      // 12 sample bytes before the end, the rest from offset 0
                      Place{"samples_split", k_end - 20, 160},
                      Place{"ends_at_end", k_end - 8 - 640, 160},
                      Place{"gen_split_unaligned", k_end - 2, 3},
                      Place{"count_split_unaligned", k_end - 6, 3},
                      Place{"sample_split_unaligned", k_end - 10, 3},
                      Place{"far_counter", (uint64_t{7} << 40) + k_end - 4, 5}),
    case_name);

// ---- ring_append: room ----------------------------------------------------------------

struct Room {
  const char* name;
  uint64_t free;  // bytes free before the append
  uint32_t n;
  bool fits;
};
void PrintTo(const Room& c, std::ostream* os) { *os << c.name; }

class RingRoom : public CaptureTest, public ::testing::WithParamInterface<Room> {};

TEST_P(RingRoom, RecordFitsWholeOrIsDroppedWhole) {
  const Room& c = GetParam();
  fill_ring();
  const uint64_t r = 5 * k_end + 12;
  const uint64_t w = r + (k_ring_bytes - c.free);
  ring_reset(r, w);
  std::vector<float> s = samples_from(0, c.n);

  EXPECT_EQ(ring_append(9, s.data(), c.n), c.fits);
  EXPECT_EQ(ring_consumed(), r);
  if (c.fits) {
    EXPECT_EQ(ring_published(), w + k_record_header + 4 * uint64_t{c.n});
    EXPECT_FALSE(ring_gap_pending());
    EXPECT_EQ(ring_bytes_at(w, k_record_header + 4 * size_t{c.n}), record_bytes(9, s));
  } else {
    EXPECT_EQ(ring_published(), w);
    EXPECT_TRUE(ring_gap_pending());
    EXPECT_TRUE(ring_untouched()) << "a dropped record wrote into the ring";
  }
}

constexpr uint32_t k_largest = (k_ring_bytes - k_record_header - k_gap_reserve) / 4;

// A record fits when the gap reserve stays free behind it (648 + 8 for a period).
INSTANTIATE_TEST_SUITE_P(Ring, RingRoom,
                         ::testing::Values(Room{"exact_fit", 656, 160, true}, Room{"roomy", 660, 160, true},
                                           Room{"one_byte_short", 655, 160, false},
                                           Room{"one_sample_short", 652, 160, false},
                                           Room{"no_room_left_for_a_gap_marker", 648, 160, false},
                                           Room{"header_only_room", 8, 1, false}, Room{"full", 0, 1, false},
                                           Room{"largest_record", k_ring_bytes, k_largest, true},
                                           Room{"beyond_largest", k_ring_bytes, k_largest + 1, false}),
                         case_name);

TEST_F(CaptureTest, FullRingDropsUntilTheReaderFreesSpace) {
  const uint64_t start = k_end - 4;
  ring_reset(start);
  std::vector<float> one = samples_from(0, 1);
  std::vector<float> three = samples_from(0, 3);
  const uint32_t rest = static_cast<uint32_t>((k_ring_bytes - 20 - k_record_header - k_gap_reserve) / 4);
  std::vector<float> big = samples_from(0, rest);

  ASSERT_TRUE(ring_append(1, three.data(), 3));  // 20 bytes
  ASSERT_TRUE(ring_append(1, big.data(), rest));
  EXPECT_EQ(ring_published() - ring_consumed(), k_ring_bytes - k_gap_reserve)
      << "an exact fill uses the whole ring but the gap reserve";
  EXPECT_FALSE(ring_gap_pending());

  const uint64_t full_w = ring_published();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ring_append(2, one.data(), 1));
  EXPECT_EQ(ring_published(), full_w);
  EXPECT_TRUE(ring_gap_pending());

  // The reader takes the first record: 28 bytes free again. The first record
  // after the drops takes the gap's 8-byte marker with it.
  RingRecord first;
  ASSERT_TRUE(ring_peek(ring_published(), first));
  ASSERT_EQ(first.end, start + 20);
  ring_consume(first);
  std::vector<float> two = samples_from(50, 2);
  EXPECT_FALSE(ring_append(3, two.data(), 2)) << "16 bytes, the gap's 8 and the reserve's 8 do not fit in 28";
  EXPECT_TRUE(ring_gap_pending()) << "the gap is not marked yet";
  ASSERT_TRUE(ring_append(4, two.data(), 1));
  EXPECT_EQ(ring_published() - ring_consumed(), k_ring_bytes - k_gap_reserve);
  int32_t g = 0;
  uint32_t n = 0;
  header_at(full_w, g, n);
  EXPECT_EQ(n, k_gap_count) << "the gap stands where the audio was cut";
  header_at(full_w + k_record_header, g, n);
  EXPECT_EQ(g, 4);
  EXPECT_EQ(n, 1u);
  header_at(start + 20, g, n);
  EXPECT_EQ(g, 1) << "the unread record was overwritten";
  EXPECT_EQ(n, rest);
  EXPECT_FALSE(ring_gap_pending()) << "the marker takes the flag's place";
  // A gap that the device's close finds still unmarked is marked then.
  ring_reset(ring_published() - (k_ring_bytes - 100), ring_published());  // 100 bytes free
  EXPECT_FALSE(ring_append(5, big.data(), 100));
  EXPECT_TRUE(ring_mark_gap());
  header_at(ring_published() - k_record_header, g, n);
  EXPECT_EQ(n, k_gap_count);
  EXPECT_FALSE(ring_gap_pending());
  EXPECT_FALSE(ring_mark_gap()) << "no gap pending: nothing to mark";
}

// A lone marker may take the reserve; a gap that follows it before any record
// is the same gap in the stream (no audio between them), so it is not marked twice.
TEST_F(CaptureTest, GapRightBehindALoneMarkerIsTheSameGap) {
  ring_reset(1000, 1000 + k_ring_bytes - 12);  // a record's reserve and 4 bytes more
  float x = 1;
  EXPECT_FALSE(ring_append(7, &x, 1));
  ASSERT_TRUE(ring_mark_gap());
  const uint64_t marked_w = ring_published();
  EXPECT_EQ(ring_published() - ring_consumed(), k_ring_bytes - 4);

  EXPECT_FALSE(ring_append(8, &x, 1));
  EXPECT_TRUE(ring_gap_pending());
  EXPECT_FALSE(ring_mark_gap());
  EXPECT_EQ(ring_published(), marked_w) << "a second marker with no audio before it";
  EXPECT_FALSE(ring_gap_pending()) << "the gap is marked already";
}

// ---- ring_peek: how far the consumer reads ---------------------------------------

struct PeekEnd {
  const char* name;
  uint64_t end;  // bytes past the first record's start; UINT64_MAX: no bound but what is published
  int records;   // how many of the two records peek hands out
};
void PrintTo(const PeekEnd& c, std::ostream* os) { *os << c.name; }

class RingPeekEnd : public CaptureTest, public ::testing::WithParamInterface<PeekEnd> {};

// Two records (648 and 20 bytes) across the buffer's end, and unpublished bytes
// behind them: the consumer gets whole published records that end by end, no more.
TEST_P(RingPeekEnd, HandsOutWholeRecordsUpToEnd) {
  const PeekEnd& c = GetParam();
  fill_ring();
  const uint64_t start = k_end - 4;
  ring_reset(start);
  std::vector<float> a = samples_from(0, 160);
  std::vector<float> b = samples_from(500, 3);
  ASSERT_TRUE(ring_append(1, a.data(), 160));
  ASSERT_TRUE(ring_append(2, b.data(), 3));
  const uint64_t end = c.end == UINT64_MAX ? UINT64_MAX : start + c.end;

  int got = 0;
  RingRecord rec;
  while (ring_peek(end, rec)) {
    ASSERT_LT(got, 2) << "a record past the two published";
    EXPECT_EQ(rec.gen, got + 1);
    EXPECT_EQ(rec.count, got == 0 ? 160u : 3u);
    RingRecord again;
    ASSERT_TRUE(ring_peek(end, again));
    EXPECT_EQ(again.end, rec.end) << "a peek consumes nothing";
    ring_consume(rec);
    ++got;
  }
  EXPECT_EQ(got, c.records);
  EXPECT_EQ(ring_consumed(), start + (c.records == 0 ? 0 : c.records == 1 ? 648 : 668));
}

INSTANTIATE_TEST_SUITE_P(Ring, RingPeekEnd,
                         ::testing::Values(PeekEnd{"everything_published", 668, 2},
                                           PeekEnd{"no_bound_stops_at_what_is_published", UINT64_MAX, 2},
                                           PeekEnd{"end_of_the_first_record", 648, 1},
                                           PeekEnd{"end_inside_the_second_record", 660, 1},
                                           PeekEnd{"end_inside_the_first_header", 4, 0},
                                           PeekEnd{"end_inside_the_first_samples", 100, 0},
                                           PeekEnd{"end_at_the_start", 0, 0}),
                         case_name);

// An event may be stamped before audio that a drain has consumed since: its end
// lies behind the read counter, and nothing is read for it.
TEST_F(CaptureTest, PeekWithAnEndBehindTheReaderReadsNothing) {
  ring_reset(1000);
  float x = 1;
  ASSERT_TRUE(ring_append(1, &x, 1));
  ASSERT_TRUE(ring_append(2, &x, 1));
  RingRecord rec;
  ASSERT_TRUE(ring_peek(ring_published(), rec));
  ring_consume(rec);
  EXPECT_FALSE(ring_peek(1000, rec));
  EXPECT_FALSE(ring_peek(1004, rec));
  EXPECT_EQ(ring_consumed(), 1012u);
}

// One producer, one consumer, many laps: every record arrives whole and in order.
TEST_F(CaptureTest, ProducerAndConsumerOnTwoThreads) {
  constexpr uint32_t k_records = 6000;
  auto count_of = [](uint32_t seq) { return 1 + (seq * 37) % 900; };
  const uint64_t start = k_end - 4;
  ring_reset(start);
  std::atomic<bool> producer_done{false};

  std::thread producer([&] {
    std::vector<float> s;
    for (uint32_t seq = 0; seq < k_records; ++seq) {
      s = samples_from(seq * 1000, count_of(seq));
      while (!ring_append(static_cast<int32_t>(seq), s.data(), count_of(seq))) std::this_thread::yield();
    }
    producer_done.store(true);
  });

  uint32_t next = 0;
  int bad = 0;
  std::vector<float> got;
  uint64_t r = start;
  RingRecord rec;
  while (next < k_records && bad == 0) {
    if (!ring_peek(ring_published(), rec)) {
      std::this_thread::yield();
      continue;
    }
    if (rec.count == k_gap_count) {
      // A retried record leaves the mark of its dropped attempts before it.
      r += k_record_header;
      EXPECT_EQ(rec.end, r);
      ring_consume(rec);
      continue;
    }
    if (rec.gen != static_cast<int32_t>(next) || rec.count != count_of(next)) {
      ADD_FAILURE() << "record " << next << " came as gen " << rec.gen << " count " << rec.count;
      ++bad;
      break;
    }
    got.resize(rec.count);
    ring_copy_samples(rec, 0, rec.count, got.data());
    std::vector<float> want = samples_from(next * 1000, rec.count);
    if (memcmp(got.data(), want.data(), 4 * size_t{rec.count}) != 0) {
      ADD_FAILURE() << "record " << next << " samples differ";
      ++bad;
    }
    r += k_record_header + 4 * uint64_t{rec.count};
    EXPECT_EQ(rec.end, r);
    ring_consume(rec);
    ++next;
  }
  // After a failure, keep giving the producer room so that it finishes.
  while (!producer_done.load()) {
    while (ring_peek(ring_published(), rec)) ring_consume(rec);
    std::this_thread::yield();
  }
  producer.join();
  EXPECT_EQ(next, k_records);
  EXPECT_GT(r - start, 2 * k_ring_bytes) << "the test should lap the ring";
}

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

// ---- Stall watch, under each backend's policy ---------------------------------------------

// The writer's look at the device at awake time `at` (ms after the open), after
// the capture callback has run `beats` more times since the previous look and
// the machine has slept `asleep` ms (which the writer's own clock counts).
struct Look {
  double at;
  uint32_t beats;
  double asleep = 0;
};
struct Stall {
  const char* name;
  std::vector<Look> looks;
  bool lost_pulse;      // under PulseAudio's policy
  bool lost_coreaudio;  // under Core Audio's
};
void PrintTo(const Stall& c, std::ostream* os) { *os << c.name; }

using StallUnder = std::tuple<const BackendPolicy*, Stall>;

class StallWatch : public CaptureTest, public ::testing::WithParamInterface<StallUnder> {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    policy_ = std::make_unique<PolicyInForce>(std::get<0>(GetParam()));
    std::lock_guard lock(dev_lock);
    dev_open_set(true);  // the watch only ever declares an open device lost
    stall_watch_start();
  }
  void TearDown() override {
    {
      std::lock_guard lock(dev_lock);
      stall_watch_stop();
      dev_open_set(false);
    }
    policy_.reset();
    CaptureTest::TearDown();
  }

 private:
  std::unique_ptr<PolicyInForce> policy_;
};

TEST_P(StallWatch, SilenceIsALossOnlyPastItsAllowance) {
  const auto& [policy, c] = GetParam();
  const bool lost_after = policy == &k_coreaudio_policy ? c.lost_coreaudio : c.lost_pulse;
  const double t0 = 1e6;
  double asleep = 0;
  EXPECT_GT(stall_watch_wait_ms(), 0) << "the writer must look again while a device is open";
  for (const Look& look : c.looks) {
    asleep += look.asleep;
    callbacks_add_beats(look.beats);
    awake_now.store(t0 + look.at);
    session_stall_look(t0 + look.at + asleep);  // the writer's clock runs on through a sleep
  }
  EXPECT_EQ(callbacks_lost(), lost_after ? 1 : 0);
  EXPECT_EQ(callbacks_streaming(), 0) << "never set by the watch";
  std::vector<std::string> want;
  if (lost_after) want.push_back(R"({"ev":"stopped"})");
  EXPECT_EQ(take_events(), want);
}

constexpr double k_hour = 3600e3;

INSTANTIATE_TEST_SUITE_P(
    Watch, StallWatch,
    ::testing::Combine(
        ::testing::ValuesIn(k_policies),
        ::testing::Values(
            // A source that starts late: its first call within 2 s is no loss.
            Stall{"late_first_callback", {{0, 0}, {1000, 0}, {1999, 0}, {1999.5, 1}, {2500, 0}, {2999, 0}}, false,
                  false},
            // Core Audio allows a Bluetooth headset its profile switch.
            Stall{"no_first_callback_for_two_seconds", {{0, 0}, {1000, 0}, {2000, 0}}, true, false},
            Stall{"no_first_callback_for_six_seconds", {{0, 0}, {2000, 0}, {5999, 0}, {6000, 0}}, true, true},
            Stall{"first_callback_after_a_profile_switch",
                  {{0, 0}, {1000, 0}, {5999, 0}, {5999.5, 1}, {6250, 25}, {6500, 25}},
                  true, false},
            Stall{"steady_callbacks", {{0, 1}, {250, 25}, {500, 25}, {750, 25}, {1000, 25}, {3000, 200}, {3900, 90}},
                  false, false},
            // Core Audio's allowance between callbacks covers a reroute that rebuilds the stream.
            Stall{"quiet_for_a_second_after_streaming", {{0, 0}, {10, 1}, {500, 50}, {1499, 0}, {1500, 0}}, true,
                  false},
            Stall{"almost_a_second_quiet", {{0, 0}, {10, 1}, {500, 50}, {1499, 0}}, false, false},
            Stall{"almost_six_seconds_quiet", {{0, 0}, {10, 1}, {500, 50}, {6499, 0}}, true, false},
            Stall{"quiet_for_six_seconds_after_streaming", {{0, 0}, {10, 1}, {500, 50}, {6499, 0}, {6500, 0}}, true,
                  true},
            // Time asleep is no silence: the watch counts awake time only.
            Stall{"an_hour_asleep_while_streaming", {{0, 0}, {10, 1}, {500, 50}, {750, 0, k_hour}, {1000, 0}}, false,
                  false},
            Stall{"an_hour_asleep_before_the_first_callback", {{0, 0}, {1000, 0, k_hour}, {1500, 1}, {1750, 25}},
                  false, false},
            // ...but the awake silence on either side of a sleep adds up.
            Stall{"quiet_awake_on_both_sides_of_a_sleep", {{0, 0}, {10, 1}, {500, 50}, {900, 0, k_hour}, {6500, 0}},
                  true, true})),
    policy_case_name);

// While a device is open the writer never sleeps past the watch's next look,
// warm window or not: on macOS its wait does not count time asleep, and a warm
// window that ran out during a sleep must close as soon as the writer looks
// after the wake, not after the rest of the window.
TEST_F(CaptureTest, AWarmWindowThatRanOutAsleepIsDueAtTheFirstLookAfterTheWake) {
  for (const BackendPolicy* policy : k_policies) {
    SCOPED_TRACE(policy->backend);
    PolicyInForce in_force(policy);
    const double now = now_ms();
    {
      std::lock_guard lock(dev_lock);
      dev_open_set(true);
      stall_watch_start();
    }
    hold_deadline_set(static_cast<int64_t>(now + k_hour));
    double wait = session_wait_ms(now);
    EXPECT_GE(wait, 0);
    EXPECT_EQ(wait, stall_watch_wait_ms()) << "the poll bounds the wait";
    EXPECT_LT(wait, 1000);
    EXPECT_FALSE(session_due(now + 1000));
    EXPECT_TRUE(session_due(now + k_hour + 1)) << "woken after the hour ran out asleep";
    {
      std::lock_guard lock(dev_lock);
      stall_watch_stop();
      dev_open_set(false);
    }
    hold_deadline_set(0);
    EXPECT_EQ(session_wait_ms(now), -1) << "nothing open, nothing to wait for";
  }
}

// The platform's awake clock on this build. On Linux it is the program's own
// clock, which already leaves out time suspended; on macOS it is another clock.
TEST(AwakeClock, AdvancesWithTheProgramsClockWhileAwake) {
  double a0 = awake_ms();
  double p0 = now_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double a1 = awake_ms();
  double p1 = now_ms();
  EXPECT_GE(a1 - a0, 20);
  EXPECT_GE(p1 - p0, a1 - a0 - 1) << "no clock of ours runs ahead of the program's while awake";
  EXPECT_GE(stall_watch_now_ms(), a1) << "the watch reads the awake clock when no test clock is in force";
}

// One loss is one "stopped", whether the watch or the library notices it first,
// and however often either notices it again.
TEST_F(CaptureTest, OneLossGivesOneStoppedHoweverItIsNoticed) {
  ma_device_notification stop{};
  stop.type = ma_device_notification_type_stopped;
  for (const BackendPolicy* policy : k_policies) {
    PolicyInForce in_force(policy);
    for (bool watch_first : {true, false}) {
      SCOPED_TRACE(std::string(policy->backend) + (watch_first ? ": watch first" : ": notification first"));
      callbacks_set_lost(0);
      {
        std::lock_guard lock(dev_lock);
        dev_open_set(true);
        stall_watch_start();
      }
      awake_now.store(0);
      session_stall_look(0);
      if (!watch_first) on_note(&stop);
      awake_now.store(policy->first_stall_ms + 1);  // silent since the open
      session_stall_look(policy->first_stall_ms + 1);
      if (watch_first) {
        EXPECT_EQ(callbacks_lost(), 1) << "the watch noticed it";
      }
      on_note(&stop);
      {
        std::lock_guard lock(dev_lock);
        note_loss();
        stall_watch_stop();
        dev_open_set(false);
      }
      EXPECT_EQ(callbacks_lost(), 1);
      EXPECT_EQ(take_events(), std::vector<std::string>{R"({"ev":"stopped"})"});
    }
  }
}

// ---- The audio context after its server went away ---------------------------------------

// A request with no device open reaches the server anew when the context never
// worked or its server went away; an open device keeps the context it uses,
// dead or not, and a live context that still reaches its server is kept.
struct RenewCase {
  const char* name;
  bool device_open;
  bool live;
  bool reaches_server;
  bool renew;
};

class ContextRenew : public ::testing::TestWithParam<RenewCase> {};

TEST_P(ContextRenew, OnlyWithNothingOpenAndNoServerReached) {
  const RenewCase& c = GetParam();
  EXPECT_EQ(context_should_renew(c.device_open, c.live, c.reaches_server), c.renew);
}

INSTANTIATE_TEST_SUITE_P(
    Context, ContextRenew,
    ::testing::Values(RenewCase{"live_and_reached_is_kept", false, true, true, false},
                      RenewCase{"server_gone_with_nothing_open_is_renewed", false, true, false, true},
                      RenewCase{"never_made_is_tried_again", false, false, false, true},
                      RenewCase{"server_gone_under_an_open_device_is_kept", true, true, false, false},
                      RenewCase{"never_made_under_an_open_device_is_kept", true, false, false, false},
                      RenewCase{"live_under_an_open_device_is_kept", true, true, true, false}),
    unit::case_name);

// ---- Teardown: a stop before uninit only where the backend needs one ------------------------

// A stand-in backend behind the session's real device calls: it records what
// it is asked to do, in order, and asks nothing of a server. Its stop returns
// at once; Core Audio's may never return, which is why it must not be called.
std::vector<std::string> g_backend_calls;
ma_device_descriptor g_asked_capture;  // what the last init asked of the backend

ma_result standin_device_init(ma_device*, const ma_device_config*, ma_device_descriptor*,
                              ma_device_descriptor* capture) {
  g_asked_capture = *capture;
  capture->format = ma_format_f32;
  capture->channels = 1;
  capture->sampleRate = 16000;
  capture->periodSizeInFrames = 160;
  capture->periodCount = 2;
  g_backend_calls.emplace_back("init");
  return MA_SUCCESS;
}

ma_result standin_record(const char* what) {
  g_backend_calls.emplace_back(what);
  return MA_SUCCESS;
}

ma_result standin_context_init(ma_context*, const ma_context_config*, ma_backend_callbacks* cb) {
  cb->onContextUninit = [](ma_context*) { return MA_SUCCESS; };
  cb->onDeviceInit = standin_device_init;
  cb->onDeviceStart = [](ma_device*) { return standin_record("start"); };
  cb->onDeviceStop = [](ma_device*) { return standin_record("stop"); };
  cb->onDeviceUninit = [](ma_device*) { return standin_record("uninit"); };
  return MA_SUCCESS;
}

class Teardown : public CaptureTest, public ::testing::WithParamInterface<const BackendPolicy*> {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    policy_ = std::make_unique<PolicyInForce>(GetParam());
    ma_context_config config = ma_context_config_init();
    config.custom.onContextInit = standin_context_init;
    {
      std::lock_guard lock(dev_lock);
      ASSERT_EQ(context_init_for_tests(ma_backend_custom, config), MA_SUCCESS);
    }
    context_made_ = true;
    g_backend_calls.clear();
  }
  void TearDown() override {
    if (context_made_) {
      std::lock_guard lock(dev_lock);
      context_uninit_for_tests();
    }
    policy_.reset();
    CaptureTest::TearDown();
  }

  // Starts the device on the stand-in backend, as an open does.
  void start_device() {
    std::lock_guard lock(dev_lock);
    ASSERT_EQ(device_start(nullptr), MA_SUCCESS);
  }

  // What the backend must see of a teardown under the policy in force.
  std::vector<std::string> expected_calls() const {
    if (GetParam()->stop_before_uninit) return {"init", "start", "stop", "uninit"};
    return {"init", "start", "uninit"};
  }

 private:
  std::unique_ptr<PolicyInForce> policy_;
  bool context_made_ = false;
};

TEST_P(Teardown, CloseStopsBeforeUninitOnlyWhereTheBackendNeedsIt) {
  ASSERT_NO_FATAL_FAILURE(start_device());
  {
    std::lock_guard lock(dev_lock);
    dev_open_set(true);
    stall_watch_start();
  }
  EXPECT_TRUE(session_close("closed"));
  {
    std::lock_guard lock(dev_lock);
    EXPECT_FALSE(dev_is_open());
  }
  EXPECT_EQ(g_backend_calls, expected_calls());
  EXPECT_EQ(callbacks_stopping(), 0);
  EXPECT_EQ(callbacks_lost(), 0) << "a close is never a loss";
  EXPECT_EQ(take_events(), std::vector<std::string>{R"({"ev":"closed","why":"closed"})"});
}

TEST_P(Teardown, TeardownAloneStopsBeforeUninitOnlyWhereTheBackendNeedsIt) {
  ASSERT_NO_FATAL_FAILURE(start_device());
  {
    std::lock_guard lock(dev_lock);
    device_teardown();
  }
  EXPECT_EQ(g_backend_calls, expected_calls());
  EXPECT_EQ(callbacks_stopping(), 0);
  EXPECT_EQ(take_events(), std::vector<std::string>{}) << "a teardown alone is silent";
}

// The backend is asked for 10 ms periods, and for enough of them that the
// server keeps the audio for longer than the stall watch waits: with the
// library's default of three, a server held up for 30 ms drops audio.
TEST_P(Teardown, OpenAsksTheServerToKeepMoreThanTheStallWatchWaits) {
  ASSERT_NO_FATAL_FAILURE(start_device());
  EXPECT_EQ(g_asked_capture.periodSizeInMilliseconds, 10u);
  EXPECT_EQ(g_asked_capture.periodCount * g_asked_capture.periodSizeInMilliseconds,
            static_cast<ma_uint32>(k_server_buffer_ms));
  EXPECT_GT(k_server_buffer_ms, k_pulse_policy.stall_ms);
  std::lock_guard lock(dev_lock);
  device_teardown();
}

// The policies themselves: PulseAudio's uninit needs the stop, Core Audio's
// must not have it; Core Audio allows a Bluetooth profile switch.
TEST(BackendPolicy, EachBackendHasItsOwnAndTheBuildPutsItsPlatformsInForce) {
  EXPECT_TRUE(k_pulse_policy.stop_before_uninit);
  EXPECT_FALSE(k_coreaudio_policy.stop_before_uninit);
  EXPECT_GE(k_coreaudio_policy.first_stall_ms, 5000) << "several seconds for a profile switch";
  EXPECT_GE(k_coreaudio_policy.stall_ms, k_coreaudio_policy.first_stall_ms) << "a reroute may switch a profile too";
  EXPECT_LT(k_pulse_policy.stall_ms, k_pulse_policy.first_stall_ms);
  EXPECT_STREQ(backend_policy().backend, ma_get_backend_name(platform_backend()));
  EXPECT_EQ(&backend_policy(), &platform_policy()) << "no test policy left in force";
  {
    PolicyInForce in_force(&k_coreaudio_policy);
    EXPECT_EQ(&backend_policy(), &k_coreaudio_policy);
  }
  EXPECT_EQ(&backend_policy(), &platform_policy());
}

INSTANTIATE_TEST_SUITE_P(Policies, Teardown, ::testing::ValuesIn(k_policies), policy_case_name);

// ---- Session check with nothing open ----------------------------------------------------

TEST_F(CaptureTest, SessionCheckWithoutDeviceOnlyClearsLoss) {
  callbacks_set_lost(1);
  hold_deadline_set(1);  // long past, but there is nothing to close
  session_check();
  EXPECT_EQ(callbacks_lost(), 0);
  EXPECT_EQ(hold_deadline(), 1);
  EXPECT_EQ(take_events(), std::vector<std::string>{});
}

}  // namespace
