// Audio analysis for checking what was captured: pitch, level, delay, and test
// signals.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "frames.h"

namespace host {

// ---- Audio analysis ---------------------------------------------------------

// The frequency of the strongest tone between lo_hz and hi_hz (hi_hz <= 0: up
// to rate/2): a Hann-windowed FFT finds the peak, then the windowed spectrum is
// searched around it, which puts a clean tone over 0.5 s within ~0.01 Hz.
// 0 for an empty or silent signal.
double dominant_frequency(std::span<const float> x, double rate = k_rate, double lo_hz = 20,
                          double hi_hz = 0);

// Amplitude of a sinusoid at hz in x (Hann-windowed DFT at exactly hz, scaled
// so that A*sin(...) gives about A when x holds many periods).
double tone_amplitude(std::span<const float> x, double hz, double rate = k_rate);

double rms(std::span<const float> x);

// Normalised cross-correlation: for each lag in [-max_lag, max_lag] the cosine
// similarity of a[n] and b[n + lag] over the samples where both exist. Returns
// the largest value (signed: an inverted copy gives about -1, not 1) and its lag;
// a positive lag means b runs late. max_lag < 0 means half the shorter signal.
struct Xcorr {
  double peak = 0;
  long lag = 0;
};
Xcorr xcorr_max(std::span<const float> a, std::span<const float> b, long max_lag = -1);

// A sine wave: amp * sin(2 pi hz t + phase), `seconds` long.
std::vector<float> make_sine(double hz, double seconds, double amp = 0.5, double rate = k_rate,
                             double phase = 0);

// Linear-interpolation resampler; the result has round(n * to / from) samples.
std::vector<float> resample(std::span<const float> x, int from_rate, int to_rate);

}  // namespace host
