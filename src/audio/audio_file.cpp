// Format, length and conversion of audio files, each read to its decoder's real end.
#include "audio/audio_file.hpp"

#include "audio/conversion.hpp"
#include "audio/detail/decoder.hpp"
#include "common/quit.hpp"
#include "wav/wav.hpp"

#include <fmt/format.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace tw::audio {

namespace {

// The samples a stretch of `frames` at `rate` becomes at 16 kHz: the same frames, or the
// resampler's ceil(frames × ratio).
std::uint64_t engine_samples_of(std::uint64_t frames, std::uint32_t rate) {
  if (rate == kRecordingRate) return frames;
  const auto ratio = static_cast<double>(kRecordingRate) / rate;
  return static_cast<std::uint64_t>(std::ceil(static_cast<double>(frames) * ratio));
}

}  // namespace

std::expected<AudioFileFormat, std::string> audio_file_format(const std::filesystem::path& path) {
  auto decoder = detail::Decoder::open(path);
  if (!decoder) return std::unexpected(decoder.error());
  AudioFileFormat out;
  out.sample_rate = decoder->sample_rate();
  out.channels = decoder->channels();
  // Counted by decoding to the end: a header's count is a guess (an MP3's estimate, an Ogg
  // page's granule, a FLAC's sample count written before a cut) and a cut file has none.
  std::uint32_t rate = 0;
  std::uint64_t stretch = 0;
  auto close_stretch = [&] {
    if (rate == 0) return;
    out.secs += static_cast<double>(stretch) / rate;
    out.engine_samples += engine_samples_of(stretch, rate);
    stretch = 0;
  };
  while (auto block = decoder->next()) {
    if (block->rate != rate) {
      close_stretch();
      rate = block->rate;
    }
    stretch += block->frames();
  }
  close_stretch();
  if (decoder->stopped()) return std::unexpected(std::string("the program is quitting"));
  return out;
}

std::optional<double> audio_file_duration_secs(const std::filesystem::path& path) {
  auto format = audio_file_format(path);
  // A file that holds no frames has no length to tell.
  if (!format || format->secs <= 0) return std::nullopt;
  return format->secs;
}

std::uint64_t engine_form_bytes(const AudioFileFormat& format) {
  return wav::kHeaderBytes + format.engine_samples * wav::kBytesPerSample;
}

std::expected<void, std::string> convert_to_recording_format(const std::filesystem::path& in,
                                                             const std::filesystem::path& out) {
  auto decoder = detail::Decoder::open(in);
  if (!decoder) return std::unexpected(fmt::format("Cannot read audio file {}: {}", in.string(), decoder.error()));
  auto writer = wav::Writer::create(out);
  if (!writer) return std::unexpected(writer.error());

  std::uint32_t rate = 0;
  std::optional<SincResampler> resampler;
  std::vector<double> mono;
  std::vector<double> resampled;
  auto emit = [&](const std::vector<double>& samples) -> std::expected<void, std::string> {
    for (double s : samples)
      if (auto ok = writer->write(convert_to_i16(s)); !ok) return ok;
    return {};
  };
  // The end of a stretch of one rate: the resampler's tail, so each stretch keeps its length.
  auto end_stretch = [&]() -> std::expected<void, std::string> {
    if (!resampler) return {};
    resampled.clear();
    if (auto ok = resample_tail(*resampler, mono, resampled); !ok) return ok;
    resampler.reset();
    return emit(resampled);
  };
  while (auto block = decoder->next()) {
    if (block->rate != rate) {
      if (auto ok = end_stretch(); !ok) return ok;
      rate = block->rate;
      if (rate != kRecordingRate) {
        auto made = SincResampler::create(static_cast<double>(kRecordingRate) / rate);
        if (!made) return std::unexpected(fmt::format("Cannot convert {}: {}", in.string(), made.error()));
        resampler.emplace(std::move(*made));
      }
    }
    downmix_append(block->samples, block->channels, mono);
    if (!resampler) {
      if (auto ok = emit(mono); !ok) return ok;
      mono.clear();
      continue;
    }
    resampled.clear();
    if (auto ok = resample_chunks(*resampler, mono, resampled); !ok) return ok;
    if (auto ok = emit(resampled); !ok) return ok;
  }
  if (decoder->stopped()) return std::unexpected(common::cancelled_by_quit("The conversion"));
  if (auto ok = end_stretch(); !ok) return ok;
  return writer->finalize();
}

std::expected<std::uint64_t, std::string> write_flac_range(const std::filesystem::path& wav_in,
                                                           const std::filesystem::path& out,
                                                           std::uint64_t first_frame, std::uint64_t frames) {
  auto reader = wav::Reader::open(wav_in);
  if (!reader) return std::unexpected(fmt::format("Cannot read {}: {}", wav_in.string(), reader.error()));
  const std::uint16_t channels = reader->spec().channels;
  if (reader->spec().format != wav::Spec::Format::Int || reader->spec().bits_per_sample != 16 || channels == 0)
    return std::unexpected(fmt::format("Cannot compress {}: not 16-bit PCM", wav_in.string()));
  const std::uint64_t total = reader->len() / channels;
  if (first_frame > total) first_frame = total;
  frames = std::min(frames, total - first_frame);
  if (auto ok = reader->seek(first_frame * channels); !ok) return std::unexpected(ok.error());

  SF_INFO info{};
  info.samplerate = static_cast<int>(reader->spec().sample_rate);
  info.channels = channels;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(sf_open(out.c_str(), SFM_WRITE, &info), sf_close);
  if (!file) return std::unexpected(fmt::format("Cannot write {}: {}", out.string(), sf_strerror(nullptr)));
  std::vector<std::int16_t> block(8192 * static_cast<std::size_t>(channels));
  std::uint64_t left = frames;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, 8192)) * channels;
    auto got = reader->read_i16(std::span<std::int16_t>(block.data(), want));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    const auto whole = static_cast<sf_count_t>(*got / channels);
    if (sf_writef_short(file.get(), block.data(), whole) != whole)
      return std::unexpected(fmt::format("Cannot write {}: {}", out.string(), sf_strerror(file.get())));
    left -= static_cast<std::uint64_t>(whole);
  }
  // Closing writes the stream's header (its sample count); a failure there is a bad file.
  if (sf_close(file.release()) != 0) return std::unexpected(fmt::format("Cannot finish {}", out.string()));
  return frames - left;
}

}  // namespace tw::audio
