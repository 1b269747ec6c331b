// The recording WAV writer (16 kHz, mono, signed 16-bit PCM behind a 44-byte header) and
// a reader of recordings that also accepts files whose size fields were never written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tw::audio {

inline constexpr std::size_t kWavHeaderBytes = 44;
inline constexpr std::size_t kWavBufferBytes = 8192;

// Writes the header (both size fields 0) at creation, samples through an 8192-byte
// buffer, and the size fields at finalize, or when destroyed without finalize. The sizes
// count only the samples that reached the file: after a failed write (a full disk) the
// header never claims samples the file does not hold.
class WavWriter {
 public:
  static std::expected<WavWriter, std::string> create(const std::filesystem::path& path);

  WavWriter(WavWriter&& o) noexcept;
  WavWriter& operator=(WavWriter&& o) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();

  std::expected<void, std::string> write(std::int16_t sample);
  // Flushes, writes the size fields and closes the file.
  std::expected<void, std::string> finalize();
  // Closes without reporting errors (the buffer is flushed as far as it goes); returns the
  // samples the file holds.
  std::uint64_t close();
  // Samples handed to the writer, and those of them that reached the file.
  std::uint64_t samples() const { return samples_; }
  std::uint64_t samples_on_disk() const { return disk_bytes_ / 2; }
  // True once a write of samples to the file failed.
  bool write_failed() const { return write_failed_; }

 private:
  explicit WavWriter(int fd) : fd_(fd) {}
  std::expected<void, std::string> flush();
  std::expected<void, std::string> write_sizes();
  void close_quietly();

  int fd_ = -1;
  std::uint64_t samples_ = 0;
  std::uint64_t disk_bytes_ = 0;  // data bytes that reached the file
  bool write_failed_ = false;
  std::size_t fill_ = 0;
  unsigned char buf_[kWavBufferBytes];
};

struct WavData {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::vector<std::int16_t> samples;  // interleaved, 16-bit PCM files only
};

// Reads a 16-bit PCM WAV file. A data chunk whose size field is 0 (a recording whose
// writer never finished) or runs past the end of the file (one cut short) is taken to the
// file's end.
std::expected<WavData, std::string> read_wav(const std::filesystem::path& path);

}  // namespace tw::audio
