// The drain's silence detector: what is silence, and the count of it.
#include "output/silence.h"

#include <cstring>

#include "output/output.h"
#include "status/status.h"

namespace {

// One second of digital silence: no real microphone gives that, a muted one or
// one the system will not let the program use does. Silence is zero, or a
// subnormal float: where the audio library resamples (Core Audio devices run
// at 44.1 or 48 kHz), its low-pass filter never settles on zero after a signal
// and leaves the smallest subnormals, +-1.4e-45, behind for good; no microphone's
// noise comes within thirty orders of magnitude of that.
constexpr uint32_t k_silent_samples = 16000;

// Whether x is heard: a normal float (or worse), not zero or subnormal. Its
// exponent bits say so.
bool is_heard(float x) {
  uint32_t bits;
  memcpy(&bits, &x, sizeof bits);
  return (bits & 0x7F800000u) != 0;
}
// A piece scanned at once is at most a frame, so one piece never holds a whole
// second between two samples that are not zero.
static_assert(k_frame_max_samples < k_silent_samples);

// The silence of the generation the drain reads, counted here rather than on
// the audio thread. A gap (records dropped) neither ends it nor adds to it:
// nobody heard what is missing.
struct Silence {
  int64_t gen = INT64_MIN;  // the generation counted; INT64_MIN: none, no generation has that number
  bool asked = false;
  bool told = false;    // "silent" written, no "sound" since
  uint32_t zeros = 0;   // zeros since the generation's first audio or its last other sample
};
Silence silence;

// The first of the m samples at x that is heard, or m. A muted microphone's
// records are all silence, each looked at whole: blocks go first, two samples
// to a 64-bit word and no branch per sample. Zero and the subnormals have no
// exponent bit set.
uint32_t first_sound(const float* x, uint32_t m) {
  constexpr uint32_t k_block = 16;
  constexpr uint64_t k_exponents = 0x7F8000007F800000ull;
  uint32_t i = 0;
  for (; i + k_block <= m; i += k_block) {
    uint64_t bits = 0;
    for (uint32_t k = 0; k < k_block; k += 2) {
      uint64_t two;
      memcpy(&two, x + i + k, sizeof two);
      bits |= two;
    }
    if (bits & k_exponents) break;
  }
  while (i < m && !is_heard(x[i])) ++i;
  return i;
}

}  // namespace

uint32_t silence_scan(const float* x, uint32_t m, Heard& heard) {
  heard = Heard::nothing_new;
  if (silence.told) {
    const uint32_t i = first_sound(x, m);
    if (i == m) return m;
    silence.told = false;
    silence.zeros = 0;
    heard = Heard::sound;
    return i;
  }
  const uint32_t need = k_silent_samples - silence.zeros;
  // Real sound ends almost every piece with a sample that is heard, so
  // looking from the end settles it at once.
  uint32_t last = m;  // the last sample that is heard; m: none
  for (uint32_t i = m; i-- > 0;) {
    if (is_heard(x[i])) {
      last = i;
      break;
    }
  }
  // Silence before the first sample that is heard, up to need; the walk stops
  // at last at the latest.
  uint32_t lead = 0;
  if (last == m) {
    lead = m < need ? m : need;
  } else {
    while (lead < need && !is_heard(x[lead])) ++lead;
  }
  if (lead == need) {
    silence.told = true;
    heard = Heard::silent;
    return need;
  }
  silence.zeros = last == m ? silence.zeros + m : m - 1 - last;
  return m;
}

bool silence_follow(int32_t g) {
  if (g != silence.gen) silence = Silence{g, silence_asked(g)};
  return silence.asked;
}

void silence_forget() { silence = Silence{}; }
