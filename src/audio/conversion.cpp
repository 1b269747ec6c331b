// Downmix, chunked resampling and the 16-bit conversion rule.
#include "audio/conversion.hpp"

#include <algorithm>
#include <cmath>

namespace tw::audio {

std::int16_t convert_to_i16(double sample) {
  if (std::isnan(sample)) return 0;
  double v = std::clamp(sample, -1.0, 1.0) * 32767.0;
  v = std::clamp(v, -32768.0, 32767.0);
  return static_cast<std::int16_t>(v);  // truncates toward zero
}

std::size_t downmix_append(std::span<const float> interleaved, std::size_t channels, std::vector<double>& mono) {
  if (channels == 0) return interleaved.size();
  const std::size_t frames = interleaved.size() / channels;
  const std::size_t trailing = interleaved.size() - frames * channels;
  if (channels == 1) {
    mono.insert(mono.end(), interleaved.begin(), interleaved.begin() + static_cast<std::ptrdiff_t>(frames));
    return trailing;
  }
  const double n = static_cast<double>(channels);
  const float* p = interleaved.data();
  for (std::size_t f = 0; f < frames; ++f, p += channels) {
    double sum = -0.0;
    for (std::size_t c = 0; c < channels; ++c) sum += static_cast<double>(p[c]);
    mono.push_back(sum / n);
  }
  return trailing;
}

std::expected<void, std::string> resample_chunks(SincResampler& rs, std::vector<double>& accum,
                                                 std::vector<double>& out) {
  constexpr std::size_t chunk = SincResampler::kChunkFrames;
  std::size_t pos = 0;
  std::expected<void, std::string> result;
  while (accum.size() - pos >= chunk) {
    auto r = rs.process(std::span<const double>(accum.data() + pos, chunk), out);
    pos += chunk;
    if (!r) {
      result = std::unexpected(r.error());
      break;
    }
  }
  accum.erase(accum.begin(), accum.begin() + static_cast<std::ptrdiff_t>(pos));
  return result;
}

std::expected<void, std::string> resample_tail(SincResampler& rs, std::vector<double>& accum,
                                               std::vector<double>& out) {
  auto r = rs.flush(accum, out);
  accum.clear();
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace tw::audio
