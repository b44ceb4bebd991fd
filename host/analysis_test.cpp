// The audio analysis on synthetic signals with known answers.

#include <cmath>
#include <numbers>

#include "test_support.h"

namespace {

using namespace host_test;

TEST(Analysis, DominantFrequencyOfTones) {
  struct Case {
    double hz, seconds, phase;
  };
  // Over 0.5 s the FFT grid is 0.977 Hz wide, so the 0.05 Hz tolerance depends on the search
  // between bins. The phases show that the result does not hang on where the wave starts.
  const Case cases[] = {{440, 0.5, 0}, {440, 0.5, 1.3}, {440, 3, 0}, {100, 0.5, 0}, {1000, 1, 0.2}, {3000.5, 0.5, 0},
                        {7000, 0.5, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.hz) + " Hz over " + std::to_string(c.seconds) + " s");
    auto s = host::make_sine(c.hz, c.seconds, 0.5, 16000, c.phase);
    EXPECT_NEAR(host::dominant_frequency(s), c.hz, 0.05);
  }
}

TEST(Analysis, DominantFrequencyWithNoiseDcAndASecondTone) {
  auto s = host::make_sine(440, 0.5, 0.5);
  auto quiet = host::make_sine(1234, 0.5, 0.1);
  auto n = noise(s.size(), 42, 0.2f);
  // The constant 0.3 is a large offset beside a tone of 0.5; dominant_frequency has to take it out
  // with the mean.
  for (size_t i = 0; i < s.size(); ++i) s[i] += quiet[i] + n[i] + 0.3f;
  EXPECT_NEAR(host::dominant_frequency(s), 440, 1.0);
  // Limiting the band finds the quieter tone.
  EXPECT_NEAR(host::dominant_frequency(s, 16000, 1000, 2000), 1234, 1.0);
  EXPECT_EQ(host::dominant_frequency(std::vector<float>(8000, 0.0f)), 0);
  EXPECT_EQ(host::dominant_frequency(std::vector<float>{}), 0);
}

TEST(Analysis, ToneAmplitudeAndRms) {
  auto s = host::make_sine(440, 1, 0.5);
  EXPECT_NEAR(host::tone_amplitude(s, 440), 0.5, 0.01);
  EXPECT_LT(host::tone_amplitude(s, 1000), 0.001);
  // A sine's RMS is its amplitude over the square root of 2. One second holds 440 whole periods,
  // so no partial one skews it.
  EXPECT_NEAR(host::rms(s), 0.5 / std::numbers::sqrt2, 1e-3);
  EXPECT_NEAR(host::rms(std::vector<float>(100, -0.25f)), 0.25, 1e-9);
  EXPECT_EQ(host::rms(std::vector<float>{}), 0);
  EXPECT_EQ(s.size(), 16000u);
}

TEST(Analysis, CrossCorrelationFindsTheDelay) {
  const auto a = noise(16000, 7);
  struct Case {
    long delay;
    float gain;
    double want_peak;
  };
  // The copy at gain 0.3 still wants a peak of 1, because the score is divided by the energies of
  // both sides.
  const Case cases[] = {{0, 1, 1}, {123, 1, 1}, {-321, 1, 1}, {2000, 0.3f, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("delay " + std::to_string(c.delay));
    // b[n] = gain * a[n - delay]
    std::vector<float> b(a.size(), 0.0f);
    // Samples of b without a source stay zero. At the right lag they lie outside the overlap, so
    // they do not lower the peak.
    for (long n = 0; n < static_cast<long>(b.size()); ++n) {
      long src = n - c.delay;
      if (src >= 0 && src < static_cast<long>(a.size())) b[static_cast<size_t>(n)] = c.gain * a[static_cast<size_t>(src)];
    }
    auto r = host::xcorr_max(a, b, 4000);
    EXPECT_NEAR(r.peak, c.want_peak, 1e-6);
    EXPECT_EQ(r.lag, c.delay);
  }
  // Unrelated noise correlates weakly; an inverted copy only negatively.
  EXPECT_LT(host::xcorr_max(a, noise(16000, 99), 4000).peak, 0.1);
  std::vector<float> inv(a);
  for (auto& v : inv) v = -v;
  // Lag 0 scores -1, the smallest value and not the largest, so the peak comes from a chance match
  // at another lag.
  EXPECT_LT(host::xcorr_max(a, inv, 100).peak, 0.1);
  // Different lengths: a piece of a found where it sits.
  std::vector<float> piece(a.begin() + 5000, a.begin() + 9000);
  // a[5000] matches piece[0], so the lag is -5000. The limit is given because the default, half
  // the shorter signal, would stop at 2000.
  auto r = host::xcorr_max(a, piece, 8000);
  EXPECT_NEAR(r.peak, 1.0, 1e-6);
  EXPECT_EQ(r.lag, -5000);
}

TEST(Analysis, ResampleKeepsPitchAndLength) {
  auto s48 = host::make_sine(440, 1, 0.5, 48000);
  auto s16 = host::resample(s48, 48000, 16000);
  EXPECT_EQ(s16.size(), 16000u);
  EXPECT_NEAR(host::dominant_frequency(s16), 440, 0.05);
  auto up = host::resample(s16, 16000, 44100);
  EXPECT_EQ(up.size(), 44100u);
  EXPECT_NEAR(host::dominant_frequency(up, 44100), 440, 0.05);
  // Linear interpolation between known points.
  EXPECT_EQ(host::resample(std::vector<float>{0, 1, 2, 3}, 1, 2),
            (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3}));
  // round(6 * 1 / 3) = 2 samples, read at positions 0 and 3.
  EXPECT_EQ(host::resample(std::vector<float>{0, 1, 2, 3, 4, 5}, 3, 1), (std::vector<float>{0, 3}));
  EXPECT_EQ(host::resample(std::vector<float>{1, 2}, 16000, 16000), (std::vector<float>{1, 2}));
}

}  // namespace
