// What an audio file from elsewhere holds (an imported meeting): its format, its length as
// its decoder gives it to the file's end, and its conversion to the recordings' own form
// (16 kHz, mono, 16-bit) for the engines that take only that.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw::audio {

struct AudioFileFormat {
  std::uint32_t sample_rate = 0;  // of its first audio
  std::uint32_t channels = 0;
  double secs = 0;                // the length of the audio it decodes to
  // The samples of its 16 kHz form as convert_to_recording_format writes it: each stretch
  // of one rate converted on its own.
  std::uint64_t engine_samples = 0;
};

// The format of a file FFmpeg decodes (WAV, MP3, Ogg Vorbis/Opus/FLAC, FLAC, M4A, WebM), its
// length counted by decoding it to its end (a cut file, chained streams, a header that
// misstates the length: the audio there is); or why not, as a clause ("its container is
// not ...", "none of its audio decodes").
std::expected<AudioFileFormat, std::string> audio_file_format(const std::filesystem::path& path);

// Whether FFmpeg's probes find one of the containers above in `head`, the first bytes of a
// file: for audio that does not start at byte 0 (an MP3 behind zeros or junk).
bool probes_as_audio(std::string_view head);

// Seconds of audio, or nothing when the file decodes to none.
std::optional<double> audio_file_duration_secs(const std::filesystem::path& path);

// The bytes of the 16 kHz mono 16-bit WAV convert_to_recording_format makes of it.
std::uint64_t engine_form_bytes(const AudioFileFormat& format);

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
