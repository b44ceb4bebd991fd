/*
 * Predicts each sample of a sine from the two before it and keeps the index where the error is
 * large, while the same pass gathers the level of each 160 samples. The queries then split those
 * indexes into two lists by spacing, grid position and nearby silence. They look at what follows a
 * break too, so ask them once feeding is done.
 */
#include "tone_check.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "host.h"

namespace e2e {

namespace {
constexpr double k_silent = 0.05;        // RMS of a 160-sample block; the tone's at amplitude 0.5 is 0.35
constexpr long k_near = 16;              // breaks this close are one glitch
constexpr long k_silence_near = 480;     // a break this close to a silent block is the player's
}  // namespace

ToneCheck::ToneCheck(double hz) : c_(2 * std::cos(2 * std::numbers::pi * hz / host::k_rate)) {}

void ToneCheck::feed(float v) {
  if (n_ >= 2) {
    double e = std::abs(v - c_ * x1_ + x2_);
    if (e > worst_) {
      worst_ = e;
      worst_at_ = n_;
    }
    // One bad sample also spoils the next two predictions: errors at 320, 321 and 322 are stored
    // as 320 alone.
    if (e > k_jump && (jumps_.empty() || n_ - jumps_.back() > 2)) jumps_.push_back(n_);
  }
  x2_ = x1_;
  x1_ = v;
  block_sum_ += double{v} * v;
  if (++n_ % 160 == 0) {
    block_rms_.push_back(static_cast<float>(std::sqrt(block_sum_ / 160)));
    block_sum_ = 0;
  }
}

void ToneCheck::feed(const std::vector<float>& x) {
  for (float v : x) feed(v);
}

bool ToneCheck::silence_near(long at) const {
  long lo = std::max(0L, (at - k_silence_near) / 160);
  long hi = std::min(static_cast<long>(block_rms_.size()) - 1, (at + k_silence_near) / 160);
  for (long b = lo; b <= hi; ++b)
    if (block_rms_[static_cast<size_t>(b)] < k_silent) return true;
  return false;
}

std::vector<long> ToneCheck::record_breaks() const {
  std::vector<long> out;
  for (size_t i = 0; i < jumps_.size(); ++i) {
    long j = jumps_[i];
    bool alone = (i == 0 || j - jumps_[i - 1] > k_near) && (i + 1 == jumps_.size() || jumps_[i + 1] - j > k_near);
    // The remainder may be 0 to 2 because the error can pass k_jump slightly late: 322 still
    // counts as a record's start, 323 does not.
    if (alone && j % 160 <= 2 && !silence_near(j)) out.push_back(j);
  }
  return out;
}

std::vector<long> ToneCheck::upstream_jumps() const {
  const std::vector<long> own = record_breaks();
  std::vector<long> out;
  for (long j : jumps_)
    if (std::find(own.begin(), own.end(), j) == own.end()) out.push_back(j);
  return out;
}

}  // namespace e2e
