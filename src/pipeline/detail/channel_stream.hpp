// A channel file read front to back in blocks as 16-bit samples, so the analyses of the
// per-source files (attribution, splitting) never hold a whole recording in memory.
#pragma once

#include "wav/wav.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tw::pipeline::detail {

// The 16-bit value of a sample read as a float (integers divided by 2^15).
inline int16_t to_i16(float sample) {
  const float scaled = std::nearbyint(sample * 32768.0f);
  // Float files may hold NaN; it reads as silence rather than an undefined conversion.
  return std::isnan(scaled) ? int16_t{0}
                            : static_cast<int16_t>(scaled >= 32767.0f    ? 32767.0f
                                                   : scaled <= -32768.0f ? -32768.0f
                                                                         : scaled);
}

// One channel file read front to back in blocks as 16-bit samples.
class ChannelStream {
 public:
  static constexpr std::size_t kBlockSamples = 1 << 16;

  static std::expected<ChannelStream, std::string> open(const std::filesystem::path& path) {
    auto reader = wav::Reader::open(path);
    if (!reader) return std::unexpected(fmt::format("Failed to open {}: {}", path.string(), reader.error()));
    return ChannelStream(std::move(*reader));
  }

  // The next block (empty at the end); samples before it are gone.
  std::expected<std::span<const int16_t>, std::string> next() {
    if (done_) return std::span<const int16_t>();
    // A 16-bit sample reads as v / 2^15 exactly, so to_i16 would give v itself: such a
    // file's values are taken as stored.
    auto got = exact_16_bit_ ? reader_.read_i16(block_) : reader_.read(floats_);
    if (!got) return std::unexpected(fmt::format("Failed to read samples: {}", got.error()));
    if (!exact_16_bit_)
      for (std::size_t i = 0; i < *got; ++i) block_[i] = to_i16(floats_[i]);
    if (*got < block_.size()) done_ = true;
    total_ += *got;
    return std::span<const int16_t>(block_.data(), *got);
  }
  std::size_t total() const { return total_; }

  // Samples at the given positions (ascending), read by seeking: only for the few
  // segments whose sampled positions could not be known before the file's end was.
  std::expected<std::vector<int16_t>, std::string> at(const std::vector<std::size_t>& positions) {
    std::vector<int16_t> out;
    out.reserve(positions.size());
    std::vector<float> one(1);
    for (std::size_t p : positions) {
      if (auto r = reader_.seek(p); !r) return std::unexpected(fmt::format("Failed to read samples: {}", r.error()));
      auto got = reader_.read(one);
      if (!got) return std::unexpected(fmt::format("Failed to read samples: {}", got.error()));
      out.push_back(*got == 1 ? to_i16(one[0]) : int16_t{0});
    }
    return out;
  }

 private:
  explicit ChannelStream(wav::Reader reader)
      : reader_(std::move(reader)),
        block_(kBlockSamples),
        exact_16_bit_(reader_.spec().format == wav::Spec::Format::Int &&
                      reader_.spec().bits_per_sample == 16) {
    if (!exact_16_bit_) floats_.resize(kBlockSamples);
  }

  wav::Reader reader_;
  std::vector<float> floats_;
  std::vector<int16_t> block_;
  std::size_t total_ = 0;
  bool done_ = false;
  bool exact_16_bit_ = false;
};

// Adds x² over [from, to) of a block that starts at sample `block_start`, in order.
inline double add_squares(double sum, std::span<const int16_t> block, std::size_t block_start, std::size_t from,
                          std::size_t to) {
  // Each square is an integer of at most 2^30, so while the running sum stays below 2^53
  // every addition in order is exact: the integer total of the range, added once, is the
  // same double, and its loop needs no chain of floating-point additions.
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (from < to && sum >= 0.0 && sum + static_cast<double>(to - from) * 1073741824.0 < kExact) {
    int64_t total = 0;
    for (std::size_t i = from; i < to; ++i) {
      const int32_t v = block[i - block_start];
      total += v * v;
    }
    return sum + static_cast<double>(total);
  }
  for (std::size_t i = from; i < to; ++i) {
    const double v = block[i - block_start];
    sum += v * v;
  }
  return sum;
}

}  // namespace tw::pipeline::detail
