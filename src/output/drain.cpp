// The reading side of the ring: whole records out as audio frames, with the
// events that stand among them: "first-audio", "overflow", "silent", "sound".
#include "capture/first_audio.h"
#include "output/output.h"
#include "output/silence.h"
#include "protocol/events.h"
#include "ring/ring.h"
#include "status/status.h"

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
      const bool asked = silence_follow(g);
      if (n <= k_frame_max_samples) {
        if (run.n == 0 && !(run.at = frame_stage())) return -1;
        ring_copy_samples(rec, 0, n, run.at + run.n);
        run.gen = g;
        if (!asked) run.n += n;
        else if (add_heard(run, rec, 0, n, g) != 0) return -1;
      } else {
        // Only a record longer than a frame is ever cut (and where an event
        // stands in it).
        for (uint64_t e = 0; e < n; e += k_frame_max_samples) {
          auto chunk = static_cast<uint32_t>(n - e < k_frame_max_samples ? n - e : k_frame_max_samples);
          float* at = frame_stage();
          if (!at) return -1;
          ring_copy_samples(rec, e, chunk, at);
          if (!asked) {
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
  silence_forget();
}
