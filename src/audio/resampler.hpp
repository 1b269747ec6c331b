// Windowed-sinc resampler for the capture paths: fixed input chunks of 1024 mono frames,
// 64-bit samples, a fixed ratio, sinc length 256 oversampled 256 times with linear
// interpolation between table points, cutoff 0.95 of the lower Nyquist frequency and a
// squared Blackman-Harris window. The filter keeps its history between calls.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // Rational steps with up to this many distinct phases get one folded filter per phase.
  static constexpr std::size_t kMaxPhases = 1024;

  // ratio = output rate / input rate.
  static std::expected<SincResampler, std::string> create(double ratio);

  // Consumes exactly kChunkFrames input frames and appends about kChunkFrames × ratio
  // output frames to `out` (the count varies by one between calls); returns how many.
  std::expected<std::size_t, std::string> process(std::span<const double> chunk, std::vector<double>& out);

  double ratio() const { return ratio_; }
  // The end of the stream: `rest` (fewer than kChunkFrames frames) and the half filter
  // length of input that every chunk holds back for the next one are pushed out with
  // zeros, and exactly as many samples are appended as bring the whole output to
  // ceil(all input frames × ratio). A second flush appends nothing.
  std::expected<std::size_t, std::string> flush(std::span<const double> rest, std::vector<double>& out);

 private:
  SincResampler(double ratio, std::vector<double> sincs);
  // One output at input position `idx` from the two neighbouring table rows.
  double interpolate(const double* base, double idx) const;

  static constexpr std::size_t kPhaseStride = kSincLen + 4;

  double ratio_;
  std::vector<double> sincs_;   // kOversampling rows of kSincLen taps
  std::size_t phases_ = 0;      // 0: the step is not a small rational
  std::vector<double> phase_filters_;        // phases_ rows of kPhaseStride taps
  std::vector<unsigned char> phase_wraps_;   // row's 257th tap in use
  std::vector<double> buffer_;  // 2 × kSincLen history + one chunk
  double last_index_;
  // With phases_ != 0 the position is kept exactly, in steps of 1 / phases_ of an input
  // frame relative to the chunk's start: summing the step in floating point drifts off the
  // phase grid within seconds and would force the two-row path on every later sample.
  long step_units_ = 0;
  long position_units_ = 0;
  std::uint64_t frames_in_ = 0;
  std::uint64_t frames_out_ = 0;
};

}  // namespace tw::audio
