// The sine continuity check: whether a stream of samples of one clean tone ever
// breaks, and where. On a clean sine each sample follows from the two before
// it: x[n+1] = 2 cos(w) x[n] - x[n-1]. A record the program lost, doubled or
// put out of place breaks that once, cleanly, exactly where a record begins
// (fed from a frame's start, records are 160 samples each).
//
// The audio can also break before it reaches the program, on a loaded machine:
// the server drops what it could not send in time past what its client asked
// it to keep (a clean break; PulseAudio's were seen to lie off the record grid,
// PipeWire's on it; the program asks for two seconds, a plain client gets
// more), PipeWire's graph glitches (several breaks within a few samples), or
// the test bed's player falls behind (the server plays silence, and the wave
// breaks into and out of it). Only the first kind can look like the program's.
#pragma once

#include <vector>

namespace e2e {

class ToneCheck {
 public:
  // The jump over which a sample does not follow: the server's resampler stays
  // well under it at amplitude 0.5.
  static constexpr double k_jump = 0.02;

  explicit ToneCheck(double hz);

  // Fed one sample at a time, in the order captured.
  void feed(float v);
  void feed(const std::vector<float>& x);

  long samples() const { return n_; }
  // The largest step off the sine seen, and the index of its sample.
  double worst() const { return worst_; }
  long worst_at() const { return worst_at_; }
  // The index of each sample that does not follow; neighbours merged.
  const std::vector<long>& jumps() const { return jumps_; }

  // Breaks of the program's making: alone, at full level, where a record begins.
  std::vector<long> record_breaks() const;
  // Every other break: before the audio reached the program.
  std::vector<long> upstream_jumps() const;

 private:
  bool silence_near(long at) const;

  double c_;
  double x1_ = 0, x2_ = 0;  // the two samples before
  long n_ = 0;              // samples fed
  double worst_ = 0;
  long worst_at_ = -1;
  std::vector<long> jumps_;
  std::vector<float> block_rms_;  // of each 160 samples fed
  double block_sum_ = 0;
};

}  // namespace e2e
