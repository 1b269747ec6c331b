// The windowed-sinc resampler: a table of oversampled windowed sincs, two table rows
// evaluated per output sample and blended linearly.
#include "audio/resampler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tw::audio {
namespace {

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = x * std::numbers::pi;
  return std::sin(px) / px;
}

// Blackman-Harris window over `n` points, squared.
std::vector<double> blackman_harris2(std::size_t n) {
  std::vector<double> w(n);
  const double a = 0.35875, b = 0.48829, c = 0.14128, d = 0.01168;
  const double np = static_cast<double>(n);
  const double pi = std::numbers::pi;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i);
    const double v = a - b * std::cos(2.0 * pi * x / np) + c * std::cos(4.0 * pi * x / np) -
                     d * std::cos(6.0 * pi * x / np);
    w[i] = v * v;
  }
  return w;
}

// kOversampling sub-filters of kSincLen taps, normalised so each sums to about 1, the
// first row holding the latest fractional position.
std::vector<double> make_sincs(double cutoff) {
  const std::size_t len = SincResampler::kSincLen, factor = SincResampler::kOversampling;
  const std::size_t total = len * factor;
  const auto window = blackman_harris2(total);
  std::vector<double> y(total);
  double sum = 0.0;
  for (std::size_t x = 0; x < total; ++x) {
    const double pos = (static_cast<double>(x) - static_cast<double>(total / 2)) * cutoff /
                       static_cast<double>(factor);
    y[x] = window[x] * sinc(pos);
    sum += y[x];
  }
  sum /= static_cast<double>(factor);
  std::vector<double> sincs(total);
  for (std::size_t p = 0; p < len; ++p) {
    for (std::size_t n = 0; n < factor; ++n) sincs[(factor - n - 1) * len + p] = y[factor * p + n] / sum;
  }
  return sincs;
}

inline double dot(const double* a, const double* b, std::size_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  for (std::size_t i = 0; i < n; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  return (s0 + s1) + (s2 + s3);
}

}  // namespace

std::expected<SincResampler, std::string> SincResampler::create(double ratio) {
  if (!(ratio > 0.0) || !std::isfinite(ratio)) {
    return std::unexpected(fmt::format("Invalid resample ratio: {}", ratio));
  }
  const double cutoff = ratio >= 1.0 ? kCutoff : kCutoff * ratio;
  return SincResampler(ratio, make_sincs(cutoff));
}

SincResampler::SincResampler(double ratio, std::vector<double> sincs)
    : ratio_(ratio),
      sincs_(std::move(sincs)),
      buffer_(kChunkFrames + 2 * kSincLen, 0.0),
      last_index_(-static_cast<double>(kSincLen / 2)) {}

std::expected<std::size_t, std::string> SincResampler::process(std::span<const double> chunk,
                                                               std::vector<double>& out) {
  if (chunk.size() != kChunkFrames) {
    return std::unexpected("Wrong number of frames: expected " + std::to_string(kChunkFrames) + ", got " +
                           std::to_string(chunk.size()));
  }
  const double t_ratio = 1.0 / ratio_;
  const auto end_idx = static_cast<double>(static_cast<long>(kChunkFrames) - static_cast<long>(kSincLen + 1) -
                                           static_cast<long>(std::ceil(t_ratio)));
  // Keep the last 2 × kSincLen frames as history, then append the new chunk.
  std::copy(buffer_.begin() + kChunkFrames, buffer_.end(), buffer_.begin());
  std::copy(chunk.begin(), chunk.end(), buffer_.begin() + 2 * kSincLen);

  const double factor = static_cast<double>(kOversampling);
  double idx = last_index_;
  std::size_t produced = 0;
  while (idx < end_idx) {
    idx += t_ratio;
    const double floor_t = std::floor(idx);
    long index = static_cast<long>(floor_t);
    long sub = static_cast<long>(std::floor((idx - floor_t) * factor));
    const long index0 = index, sub0 = sub;
    sub += 1;
    if (sub >= static_cast<long>(kOversampling)) {
      sub -= static_cast<long>(kOversampling);
      index += 1;
    }
    const double scaled = idx * factor;
    const double frac = scaled - std::floor(scaled);
    const double* base = buffer_.data() + 2 * kSincLen;
    const double p0 = dot(base + index0, sincs_.data() + static_cast<std::size_t>(sub0) * kSincLen, kSincLen);
    const double p1 = dot(base + index, sincs_.data() + static_cast<std::size_t>(sub) * kSincLen, kSincLen);
    out.push_back(p0 + frac * (p1 - p0));
    ++produced;
  }
  last_index_ = idx - static_cast<double>(kChunkFrames);
  return produced;
}

}  // namespace tw::audio
