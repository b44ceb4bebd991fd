// What the host tests share: frames built by hand (independent of host::encode_*),
// fake children (/bin/sh scripts that write hand-made byte streams with printf,
// every byte as an octal escape, optionally pausing between chunks, so the
// decoder sees real pipes, partial reads and EOF), test signals and scratch files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "host.h"

namespace host_test {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

inline std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

inline std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// A frame header written out by hand, independent of host::encode_*.
inline std::string header(char kind, uint32_t len) { return "\xA5"s + kind + le32(len); }

inline std::string status(const std::string& text) { return header('S', static_cast<uint32_t>(text.size())) + text; }

inline std::string printf_cmd(std::string_view bytes) {
  std::string s = "printf '";
  for (unsigned char c : bytes) {
    char esc[6];
    std::snprintf(esc, sizeof esc, "\\%03o", c);
    s += esc;
  }
  return s + "'; ";
}

// Starts /bin/sh writing each chunk in turn, pause_ms apart, then staying alive
// (stdout open) for linger_s seconds before exiting 0.
inline void fake(host::Proc& p, const std::vector<std::string>& chunks, int pause_ms = 0, int linger_s = 0) {
  std::string script;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (i && pause_ms > 0) script += "sleep " + std::to_string(pause_ms / 1000.0) + "; ";
    for (size_t off = 0; off < chunks[i].size(); off += 4096)
      script += printf_cmd(std::string_view(chunks[i]).substr(off, 4096));
  }
  if (linger_s > 0) script += "sleep " + std::to_string(linger_s) + "; ";
  script += "exit 0";
  ASSERT_TRUE(host::spawn(p, "/bin/sh", {"-c", script})) << p.last_error();
}

inline std::vector<std::string> split_every(const std::string& s, std::vector<size_t> sizes) {
  std::vector<std::string> out;
  for (size_t off = 0, i = 0; off < s.size(); ++i) {
    size_t n = std::min(sizes[i % sizes.size()], s.size() - off);
    out.push_back(s.substr(off, n));
    off += n;
  }
  return out;
}

inline uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

inline std::string tmp_path(const std::string& name) {
  return testing::TempDir() + "host_test_" + std::to_string(::getpid()) + "_" + name;
}

// Deterministic white noise in [-amp, amp]; each sample a hash of (seed, index),
// so different seeds give unrelated sequences.
inline std::vector<float> noise(size_t n, uint32_t seed, float amp = 0.5f) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    uint64_t z = (uint64_t(seed) << 32 | i) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    out[i] = amp * (static_cast<float>(z >> 40) / 8388608.0f - 1.0f);
  }
  return out;
}

}  // namespace host_test
