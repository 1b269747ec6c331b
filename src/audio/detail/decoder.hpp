// One reader of imported audio to the decoder's real end: libsndfile for what it reads,
// with a WAV's unwritten sizes taken from the bytes the file holds, and libmpg123 for MPEG
// audio, whose length libsndfile only estimates and stops at.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace tw::audio::detail {

class Decoder {
 public:
  // A regular file libsndfile recognises, or why not (the text libsndfile gives).
  static std::expected<Decoder, std::string> open(const std::filesystem::path& path);

  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  ~Decoder();

  std::uint32_t sample_rate() const;
  std::uint32_t channels() const;
  // The frame count the file's header gives: exact only when header_count_exact().
  std::uint64_t header_frames() const;
  // True where the count is the bytes the file holds divided by the frame size (integer
  // or float samples in a WAV) or the last page's position (Ogg): everything else (MPEG,
  // FLAC, the WAV codecs) is counted by decoding.
  bool header_count_exact() const;

  // Fills `out` with whole interleaved frames; the frames read, 0 at the end.
  std::size_t read(std::span<float> out);

  // Decodes the rest of the file and gives the frames it held.
  std::uint64_t count_remaining();

 private:
  struct State;
  explicit Decoder(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace tw::audio::detail
