// The conversion chain every capture path uses: channel mean, chunked windowed-sinc
// resampling to 16 kHz, and the one float-to-16-bit rule of recordings.
#pragma once

#include "audio/resampler.hpp"
#include "wav/wav.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tw::audio {

inline constexpr std::uint32_t kRecordingRate = wav::kSampleRate;

// Clamp to [-1, 1], scale by 32767, clamp to the 16-bit range and truncate toward zero;
// NaN gives 0.
std::int16_t convert_to_i16(double sample);

// Appends the mean of every complete interleaved frame (summed as 64-bit floats in channel
// order from -0.0) to `mono`; returns the count of trailing samples that formed no whole
// frame and were dropped. `channels` must be at least 1.
std::size_t downmix_append(std::span<const float> interleaved, std::size_t channels, std::vector<double>& mono);

// Resamples every whole 1024-frame chunk at the front of `accum` into `out` and removes
// those frames from `accum`.
std::expected<void, std::string> resample_chunks(SincResampler& rs, std::vector<double>& accum,
                                                 std::vector<double>& out);

// The end of a stream: SincResampler::flush with the frames left in `accum` (fewer than
// one chunk), which is emptied.
std::expected<void, std::string> resample_tail(SincResampler& rs, std::vector<double>& accum,
                                               std::vector<double>& out);

}  // namespace tw::audio
