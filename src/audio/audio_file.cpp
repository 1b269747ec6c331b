// Format, length and conversion of audio files, each read to its decoder's real end.
#include "audio/audio_file.hpp"

#include "audio/conversion.hpp"
#include "audio/detail/decoder.hpp"
#include "wav/wav.hpp"

#include <fmt/format.h>

#include <vector>

namespace tw::audio {

std::optional<AudioFileFormat> audio_file_format(const std::filesystem::path& path) {
  auto decoder = detail::Decoder::open(path);
  if (!decoder) return std::nullopt;
  AudioFileFormat out;
  out.sample_rate = decoder->sample_rate();
  out.channels = decoder->channels();
  // A header's count stands only where it is the bytes the file holds; an MP3's is an
  // estimate (from the first frame's rate, or with a tag's bytes counted as audio), a
  // FLAC's may be 0 or the length before a cut, a codec WAV's counts blocks: those are
  // decoded to their end.
  out.frames = decoder->header_count_exact() ? decoder->header_frames() : decoder->count_remaining();
  return out;
}

std::optional<double> audio_file_duration_secs(const std::filesystem::path& path) {
  auto format = audio_file_format(path);
  // A file that holds no frames has no length to tell.
  if (!format || format->frames == 0) return std::nullopt;
  return static_cast<double>(format->frames) / static_cast<double>(format->sample_rate);
}

std::expected<void, std::string> convert_to_recording_format(const std::filesystem::path& in,
                                                             const std::filesystem::path& out) {
  auto decoder = detail::Decoder::open(in);
  if (!decoder) return std::unexpected(fmt::format("Cannot read audio file {}: {}", in.string(), decoder.error()));
  const auto channels = static_cast<std::size_t>(decoder->channels());
  const std::uint32_t rate = decoder->sample_rate();
  const bool same_rate = rate == kRecordingRate;
  std::optional<SincResampler> resampler;
  if (!same_rate) {
    auto made = SincResampler::create(static_cast<double>(kRecordingRate) / rate);
    if (!made) return std::unexpected(fmt::format("Cannot convert {}: {}", in.string(), made.error()));
    resampler.emplace(std::move(*made));
  }
  auto writer = wav::Writer::create(out);
  if (!writer) return std::unexpected(writer.error());

  constexpr std::size_t kFrames = 8192;
  std::vector<float> block(kFrames * channels);
  std::vector<double> mono;
  std::vector<double> resampled;
  auto emit = [&](const std::vector<double>& samples) -> std::expected<void, std::string> {
    for (double s : samples)
      if (auto ok = writer->write(convert_to_i16(s)); !ok) return ok;
    return {};
  };
  for (;;) {
    const std::size_t got = decoder->read(block);
    if (got == 0) break;
    downmix_append(std::span<const float>(block.data(), got * channels), channels, mono);
    if (!resampler) {
      if (auto ok = emit(mono); !ok) return ok;
      mono.clear();
      continue;
    }
    resampled.clear();
    if (auto ok = resample_chunks(*resampler, mono, resampled); !ok) return ok;
    if (auto ok = emit(resampled); !ok) return ok;
  }
  if (resampler) {
    resampled.clear();
    if (auto ok = resample_tail(*resampler, mono, resampled); !ok) return ok;
    if (auto ok = emit(resampled); !ok) return ok;
  }
  return writer->finalize();
}

}  // namespace tw::audio
