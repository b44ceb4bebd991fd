// The sample ring (ring/ring.cpp): its pages in memory from the start, where a
// record lands, the room it needs and the gaps that drops leave, how far the
// consumer reads, and one producer with one consumer on two threads.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ring/ring.h"
#include "ring_support.h"
#include "unit_support.h"

namespace {

using namespace unit;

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

bool ring_untouched() {
  for (uint64_t i = 0; i < k_ring_bytes; ++i)
    if (ring_storage()[i] != k_fill) return false;
  return true;
}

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

}  // namespace
