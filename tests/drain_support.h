// What the unit tests of the drain, of the silence it tells and of the writer
// share: the records a test puts in the ring, the frames it expects back, the
// fixture that places the one and checks the other, and the ring positions the
// drain's tables run at.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "output/output.h"
#include "ring/ring.h"
#include "output_support.h"
#include "unit_support.h"

namespace unit {

struct Rec {
  int32_t gen;
  uint32_t n;
};

// An expected output frame: audio of gen with n samples, or a status text.
struct Out {
  char kind;
  int32_t gen = 0;
  uint32_t n = 0;
  std::string text = {};
};
inline Out audio(int32_t gen, uint32_t n) { return {'A', gen, n}; }
inline Out event(std::string text) { return {'S', 0, 0, std::move(text)}; }

class DrainTest : public OutputTest {
 protected:
  // Appends the records at counter value start; returns every sample appended, in order.
  static std::vector<float> place(uint64_t start, const std::vector<Rec>& records) {
    ring_reset(start);
    std::vector<float> all;
    for (const Rec& r : records) {
      std::vector<float> s = samples_from(static_cast<uint32_t>(all.size()), r.n);
      EXPECT_TRUE(ring_append(r.gen, s.data(), r.n));
      all.insert(all.end(), s.begin(), s.end());
    }
    return all;
  }

  // Checks the drained frames against expected, and that the audio carries
  // exactly the samples appended (bit for bit, in order).
  static void expect_frames(const std::vector<Out>& expected, const std::vector<float>& samples) {
    std::vector<Frame> got = parse_frames(FakeOut::bytes);
    ASSERT_EQ(got.size(), expected.size());
    std::string pcm;
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      if (expected[i].kind == 'A') {
        ASSERT_EQ(got[i].kind, k_kind_audio);
        EXPECT_EQ(got[i].gen, expected[i].gen);
        EXPECT_EQ(got[i].samples(), expected[i].n);
        pcm += got[i].payload;
      } else {
        ASSERT_EQ(got[i].kind, k_kind_status);
        EXPECT_EQ(got[i].payload, expected[i].text);
      }
    }
    EXPECT_TRUE(pcm == float_bytes(samples)) << "audio payload differs from the samples appended";
  }
};

struct Start {
  const char* name;
  uint64_t at;
};
inline void PrintTo(const Start& c, std::ostream* os) { *os << c.name; }

inline const Start k_starts[] = {
    {"at_0", 0},
    {"header_across_end", k_end - 4},  // gen in the last 4 bytes, count in the first 4
    {"header_at_end", k_end - 8},      // samples start at 0
    {"samples_across_end", k_end - 8 - 1000},
    {"far_counter", (uint64_t{1} << 40) - 6},  // unaligned, many laps in
};

}  // namespace unit
