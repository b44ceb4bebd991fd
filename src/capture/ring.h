// The sample ring: the one road by which audio leaves the audio thread. One
// producer (the capture callback), one consumer (the writer's drain, or the
// probe), no lock. Two 64-bit counters that only grow tell full from empty.
//
// Record: gen (int32 LE), count (uint32 LE), then count float32 samples; a
// record that reaches the end of the buffer goes on at offset 0.
#pragma once

#include <atomic>
#include <cstdint>

// 4 MiB: just under 65 s of 160-frame records. A counter value v addresses the
// byte at v mod k_ring_bytes.
constexpr uint64_t k_ring_bytes = 4u << 20;
constexpr uint64_t k_ring_mask = k_ring_bytes - 1;
constexpr uint32_t k_record_header = 8;  // gen (int32 LE), count (uint32 LE)
// A record with this count is a bare header that marks a gap: records were
// dropped here for lack of room. The drain turns it into "overflow".
constexpr uint32_t k_gap_count = UINT32_MAX;

// Room the room test keeps free behind every record: the gap marker of a drop
// that follows always fits, so a gap is marked as soon as the producer stops
// appending, however the records filled the ring.
constexpr uint64_t k_gap_reserve = k_record_header;

// The bytes a record with this count takes in the ring.
constexpr uint64_t ring_record_bytes(uint32_t count) {
  return k_record_header + (count == k_gap_count ? 0 : uint64_t{4} * count);
}

extern uint8_t* ring;                 // allocated once; never freed or cleared
extern std::atomic<uint64_t> ring_w;  // bytes ever appended; only the producer stores it (release)
extern std::atomic<uint64_t> ring_r;  // bytes ever consumed; only the reader stores it (release)
// Records were dropped and the gap is not yet marked in the ring. Producer only.
extern std::atomic<int> overflowed;

// Allocates the ring and touches every page of it, so that the capture callback
// never takes a page fault on the audio thread. Main thread, before any other
// thread. False without memory.
bool ring_alloc();

// Appends one record: gen, n samples. Drops it whole and sets overflowed when it
// does not fit with k_gap_reserve left behind it; the first record that fits
// after a drop is preceded by a gap marker, so the gap stands in the stream
// exactly where the audio was cut. Producer only; no lock, no allocation.
bool ring_append(int32_t gen, const float* samples, uint32_t n);

// Marks a pending gap now, when no more audio will follow it for a while: the
// capture callback once it stops appending (held, or closing), or the close once
// the device is torn down. The reserve always leaves it room. True when a
// marker was written. Producer only: the capture callback, or a caller that no
// capture callback can run beside.
bool ring_mark_gap();

// Copies n ring bytes starting at counter value at into dst, across the end of
// the buffer if need be. Consumer only, on bytes already published.
void ring_get(uint64_t at, void* dst, uint64_t n);

// Reads the header of the record at counter value at. Consumer only.
void ring_header(uint64_t at, int32_t& gen, uint32_t& count);
