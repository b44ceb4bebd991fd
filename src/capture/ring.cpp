// The sample ring: one producer (the capture callback), one consumer (the
// writer's drain, or the probe), no lock. Two 64-bit counters that only grow tell
// full from empty; the only bytes kept free are the reserve for a gap marker.
#include <bit>
#include <cstdlib>
#include <cstring>

#include "capture/ring.h"

static_assert(std::endian::native == std::endian::little, "ring records and frames are little-endian");

uint8_t* ring = nullptr;
std::atomic<uint64_t> ring_w{0};
std::atomic<uint64_t> ring_r{0};
std::atomic<int> overflowed{0};

namespace {

void ring_put(uint64_t at, const void* src, uint64_t n) {
  uint64_t p = at & k_ring_mask;
  uint64_t first = n < k_ring_bytes - p ? n : k_ring_bytes - p;
  memcpy(ring + p, src, first);
  memcpy(ring, static_cast<const uint8_t*>(src) + first, n - first);
}

void put_header(uint64_t at, int32_t gen, uint32_t count) {
  uint8_t header[k_record_header];
  memcpy(header, &gen, 4);
  memcpy(header + 4, &count, 4);
  ring_put(at, header, sizeof header);
}

}  // namespace

bool ring_alloc() {
  ring = static_cast<uint8_t*>(malloc(k_ring_bytes));
  if (!ring) return false;
  // Make every page resident now: the first write to a page faults, and on the
  // audio thread that fault would land in the capture callback, once per page
  // in the first minute of streaming. Filled with a byte other than zero: a
  // malloc and a zero fill may be merged into calloc, which touches nothing.
  memset(ring, 0xFF, k_ring_bytes);
  return true;
}

// A record whose count is the gap's could never be written: the room test drops
// it, so no record is ever read as a gap marker.
static_assert(uint64_t{4} * k_gap_count > k_ring_bytes);

bool ring_append(int32_t gen, const float* samples, uint32_t n) {
  uint64_t bytes = uint64_t{4} * n;
  bool gap = overflowed.load() != 0;
  uint64_t need = bytes + k_record_header + (gap ? k_record_header : 0);
  uint64_t w = ring_w.load(std::memory_order_relaxed);  // only this thread stores it
  // Acquire: the reader has finished with the space it gave back.
  uint64_t r = ring_r.load(std::memory_order_acquire);
  // The reserve stays free behind the record, for the marker of a gap that may follow.
  if (k_ring_bytes - (w - r) < need + k_gap_reserve) {
    overflowed.store(1);
    return false;
  }
  uint64_t at = w;
  if (gap) {
    put_header(at, gen, k_gap_count);
    at += k_record_header;
  }
  put_header(at, gen, n);
  ring_put(at + k_record_header, samples, bytes);
  // Publish only after every byte of the record is in place: the reader reads up
  // to this counter.
  ring_w.store(w + need, std::memory_order_release);
  if (gap) overflowed.store(0);
  return true;
}

bool ring_mark_gap() {
  if (!overflowed.load()) return false;
  uint64_t w = ring_w.load(std::memory_order_relaxed);
  uint64_t r = ring_r.load(std::memory_order_acquire);
  if (k_ring_bytes - (w - r) < k_record_header) {
    // Every record leaves the reserve free behind it, so less is left only right
    // behind a marker written here, with nothing appended since: the pending gap
    // continues that one, with no audio between them to tell them apart.
    overflowed.store(0);
    return false;
  }
  put_header(w, 0, k_gap_count);
  ring_w.store(w + k_record_header, std::memory_order_release);
  overflowed.store(0);
  return true;
}

void ring_get(uint64_t at, void* dst, uint64_t n) {
  uint64_t p = at & k_ring_mask;
  uint64_t first = n < k_ring_bytes - p ? n : k_ring_bytes - p;
  memcpy(dst, ring + p, first);
  memcpy(static_cast<uint8_t*>(dst) + first, ring, n - first);
}

void ring_header(uint64_t at, int32_t& gen, uint32_t& count) {
  uint8_t header[k_record_header];
  ring_get(at, header, sizeof header);
  memcpy(&gen, header, 4);
  memcpy(&count, header + 4, 4);
}
