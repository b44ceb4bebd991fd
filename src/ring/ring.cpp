// The sample ring: one producer (the capture callback), one consumer (the
// writer's drain, or the probe), no lock. Two 64-bit counters that only grow tell
// full from empty; the only bytes kept free are the reserve for a gap marker.
// This file is the only one that touches the counters: every ordering between
// the two sides is stated here.
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "ring/ring.h"
#include "platform/resident_memory.h"

static_assert(std::endian::native == std::endian::little, "ring records and frames are little-endian");

namespace {

uint8_t* ring = nullptr;        // allocated once; never freed or cleared
std::atomic<uint64_t> ring_w{0};  // bytes ever appended; only the producer stores it (release)
std::atomic<uint64_t> ring_r{0};  // bytes ever consumed; only the consumer stores it (release)
// Records were dropped and the gap is not yet marked. Producer only.
std::atomic<int> overflowed{0};

void ring_put(uint64_t at, const void* src, uint64_t n) {
  uint64_t p = at & k_ring_mask;
  uint64_t first = n < k_ring_bytes - p ? n : k_ring_bytes - p;
  memcpy(ring + p, src, first);
  memcpy(ring, static_cast<const uint8_t*>(src) + first, n - first);
}

void ring_get(uint64_t at, void* dst, uint64_t n) {
  uint64_t p = at & k_ring_mask;
  uint64_t first = n < k_ring_bytes - p ? n : k_ring_bytes - p;
  memcpy(dst, ring + p, first);
  memcpy(static_cast<uint8_t*>(dst) + first, ring, n - first);
}

void put_header(uint64_t at, int32_t gen, uint32_t count) {
  uint8_t header[k_record_header];
  memcpy(header, &gen, 4);
  memcpy(header + 4, &count, 4);
  ring_put(at, header, sizeof header);
}

void get_header(uint64_t at, int32_t& gen, uint32_t& count) {
  uint8_t header[k_record_header];
  ring_get(at, header, sizeof header);
  memcpy(&gen, header, 4);
  memcpy(&count, header + 4, 4);
}

}  // namespace

bool ring_alloc() {
  // Every page resident now: the first write to a page faults, and on the
  // audio thread that fault would land in the capture callback, once per page
  // in the first minute of streaming.
  ring = static_cast<uint8_t*>(resident_alloc(k_ring_bytes));
  return ring != nullptr;
}

// ---- Producer ----------------------------------------------------------------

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
  uint64_t w = ring_w.load(std::memory_order_relaxed);  // only this thread stores it
  // Acquire: the reader has finished with the space it gave back.
  uint64_t r = ring_r.load(std::memory_order_acquire);
  if (k_ring_bytes - (w - r) < k_record_header) {
    // Every record leaves the reserve free behind it, so less is left only right
    // behind a marker written here, with nothing appended since: the pending gap
    // continues that one, with no audio between them to tell them apart.
    overflowed.store(0);
    return false;
  }
  put_header(w, 0, k_gap_count);
  // Publish only after the marker is in place.
  ring_w.store(w + k_record_header, std::memory_order_release);
  overflowed.store(0);
  return true;
}

// ---- Either side ---------------------------------------------------------------

// Acquire: pairs with the producer's release, so the records up to it are in place.
uint64_t ring_published() { return ring_w.load(std::memory_order_acquire); }

// ---- Consumer ------------------------------------------------------------------

bool ring_peek(uint64_t end, RingRecord& rec) {
  uint64_t r = ring_r.load(std::memory_order_relaxed);  // only the consumer stores it
  // Acquire: the records up to it are published. Never past it, whatever end says.
  uint64_t w = ring_w.load(std::memory_order_acquire);
  if (end < w) w = end;
  // end may lie behind what was read already (an event stamped before the
  // audio that a drain has since taken).
  if (w <= r || w - r < k_record_header) return false;
  get_header(r, rec.gen, rec.count);
  rec.end = r + ring_record_bytes(rec.count);
  if (rec.end > w) return false;
  uint64_t bytes = rec.end - r - k_record_header;
  uint64_t p = (r + k_record_header) & k_ring_mask;
  uint64_t first = bytes < k_ring_bytes - p ? bytes : k_ring_bytes - p;
  rec.part[0] = ring + p;
  rec.part_bytes[0] = first;
  rec.part[1] = ring;
  rec.part_bytes[1] = bytes - first;
  return true;
}

void ring_copy_samples(const RingRecord& rec, uint64_t from, uint64_t n, float* dst) {
  uint64_t at = 4 * from;
  uint64_t left = 4 * n;
  auto* out = reinterpret_cast<uint8_t*>(dst);
  for (int i = 0; i < 2 && left > 0; ++i) {
    if (at >= rec.part_bytes[i]) {
      at -= rec.part_bytes[i];
      continue;
    }
    uint64_t take = rec.part_bytes[i] - at < left ? rec.part_bytes[i] - at : left;
    memcpy(out, rec.part[i] + at, take);
    out += take;
    left -= take;
    at = 0;
  }
}

void ring_consume(const RingRecord& rec) {
  // Give the space back only after the samples are copied out: the producer may
  // write over it as soon as it sees this counter.
  ring_r.store(rec.end, std::memory_order_release);
}

// ---- Tests and benchmarks only -------------------------------------------------

void ring_reset(uint64_t at) { ring_reset(at, at); }

void ring_reset(uint64_t read, uint64_t written) {
  ring_r.store(read);
  ring_w.store(written);
  overflowed.store(0);
}

uint64_t ring_consumed() { return ring_r.load(std::memory_order_acquire); }

bool ring_gap_pending() { return overflowed.load() != 0; }

uint8_t* ring_storage() { return ring; }
