// What an audio file from elsewhere holds (an imported meeting): its format, its length as
// its decoder gives it to the file's end, and its conversion to the recordings' own form
// (16 kHz, mono, 16-bit) for the engines that take only that.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tw::audio {

struct AudioFileFormat {
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint64_t frames = 0;
};

// The format of a file libsndfile can read (WAV, FLAC, Ogg, MP3 and the others it decodes),
// or nothing when it cannot. Its length is the frames the decoder gives to the file's end
// (a WAV whose sizes a crash left unwritten: every frame its bytes hold); a header's count
// is taken only where it is exact.
std::optional<AudioFileFormat> audio_file_format(const std::filesystem::path& path);

// Seconds of audio (frames / rate), or nothing when the file's length cannot be read.
std::optional<double> audio_file_duration_secs(const std::filesystem::path& path);

// Writes `out` as a 16 kHz mono 16-bit WAV from every frame of `in` to the decoder's end:
// channels averaged, the rate changed by the capture paths' resampler. Times in `out` are
// the times of `in`.
std::expected<void, std::string> convert_to_recording_format(const std::filesystem::path& in,
                                                             const std::filesystem::path& out);

// Writes `frames` frames of a 16-bit PCM WAV from frame `first_frame` on (to its end when
// fewer remain) as a 16-bit FLAC file of the same rate and channels: the same samples in
// about half the bytes for speech, for services that take a compressed upload. Answers the
// frames written.
std::expected<std::uint64_t, std::string> write_flac_range(const std::filesystem::path& wav_in,
                                                           const std::filesystem::path& out,
                                                           std::uint64_t first_frame, std::uint64_t frames);

}  // namespace tw::audio
