// Small helpers the host files share: deadlines for poll(), little-endian bytes,
// and printable excerpts for messages.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace host::detail {

using Clock = std::chrono::steady_clock;

inline Clock::time_point deadline_in(int timeout_ms) {
  return Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
}

// Milliseconds left until d, rounded up so that a wait never ends early; 0 once
// it has passed.
inline int ms_left(Clock::time_point d) {
  auto left = d - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

inline std::string errno_text(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

inline uint32_t le32(const uint8_t* b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

inline void put_le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline void put_le16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}

inline std::string hex_bytes(std::span<const uint8_t> d, size_t max) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < d.size() && i < max; ++i) {
    if (i) out.push_back(' ');
    out.push_back(digits[d[i] >> 4]);
    out.push_back(digits[d[i] & 15]);
  }
  if (d.size() > max) out += " ...";
  return out;
}

// Printable excerpt of a text for messages: control and non-ASCII bytes as \xNN.
inline std::string excerpt(std::string_view t, size_t max = 160) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < t.size() && i < max; ++i) {
    auto c = static_cast<unsigned char>(t[i]);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  if (t.size() > max) out += "...";
  return out;
}


}  // namespace host::detail
