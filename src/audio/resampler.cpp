// The windowed-sinc resampler: a table of oversampled windowed sincs, two table rows
// evaluated per output sample and blended linearly.
#include "audio/resampler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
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

// The 256-tap dot product, in four vector accumulators the compiler keeps in registers.
// Built twice (baseline x86-64 and x86-64-v3 with AVX2/FMA) and chosen at load time, so
// the shipped binary needs no -march flag and still uses the wider units where present.
using v4d = double __attribute__((vector_size(32)));

// The vector values never cross a function boundary outside this file, so the ABI note
// about passing them without AVX does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

[[gnu::always_inline]] inline v4d load4(const double* p) {
  v4d v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The loader picks the clone before any constructor runs; under ThreadSanitizer the picker
// is instrumented and would run before the sanitizer's runtime is up, so that build keeps
// the portable version only.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
double dot_taps(const double* a, const double* b) {
  static_assert(SincResampler::kSincLen % 16 == 0);
  v4d s0{}, s1{}, s2{}, s3{};
  for (std::size_t i = 0; i < SincResampler::kSincLen; i += 16) {
    s0 += load4(a + i) * load4(b + i);
    s1 += load4(a + i + 4) * load4(b + i + 4);
    s2 += load4(a + i + 8) * load4(b + i + 8);
    s3 += load4(a + i + 12) * load4(b + i + 12);
  }
  const v4d s = (s0 + s1) + (s2 + s3);
  return (s[0] + s[1]) + (s[2] + s[3]);
}
#pragma GCC diagnostic pop

// The smallest q (up to kMaxPhases) for which step × q is a whole number: the input
// advances by step per output sample, so its fractional positions repeat every q outputs
// and take only the values r / q.
std::size_t phase_count(double step) {
  for (std::size_t q = 1; q <= SincResampler::kMaxPhases; ++q) {
    const double v = step * static_cast<double>(q);
    if (std::abs(v - std::round(v)) < 1e-9 * static_cast<double>(q)) return q;
  }
  return 0;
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
      last_index_(-static_cast<double>(kSincLen / 2)) {
  // With a rational step the blend of the two table rows is the same for every output of
  // one phase, so it is folded into one filter per phase ahead of time: one dot product
  // per output instead of two.
  phases_ = phase_count(1.0 / ratio_);
  if (phases_ == 0) return;
  step_units_ = std::lround(static_cast<double>(phases_) / ratio_);
  position_units_ = static_cast<long>(last_index_) * static_cast<long>(phases_);
  const double factor = static_cast<double>(kOversampling);
  phase_filters_.assign(phases_ * kPhaseStride, 0.0);
  phase_wraps_.assign(phases_, 0);
  for (std::size_t r = 0; r < phases_; ++r) {
    const double pos = static_cast<double>(r) / static_cast<double>(phases_) * factor;
    const auto sub0 = static_cast<std::size_t>(std::floor(pos));
    const double frac = pos - std::floor(pos);
    const bool wraps = sub0 + 1 >= kOversampling;
    const std::size_t sub1 = wraps ? 0 : sub0 + 1;
    const double* row0 = sincs_.data() + sub0 * kSincLen;
    const double* row1 = sincs_.data() + sub1 * kSincLen;
    double* h = phase_filters_.data() + r * kPhaseStride;
    // p0 + frac × (p1 − p0) = Σ x[k] × (row0[k] + frac × (row1[k'] − row0[k])), where the
    // second row starts one input sample later when the sub-position wraps.
    for (std::size_t k = 0; k < kSincLen; ++k) h[k] += row0[k] * (1.0 - frac);
    for (std::size_t k = 0; k < kSincLen; ++k) h[k + (wraps ? 1 : 0)] += row1[k] * frac;
    phase_wraps_[r] = wraps ? 1 : 0;
  }
}

double SincResampler::interpolate(const double* base, double idx) const {
  const double factor = static_cast<double>(kOversampling);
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
  const double p0 = dot_taps(base + index0, sincs_.data() + static_cast<std::size_t>(sub0) * kSincLen);
  const double p1 = dot_taps(base + index, sincs_.data() + static_cast<std::size_t>(sub) * kSincLen);
  return p0 + frac * (p1 - p0);
}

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

  const double* base = buffer_.data() + 2 * kSincLen;
  std::size_t produced = 0;
  if (phases_ != 0) {
    const auto q = static_cast<long>(phases_);
    const long end_units = static_cast<long>(end_idx) * q;
    long pos = position_units_;
    while (pos < end_units) {
      pos += step_units_;
      // Floor division: the position starts half a filter before the chunk.
      long index0 = pos / q;
      long r = pos - index0 * q;
      if (r < 0) {
        r += q;
        index0 -= 1;
      }
      const double* h = phase_filters_.data() + static_cast<std::size_t>(r) * kPhaseStride;
      double value = dot_taps(base + index0, h);
      if (phase_wraps_[static_cast<std::size_t>(r)]) value += base[index0 + static_cast<long>(kSincLen)] * h[kSincLen];
      out.push_back(value);
      ++produced;
    }
    position_units_ = pos - static_cast<long>(kChunkFrames) * q;
  } else {
    double idx = last_index_;
    while (idx < end_idx) {
      idx += t_ratio;
      out.push_back(interpolate(base, idx));
      ++produced;
    }
    last_index_ = idx - static_cast<double>(kChunkFrames);
  }
  frames_in_ += kChunkFrames;
  frames_out_ += produced;
  return produced;
}

std::expected<std::size_t, std::string> SincResampler::flush(std::span<const double> rest,
                                                             std::vector<double>& out) {
  if (rest.size() >= kChunkFrames) {
    return std::unexpected("Wrong number of frames: expected fewer than " + std::to_string(kChunkFrames) + ", got " +
                           std::to_string(rest.size()));
  }
  const std::uint64_t real_in = frames_in_ + rest.size();
  // A hair below the whole number, so that a product that lands just above it by
  // rounding (44100 × (16000 / 44100)) does not ask for one sample more.
  const auto target = static_cast<std::uint64_t>(std::ceil(static_cast<double>(real_in) * ratio_ - 1e-6));
  const std::uint64_t out_before = frames_out_;
  if (target <= out_before) return 0;
  std::vector<double> chunk(kChunkFrames, 0.0);
  std::copy(rest.begin(), rest.end(), chunk.begin());
  std::vector<double> tmp;
  // The first chunk carries the last frames; the held-back half filter needs one more at most.
  for (int i = 0; i < 3 && frames_out_ < target; ++i) {
    if (i == 1) std::fill(chunk.begin(), chunk.end(), 0.0);
    if (auto r = process(chunk, tmp); !r) return r;
  }
  const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(target - out_before, tmp.size()));
  out.insert(out.end(), tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(keep));
  frames_in_ = real_in;
  frames_out_ = out_before + keep;
  return keep;
}

}  // namespace tw::audio
