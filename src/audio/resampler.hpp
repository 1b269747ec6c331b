// Windowed-sinc resampler for the capture paths: fixed input chunks of 1024 mono frames,
// 64-bit samples, a fixed ratio, sinc length 256 oversampled 256 times with linear
// interpolation between table points, cutoff 0.95 of the lower Nyquist frequency and a
// squared Blackman-Harris window. The filter keeps its history between calls.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tw::audio {

class SincResampler {
 public:
  static constexpr std::size_t kChunkFrames = 1024;
  static constexpr std::size_t kSincLen = 256;
  static constexpr std::size_t kOversampling = 256;
  static constexpr double kCutoff = 0.95;
  static constexpr double kMaxRelativeRatio = 2.0;

  // ratio = output rate / input rate.
  static std::expected<SincResampler, std::string> create(double ratio);

  // Consumes exactly kChunkFrames input frames and appends about kChunkFrames × ratio
  // output frames to `out` (the count varies by one between calls); returns how many.
  std::expected<std::size_t, std::string> process(std::span<const double> chunk, std::vector<double>& out);

  double ratio() const { return ratio_; }

 private:
  SincResampler(double ratio, std::vector<double> sincs);

  double ratio_;
  std::vector<double> sincs_;   // kOversampling rows of kSincLen taps
  std::vector<double> buffer_;  // 2 × kSincLen history + one chunk
  double last_index_;
};

}  // namespace tw::audio
