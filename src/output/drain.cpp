// The reading side of the ring: whole records out as audio frames, with the
// events that stand among them: "first-audio", "overflow", "silent", "sound".
#include <cstring>

#include "capture/first_audio.h"
#include "capture/ring.h"
#include "output/output.h"
#include "output/status.h"
#include "protocol/events.h"

namespace {

int64_t last_written_gen = k_no_gen;  // generation of the last "first-audio" written

// The run of samples of one generation that the next audio frame will carry;
// its samples lie in the batch's stage. Writer thread only.
struct Run {
  float* at = nullptr;
  uint32_t n = 0;
  int32_t gen = 0;
};

void close_run(Run& run) {
  if (run.n > 0) frame_add_staged(run.n, run.gen);
  run = Run{};
}

// One second of digital silence: no real microphone gives that, a muted one or
// one the system will not let the program use does. Silence is zero, or a
// subnormal float: where the audio library resamples (Core Audio devices run
// at 44.1 or 48 kHz), its low-pass filter never settles on zero after a signal
// and leaves the smallest subnormals, +-1.4e-45, behind for good; no microphone's
// noise comes within thirty orders of magnitude of that.
constexpr uint32_t k_silent_samples = 16000;

// Whether x is heard: a normal float (or worse), not zero or subnormal. Its
// exponent bits say so.
inline bool is_heard(float x) {
  uint32_t bits;
  memcpy(&bits, &x, sizeof bits);
  return (bits & 0x7F800000u) != 0;
}
// A piece scanned at once is at most a frame, so one piece never holds a whole
// second between two samples that are not zero.
static_assert(k_frame_max_samples < k_silent_samples);

// The exact zeros of the generation the drain reads, counted here rather than
// on the audio thread, for a host that asked for "silent" and "sound". The
// count goes on across records, frames and cycles and starts again with each
// generation. A gap (records dropped) neither ends it nor adds to it: nobody
// heard what is missing. Writer thread only.
struct Silence {
  int64_t gen = k_no_gen;  // the generation counted
  bool asked = false;
  bool told = false;    // "silent" written, no "sound" since
  uint32_t zeros = 0;   // zeros since the generation's first audio or its last other sample
};
Silence silence;

enum class Heard { nothing_new, silent, sound };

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

// How many of the m samples at x come before the next event, and which event
// (nothing_new: none among them, and the count has taken them all). "silent"
// goes right after the sample that completes the second, "sound" right before
// the first sample that is not zero after it.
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

// Adds the m samples of rec, of generation g, that lie staged at the end of
// the run (rec's samples from `from` on) to the run, split where an event
// stands among them: the samples before it close the run, and those after it
// start the next, copied anew. Only for a generation that asked.
int add_heard(Run& run, const RingRecord& rec, uint64_t from, uint32_t m, int32_t g) {
  for (;;) {
    Heard heard = Heard::nothing_new;
    const uint32_t before = silence_scan(run.at + run.n, m, heard);
    run.n += before;
    if (heard == Heard::nothing_new) return 0;
    close_run(run);
    char text[k_silence_cap];
    if (frame_add_text(heard == Heard::silent ? ev_silent(text, g) : ev_sound(text, g)) != 0) return -1;
    from += before;
    m -= before;
    if (m == 0) return 0;
    if (!(run.at = frame_stage())) return -1;
    ring_copy_samples(rec, from, m, run.at);
    run.gen = g;
  }
}

}  // namespace

int drain_gather() {
  // Read once: the drain ends where the ring ended when it began. Records that
  // arrive meanwhile wait for the next cycle, so that the events taken before
  // this read never wait behind audio published after them, however fast audio
  // comes and however slowly the host reads.
  return drain_gather_to(ring_published());
}

int drain_gather_to(uint64_t end) {
  Run run;
  RingRecord rec;
  while (ring_peek(end, rec)) {
    const int32_t g = rec.gen;
    const uint32_t n = rec.count;
    if (n == k_gap_count) {
      // Records were dropped here: the host learns of the gap where it lies.
      close_run(run);
      if (frame_add_text(k_ev_overflow) != 0) return -1;
    } else {
      if (run.n > 0 && (run.gen != g || run.n + uint64_t{n} > k_frame_max_samples)) close_run(run);
      if (g != last_written_gen) {
        char text[k_first_audio_cap];
        // The generation's own delay, whatever opens came since; failing that
        // (records not appended by the callback, or many generations opened
        // since), the latest stamp against the latest open.
        ev_first_audio(text, g, first_audio_delay(g));
        if (frame_add_text(text) != 0) return -1;
        last_written_gen = g;
      }
      if (g != silence.gen) silence = Silence{g, silence_asked(g)};
      if (n <= k_frame_max_samples) {
        if (run.n == 0 && !(run.at = frame_stage())) return -1;
        ring_copy_samples(rec, 0, n, run.at + run.n);
        run.gen = g;
        if (!silence.asked) run.n += n;
        else if (add_heard(run, rec, 0, n, g) != 0) return -1;
      } else {
        // Only a record longer than a frame is ever cut (and where an event
        // stands in it).
        for (uint64_t e = 0; e < n; e += k_frame_max_samples) {
          auto chunk = static_cast<uint32_t>(n - e < k_frame_max_samples ? n - e : k_frame_max_samples);
          float* at = frame_stage();
          if (!at) return -1;
          ring_copy_samples(rec, e, chunk, at);
          if (!silence.asked) {
            frame_add_staged(chunk, g);
          } else {
            run = Run{at, 0, g};
            if (add_heard(run, rec, e, chunk, g) != 0) return -1;
            close_run(run);
          }
        }
      }
    }
    // Every sample is in the batch now: the record's space goes back.
    ring_consume(rec);
  }
  close_run(run);
  return 0;
}

int drain() { return drain_gather() == 0 ? frame_flush() : -1; }

void drain_forget_gen() {
  last_written_gen = k_no_gen;
  silence = Silence{};
}
