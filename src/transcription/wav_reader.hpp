// WAV reading for the speech engines (header, seeking to a sample, float samples) and
// the 16 kHz mono 16-bit writer of their temporary and chunk files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tw::transcription {

struct WavSpec {
  enum class Format { Int, Float };
  uint16_t channels = 1;
  uint32_t sample_rate = 16000;
  uint16_t bits_per_sample = 16;
  Format format = Format::Int;
};

// Reads PCM integer (8, 16, 24, 32 bits) and 32-bit float WAV files, also in the
// extensible layout. Samples come out as floats: integers divided by 2^(bits − 1), floats
// as they are. Errors are readable texts.
class WavReader {
 public:
  static std::expected<WavReader, std::string> open(const std::filesystem::path& path);

  WavReader(WavReader&& other) noexcept;
  WavReader& operator=(WavReader&& other) noexcept;
  WavReader(const WavReader&) = delete;
  WavReader& operator=(const WavReader&) = delete;
  ~WavReader();

  const WavSpec& spec() const { return spec_; }
  // Number of samples (all channels) the header declares, never more than the file holds.
  uint64_t len() const { return len_; }
  // Positions the reader on sample `index` (counted over all channels); reading a chunk
  // this way costs only the chunk, not the file up to it.
  std::expected<void, std::string> seek(uint64_t index);
  // Fills `out` with the next samples; returns how many were read (fewer only at the end
  // of the declared data). A file that ends before its declared data is an error.
  std::expected<size_t, std::string> read(std::span<float> out);
  // The same for a 16-bit integer file, as the stored values themselves (no scaling); an
  // error for any other format.
  std::expected<size_t, std::string> read_i16(std::span<int16_t> out);
  // Bytes taken from the file so far (header included).
  uint64_t bytes_read() const { return bytes_read_; }

 private:
  WavReader() = default;
  std::expected<void, std::string> parse_header();
  std::expected<void, std::string> skip(uint64_t length);
  std::expected<size_t, std::string> fill(uint8_t* dst, size_t size);
  // Reads up to `capacity` samples, handing each run of whole samples in the buffer to
  // decode(bytes, count, samples_done_before).
  template <typename Decode>
  std::expected<size_t, std::string> read_decoded(size_t capacity, Decode decode);

  int fd_ = -1;
  WavSpec spec_;
  uint16_t bytes_per_sample_ = 2;
  uint64_t data_offset_ = 0;
  uint64_t len_ = 0;
  uint64_t file_len_ = 0;
  uint64_t position_ = 0;  // next sample index
  uint64_t bytes_read_ = 0;
  std::vector<uint8_t> buffer_;
  size_t buffer_pos_ = 0;
  size_t buffer_end_ = 0;
  bool header_done_ = false;
};

// The 16-bit rule of the engines' own WAV files: multiply by 32767, clamp to
// −32768 … 32767, truncate toward zero. (Reading divides by 32768, so a 16-bit value v
// read and written again becomes trunc(v × 32767 / 32768); the two differ on purpose.)
int16_t float_to_i16(float sample);

// Writes a canonical 44-byte-header WAV, 16000 Hz, mono, 16-bit signed PCM.
class Wav16Writer {
 public:
  static std::expected<Wav16Writer, std::string> create(const std::filesystem::path& path);

  Wav16Writer(Wav16Writer&& other) noexcept;
  Wav16Writer& operator=(Wav16Writer&& other) noexcept;
  Wav16Writer(const Wav16Writer&) = delete;
  Wav16Writer& operator=(const Wav16Writer&) = delete;
  ~Wav16Writer();  // closes without finalising when finalize was not called

  std::expected<void, std::string> write_sample(int16_t sample);
  std::expected<void, std::string> write_samples(std::span<const float> samples);
  // Writes the sizes into the header and closes the file.
  std::expected<void, std::string> finalize();

 private:
  Wav16Writer() = default;
  std::expected<void, std::string> flush();

  std::FILE* file_ = nullptr;
  uint64_t samples_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace tw::transcription
