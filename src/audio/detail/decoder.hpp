// One reader of imported audio to its real end: FFmpeg's demuxers and decoders (WAV, MP3,
// Ogg Vorbis/Opus/FLAC, chained and cut files, FLAC, M4A, WebM), with a WAV's unwritten
// sizes taken from the bytes the file holds. The audio comes out as blocks of interleaved
// float frames, each with its own rate and channel count: a file may change them midway
// (an MP3 joined from two rates, two Ogg streams one after the other).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tw::audio::detail {

struct DecodedBlock {
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  std::span<const float> samples;  // frames × channels, interleaved; valid until the next call
  std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

class Decoder {
 public:
  // A regular file whose container and audio FFmpeg reads and whose first audio decodes, or
  // why not, as a clause ("its container is not one of ...").
  static std::expected<Decoder, std::string> open(const std::filesystem::path& path);

  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  ~Decoder();

  // The rate and channels of the first audio.
  std::uint32_t sample_rate() const;
  std::uint32_t channels() const;

  // The next decoded block; nothing at the end of the audio (the file's end, a cut, or a
  // demuxing error past which nothing can be read) and at a quit. A packet that does not
  // decode is skipped, as players skip it.
  std::optional<DecodedBlock> next();

  // Whether next() ended because the program is quitting rather than at the audio's end.
  bool stopped() const;

 private:
  struct State;
  explicit Decoder(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace tw::audio::detail
