/*
 * Measures pitch, level and delay in sampled audio, and makes and resamples signals. The pitch and
 * correlation searches zero-pad their input to a power of two through next_pow2, because the
 * in-place radix-2 fft works on such lengths alone. Power at one exact frequency, on the FFT grid
 * or off it, comes from dtft_power instead. Both tone measurements weight their input with the
 * same Hann window. Nothing is kept between calls, and an empty span gives zero or an empty
 * result.
 */
#include "analysis.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <utility>

namespace host {

namespace {

// ---- FFT --------------------------------------------------------------------

using cplx = std::complex<double>;

size_t next_pow2(size_t n) {
  size_t m = 1;
  while (m < n) m <<= 1;
  return m;
}

// Needs a.size() to be a power of two. The inverse divides by n, so a forward and an inverse pass
// give the input back up to rounding.
void fft(std::vector<cplx>& a, bool inverse) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    // j counts in bit-reversed order: the loop carries a one downwards from the top bit. For n =
    // 8, i = 1..7 gives j = 4, 2, 6, 1, 5, 3, 7.
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    // Each pair is swapped at its smaller index only; a second swap would undo the first.
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    double ang = 2 * std::numbers::pi / static_cast<double>(len) * (inverse ? 1 : -1);
    cplx wl(std::cos(ang), std::sin(ang));
    for (size_t i = 0; i < n; i += len) {
      cplx w(1);
      for (size_t k = 0; k < len / 2; ++k) {
        // Recompute the twiddle now and then so long transforms keep their accuracy.
        if ((k & 63) == 0) w = std::polar(1.0, ang * static_cast<double>(k));
        cplx u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= wl;
      }
    }
  }
  if (inverse)
    for (auto& v : a) v /= static_cast<double>(n);
}

// |DTFT|^2 of x at hz (Goertzel).
double dtft_power(std::span<const double> x, double hz, double rate) {
  double w = 2 * std::numbers::pi * hz / rate;
  double c = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (double v : x) {
    double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // The last two states are enough for the squared magnitude. Rounding can leave it slightly below
  // zero, so a caller taking the root clamps it first.
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

std::vector<double> hann(size_t n) {
  std::vector<double> w(n, 1.0);
  // A single sample keeps weight 1, since n - 1 would divide by zero. Two samples both get weight
  // 0, which tone_amplitude catches as a zero wsum.
  if (n > 1)
    for (size_t i = 0; i < n; ++i)
      w[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1));
  return w;
}

}  // namespace

// ---- Audio analysis ---------------------------------------------------------

double dominant_frequency(std::span<const float> x, double rate, double lo_hz, double hi_hz) {
  const size_t n = x.size();
  if (n < 4 || rate <= 0) return 0;
  if (hi_hz <= 0 || hi_hz > rate / 2) hi_hz = rate / 2;
  lo_hz = std::max(lo_hz, 0.0);
  if (lo_hz >= hi_hz) return 0;

  // An offset left in would spread through the window into the lowest bins and could outweigh the
  // tone.
  double mean = 0;
  for (float v : x) mean += v;
  mean /= static_cast<double>(n);
  auto w = hann(n);
  std::vector<double> xw(n);
  for (size_t i = 0; i < n; ++i) xw[i] = (x[i] - mean) * w[i];

  // Coarse peak on a twice zero-padded FFT grid.
  const size_t nfft = next_pow2(2 * n);
  std::vector<cplx> bins(nfft);
  for (size_t i = 0; i < n; ++i) bins[i] = xw[i];
  fft(bins, false);
  const double bin = rate / static_cast<double>(nfft);
  // Rounding inwards keeps the bins inside the band. With 8000 samples at 16 kHz, nfft is 16384
  // and a step is 0.977 Hz, so 20 Hz gives k_lo = 21.
  auto k_lo = static_cast<size_t>(std::ceil(lo_hz / bin));
  auto k_hi = std::min(static_cast<size_t>(std::floor(hi_hz / bin)), nfft / 2);
  size_t best = k_lo;
  // Stays at -1 when the band is too narrow to hold a bin; the check after the loop turns that
  // into 0.
  double best_p = -1, total = 0;
  for (size_t k = k_lo; k <= k_hi; ++k) {
    double pw = std::norm(bins[k]);
    total += pw;
    if (pw > best_p) {
      best_p = pw;
      best = k;
    }
  }
  if (best_p <= 0 || total <= 1e-30) return 0;

  // The true peak is within one grid step of the best bin, inside the window's
  // main lobe, where the spectrum has a single maximum: golden-section search.
  double a = std::max(lo_hz, (static_cast<double>(best) - 1) * bin);
  double b = std::min(hi_hz, (static_cast<double>(best) + 1) * bin);
  // This ratio lets one of the two inner points serve again in the next round, which then costs a
  // single dtft_power call. Each round keeps 0.618 of the interval, so 2 Hz shrinks below 1e-6 in
  // about 31 rounds.
  const double g = (std::sqrt(5.0) - 1) / 2;
  double c = b - g * (b - a), d = a + g * (b - a);
  double pc = dtft_power(xw, c, rate), pd = dtft_power(xw, d, rate);
  for (int it = 0; it < 60 && b - a > 1e-6; ++it) {
    if (pc > pd) {
      b = d;
      d = c;
      pd = pc;
      c = b - g * (b - a);
      pc = dtft_power(xw, c, rate);
    } else {
      a = c;
      c = d;
      pc = pd;
      d = a + g * (b - a);
      pd = dtft_power(xw, d, rate);
    }
  }
  return (a + b) / 2;
}

double tone_amplitude(std::span<const float> x, double hz, double rate) {
  const size_t n = x.size();
  if (n == 0 || rate <= 0) return 0;
  auto w = hann(n);
  double wsum = 0;
  std::vector<double> xw(n);
  for (size_t i = 0; i < n; ++i) {
    xw[i] = x[i] * w[i];
    wsum += w[i];
  }
  if (wsum <= 0) return 0;
  // A sine of amplitude A reaches a magnitude of about A * wsum / 2 at its own frequency, hence
  // the factor 2 / wsum.
  return 2 * std::sqrt(std::max(dtft_power(xw, hz, rate), 0.0)) / wsum;
}

double rms(std::span<const float> x) {
  if (x.empty()) return 0;
  double s = 0;
  for (float v : x) s += double(v) * v;
  return std::sqrt(s / static_cast<double>(x.size()));
}

Xcorr xcorr_max(std::span<const float> a, std::span<const float> b, long max_lag) {
  const long na = static_cast<long>(a.size()), nb = static_cast<long>(b.size());
  Xcorr best;
  if (na == 0 || nb == 0) return best;
  if (max_lag < 0) max_lag = std::min(na, nb) / 2;

  // c[lag] = sum a[n] b[n + lag], all lags at once: IFFT(conj(A) B).
  const size_t nfft = next_pow2(static_cast<size_t>(na + nb));
  // With at least na + nb points, positive and negative lags land in separate places of the
  // circular result and do not mix.
  std::vector<cplx> fa(nfft), fb(nfft);
  for (long i = 0; i < na; ++i) fa[static_cast<size_t>(i)] = a[static_cast<size_t>(i)];
  for (long i = 0; i < nb; ++i) fb[static_cast<size_t>(i)] = b[static_cast<size_t>(i)];
  fft(fa, false);
  fft(fb, false);
  for (size_t i = 0; i < nfft; ++i) fa[i] = std::conj(fa[i]) * fb[i];
  fft(fa, true);

  // Energies over each overlap from prefix sums of squares.
  std::vector<double> pa(static_cast<size_t>(na) + 1), pb(static_cast<size_t>(nb) + 1);
  for (long i = 0; i < na; ++i) pa[i + 1] = pa[i] + double(a[i]) * a[i];
  for (long i = 0; i < nb; ++i) pb[i + 1] = pb[i] + double(b[i]) * b[i];
  // Relative to both total energies, so a nearly silent overlap is skipped at any gain; dividing
  // by its energy would blow FFT rounding up into a false peak.
  const double floor = 1e-12 * pa[na] * pb[nb];

  bool found = false;
  for (long lag = -max_lag; lag <= max_lag; ++lag) {
    // For na = nb = 5 and lag -2 this is n = 2..4, pairing a[2] with b[0]. Lags without overlap
    // are skipped before idx is formed, so max_lag may exceed the lengths.
    long n0 = std::max(0L, -lag), n1 = std::min(na, nb - lag);  // a[n0..n1) overlaps b
    if (n1 <= n0) continue;
    double ea = pa[n1] - pa[n0], eb = pb[n1 + lag] - pb[n0 + lag];
    if (ea * eb <= floor || ea <= 0 || eb <= 0) continue;
    // Negative lags sit at the end of the circular result: lag -3 with nfft 16 is index 13.
    size_t idx = lag >= 0 ? static_cast<size_t>(lag) : nfft - static_cast<size_t>(-lag);
    double r = std::clamp(fa[idx].real() / std::sqrt(ea * eb), -1.0, 1.0);
    // Without found, a best value below zero would lose to the initial peak of 0. On a tie the
    // smaller lag stays.
    if (!found || r > best.peak) {
      best = {r, lag};
      found = true;
    }
  }
  return best;
}

std::vector<float> make_sine(double hz, double seconds, double amp, double rate, double phase) {
  auto n = static_cast<size_t>(std::max(0LL, std::llround(seconds * rate)));
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate + phase));
  return out;
}

std::vector<float> resample(std::span<const float> x, int from_rate, int to_rate) {
  if (from_rate <= 0 || to_rate <= 0 || x.empty()) return {};
  if (from_rate == to_rate) return {x.begin(), x.end()};
  const auto n = static_cast<long long>(x.size());
  const long long m = std::llround(static_cast<double>(n) * to_rate / from_rate);
  std::vector<float> out(static_cast<size_t>(std::max(m, 0LL)));
  for (long long i = 0; i < m; ++i) {
    // Exact position i * from / to, as a whole part and a fraction.
    long long num = i * from_rate;
    long long i0 = num / to_rate;
    double frac = static_cast<double>(num % to_rate) / to_rate;
    // From the last sample on there is no right neighbour, so its value is held: {0, 1, 2, 3} from
    // rate 1 to 2 ends in 3, 3, as i = 6 and 7 both give i0 = 3.
    if (i0 >= n - 1) {
      out[static_cast<size_t>(i)] = x[static_cast<size_t>(n - 1)];
    } else {
      double v0 = x[static_cast<size_t>(i0)], v1 = x[static_cast<size_t>(i0 + 1)];
      out[static_cast<size_t>(i)] = static_cast<float>(v0 + (v1 - v0) * frac);
    }
  }
  return out;
}

}  // namespace host
