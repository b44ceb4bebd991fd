// The ring's bytes as the unit tests of the ring and of the capture callback
// read and set them: a record as it must lie there, the bytes at a counter
// value, a record's header, and a fill that shows any byte written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ring/ring.h"

namespace unit {

inline constexpr uint8_t k_fill = 0xEE;  // what the ring holds where no record was put

// ---- Records ---------------------------------------------------------------------

// A record as it must lie in the ring: gen, count (both LE), then the samples.
inline std::vector<uint8_t> record_bytes(int32_t gen, const std::vector<float>& s) {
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
inline std::vector<uint8_t> ring_bytes_at(uint64_t at, size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = ring_storage()[(at + i) & k_ring_mask];
  return b;
}

// The header of the record at counter value at, read byte by byte.
inline void header_at(uint64_t at, int32_t& gen, uint32_t& count) {
  std::vector<uint8_t> b = ring_bytes_at(at, k_record_header);
  gen = static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
  count = b[4] | b[5] << 8 | b[6] << 16 | static_cast<uint32_t>(b[7]) << 24;
}

inline void fill_ring() { memset(ring_storage(), k_fill, k_ring_bytes); }

}  // namespace unit
