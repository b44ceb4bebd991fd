// The sample ring: the one road by which audio leaves the audio thread. One
// producer (the capture callback), one consumer (the writer's drain, or the
// probe), no lock. Each side has its own few calls below; the two counters
// that tell full from empty, and every ordering between the sides, are private
// to ring.cpp, so every consumer walks the records the same way.
//
// Record: gen (int32 LE), count (uint32 LE), then count float32 samples; a
// record that reaches the end of the buffer goes on at offset 0.
#pragma once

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

// Allocates the ring and touches every page of it, so that the capture callback
// never takes a page fault on the audio thread. Main thread, before any other
// thread. False without memory.
bool ring_alloc();

// ---- Producer: the capture callback ---------------------------------------
// No lock, no allocation, no I/O.

// Appends one record: gen, n samples. Drops it whole and notes a pending gap
// when it does not fit with k_gap_reserve left behind it; the first record that
// fits after a drop is preceded by a gap marker, so the gap stands in the
// stream exactly where the audio was cut.
bool ring_append(int32_t gen, const float* samples, uint32_t n);

// Marks a pending gap now, when no more audio will follow it for a while: the
// capture callback once it stops appending (held, or closing), or the close once
// the device is torn down. The reserve always leaves it room. True when a
// marker was written. Producer only: the capture callback, or a caller that no
// capture callback can run beside.
bool ring_mark_gap();

// ---- Either side ----------------------------------------------------------

// The bytes ever appended: the counter value just past the last record
// published. Read with acquire: every record before that value is in place for
// the thread that read it. Any thread: the consumer bounds a walk with it, the
// status queue stamps each event with it.
uint64_t ring_published();

// ---- Consumer: the writer's drain, or the probe ---------------------------

// One record as it lies in the ring, until ring_consume gives it back. Its
// samples' bytes may be cut in two by the end of the buffer: part[0] runs up to
// the end, part[1] (empty unless the record is cut) goes on from offset 0.
// Bytes, not floats: a sample is cut only where a test placed a record at an
// odd counter value; the program's records always start at a multiple of 4.
struct RingRecord {
  int32_t gen = 0;
  uint32_t count = 0;  // samples; k_gap_count for a gap marker, which has none
  const uint8_t* part[2] = {nullptr, nullptr};
  uint64_t part_bytes[2] = {0, 0};
  uint64_t end = 0;  // the counter value just past the record
};

// The oldest record not yet consumed, if it is published and ends at or before
// end (a counter value ring_published has given: all that was published then).
// False when there is none. Peeking twice gives the same record.
bool ring_peek(uint64_t end, RingRecord& rec);

// Copies n samples of rec, from its sample from on, into dst.
void ring_copy_samples(const RingRecord& rec, uint64_t from, uint64_t n, float* dst);

// Gives rec's bytes back to the producer, which may write over them at once;
// the next peek reads the record after it. Only after every sample wanted from
// rec is copied out.
void ring_consume(const RingRecord& rec);

// ---- Tests and benchmarks only: the program never calls these -------------
// No other thread may use the ring meanwhile.

// Empties the ring at counter value at, with no gap pending.
void ring_reset(uint64_t at = 0);
// Puts the counters at read and written, with no gap pending: the written -
// read bytes in between count as published records, whatever lies there.
void ring_reset(uint64_t read, uint64_t written);
// The bytes ever consumed.
uint64_t ring_consumed();
// Whether records were dropped and their gap is not yet marked.
bool ring_gap_pending();
// The buffer itself, k_ring_bytes long, to fill or to read byte by byte.
uint8_t* ring_storage();
