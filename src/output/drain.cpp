// The reading side of the ring: whole records out as audio frames.
#include <cstring>

#include "capture/capture.h"
#include "output/output.h"
#include "protocol/protocol.h"

namespace {

float outbuf[k_frame_max_samples];  // one audio frame's payload; writer thread only
int64_t last_written_gen = k_no_gen;  // generation of the last "first-audio" written

int write_audio(int32_t gen, uint32_t samples) {
  return write_frame(k_kind_audio, outbuf, samples * 4, gen, 1);
}

}  // namespace

int drain() {
  uint64_t r = ring_r.load(std::memory_order_relaxed);  // only this thread stores it
  uint64_t w = ring_w.load(std::memory_order_acquire);
  uint32_t pending = 0;
  int32_t pending_gen = 0;
  while (w - r >= k_record_header) {
    int32_t g;
    uint32_t n;
    ring_header(r, g, n);
    if (pending > 0 && (pending_gen != g || pending + uint64_t{n} > k_frame_max_samples)) {
      if (write_audio(pending_gen, pending) != 0) return -1;
      pending = 0;
    }
    if (g != last_written_gen) {
      char text[k_first_audio_cap];
      ev_first_audio(text, g, first_at.load(std::memory_order_relaxed) - open_at.load(std::memory_order_relaxed));
      if (write_frame(k_kind_status, text, static_cast<uint32_t>(strlen(text)), 0, 0) != 0) return -1;
      last_written_gen = g;
    }
    uint64_t samples_at = r + k_record_header;
    if (n <= k_frame_max_samples) {
      ring_get(samples_at, outbuf + pending, uint64_t{4} * n);
      pending += n;
      pending_gen = g;
    } else {
      // Only a record longer than a frame is ever cut.
      for (uint64_t e = 0; e < n; e += k_frame_max_samples) {
        uint32_t chunk = static_cast<uint32_t>(n - e < k_frame_max_samples ? n - e : k_frame_max_samples);
        ring_get(samples_at + 4 * e, outbuf, uint64_t{4} * chunk);
        if (write_audio(g, chunk) != 0) return -1;
      }
    }
    r = samples_at + uint64_t{4} * n;
    // Give the space back only after the samples are copied out.
    ring_r.store(r, std::memory_order_release);
    w = ring_w.load(std::memory_order_acquire);
  }
  if (pending > 0 && write_audio(pending_gen, pending) != 0) return -1;
  return 0;
}

void drain_forget_gen() { last_written_gen = k_no_gen; }
