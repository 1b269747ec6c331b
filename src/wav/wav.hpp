// The recording format (16 kHz, mono, signed 16-bit PCM behind a 44-byte header) named
// once: its writer, the one RIFF/WAVE reader with its size checks, and the header repairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace tw::wav {

// The format every recording, channel file and engine file is written in.
inline constexpr std::uint32_t kSampleRate = 16000;
inline constexpr std::uint16_t kChannels = 1;
inline constexpr std::uint16_t kBitsPerSample = 16;
inline constexpr std::uint32_t kBytesPerSample = kBitsPerSample / 8;
inline constexpr std::uint32_t kByteRate = kSampleRate * kChannels * kBytesPerSample;
// RIFF tag, size and WAVE tag (12), a 16-byte `fmt ` chunk (24), the data chunk's tag and
// size (8).
inline constexpr std::size_t kHeaderBytes = 44;
// The format tags of a `fmt ` chunk.
inline constexpr std::uint16_t kFormatPcm = 1;
inline constexpr std::uint16_t kFormatFloat = 3;
inline constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The largest data chunk whose RIFF size (data + 36) still fits the 32-bit field.
inline constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFull - (kHeaderBytes - 8);

// The capture's buffer: little is lost when the process is killed.
inline constexpr std::size_t kStreamBufferBytes = 8192;
// The engines' temporary and chunk files: written in one go, so in large pieces.
inline constexpr std::size_t kBulkBufferBytes = 256 * 1024;

struct WriterOptions {
  std::size_t buffer_bytes = kStreamBufferBytes;
  // The system's failures as "<reason> (os error N)", as the recording errors show them,
  // or the reason alone, as the engines' file errors do.
  bool os_error_codes = true;
};
// The engines' temporary and chunk files.
inline constexpr WriterOptions kBulkFile{kBulkBufferBytes, false};

// ---------------------------------------------------------------------------------------
// Writing

// Writes the header (both size fields 0) at creation, samples through a buffer of
// `options.buffer_bytes`, and the size fields at finalize, or when destroyed without finalize. The
// sizes count only the samples that reached the file: after a failed write (a full disk)
// the header never claims samples the file does not hold.
class Writer {
 public:
  static std::expected<Writer, std::string> create(const std::filesystem::path& path, WriterOptions options = {});

  Writer(Writer&& o) noexcept;
  Writer& operator=(Writer&& o) noexcept;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  std::expected<void, std::string> write(std::int16_t sample);
  // Float samples by the engines' 16-bit rule (float_to_i16); refused whole when they would
  // take the file past the 32-bit sizes.
  std::expected<void, std::string> write_samples(std::span<const float> samples);
  // Flushes, writes the size fields and closes the file.
  std::expected<void, std::string> finalize();
  // Closes without reporting errors (the buffer is flushed as far as it goes); returns the
  // samples the file holds.
  std::uint64_t close();
  // Samples handed to the writer, and those of them that reached the file.
  std::uint64_t samples() const { return samples_; }
  std::uint64_t samples_on_disk() const { return disk_bytes_ / kBytesPerSample; }
  // True once a write of samples to the file failed.
  bool write_failed() const { return write_failed_; }

 private:
  Writer(int fd, std::size_t buffer_bytes, bool os_error_codes)
      : fd_(fd), os_error_codes_(os_error_codes), buf_(buffer_bytes) {}
  std::string os_error(int err) const;
  std::expected<void, std::string> flush();
  std::expected<void, std::string> write_sizes();
  void close_quietly();

  int fd_ = -1;
  bool os_error_codes_ = true;
  std::uint64_t samples_ = 0;
  std::uint64_t disk_bytes_ = 0;  // data bytes that reached the file
  bool write_failed_ = false;
  std::size_t fill_ = 0;
  std::vector<unsigned char> buf_;
};

// The 16-bit rule of the engines' own WAV files: multiply by 32767, clamp to
// −32768 … 32767, truncate toward zero. (Reading divides by 32768, so a 16-bit value v
// read and written again becomes trunc(v × 32767 / 32768); the two differ on purpose.)
std::int16_t float_to_i16(float sample);

// ---------------------------------------------------------------------------------------
// Reading

// What a WAV file's header says, each chunk size checked against the bytes the file holds
// (nothing is read or allocated by a size the header claims).
struct Layout {
  std::uint16_t format = 0;  // 1 integer PCM, 3 float (the extensible layout's sub-format), else as written
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t byte_rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint64_t file_len = 0;
  std::uint64_t data_offset = 0;  // the first sample's byte
  std::uint64_t data_bytes = 0;   // the samples' bytes the file holds
  // False when the data size is 0, 0xFFFFFFFF or runs past the file's end (a writer that
  // died before its header was written, or a file cut short): `data_bytes` then runs to
  // the file's end.
  bool sizes_hold = false;
  // The 44-byte layout every strict reader takes: a 16-byte PCM `fmt ` chunk at byte 12,
  // the data chunk at byte 36, and both sizes those of the file's length.
  bool canonical = false;
};

// The layout of a regular file's RIFF/WAVE header, or a readable error ("fmt chunk runs
// past the end of the file", "no data chunk found", …).
std::expected<Layout, std::string> read_layout(const std::filesystem::path& path);

// True for a RIFF/WAVE file with no sample bytes: no data chunk, or one with nothing after
// its header. Only the chunks' tags and sizes are looked at, not what the `fmt ` chunk
// says, and the bytes a data chunk holds are counted to the end of the file whatever its
// size field says (0, never written, or past the end, as an unfinished recording leaves
// it). False for anything else, a file that is no RIFF/WAVE file or cannot be read
// included.
bool holds_no_samples(const std::filesystem::path& path);

// A canonical 44-byte header over 16 kHz mono 16-bit PCM: what the speech and diarisation
// tools read as they are.
bool is_engine_ready(const Layout& layout);

struct Spec {
  enum class Format { Int, Float };
  std::uint16_t channels = kChannels;
  std::uint32_t sample_rate = kSampleRate;
  std::uint16_t bits_per_sample = kBitsPerSample;
  Format format = Format::Int;
};

// Reads PCM integer (8, 16, 24, 32 bits) and 32-bit float WAV files, also in the
// extensible layout. Samples come out as floats: integers divided by 2^(bits − 1), floats
// as they are. A data size of 0 or 0xFFFFFFFF (a writer that never finished) or one past
// the file's end (a file cut short) counts the samples the file holds. Errors are
// readable texts.
class Reader {
 public:
  static std::expected<Reader, std::string> open(const std::filesystem::path& path);

  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&& other) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  const Spec& spec() const { return spec_; }
  // Number of samples (all channels) the header declares, never more than the file holds.
  std::uint64_t len() const { return len_; }
  // Positions the reader on sample `index` (counted over all channels); reading a chunk
  // this way costs only the chunk, not the file up to it.
  std::expected<void, std::string> seek(std::uint64_t index);
  // Fills `out` with the next samples; returns how many were read (fewer only at the end
  // of the declared data). A file that ends before its declared data is an error.
  std::expected<std::size_t, std::string> read(std::span<float> out);
  // The same for a 16-bit integer file, as the stored values themselves (no scaling); an
  // error for any other format.
  std::expected<std::size_t, std::string> read_i16(std::span<std::int16_t> out);
  // Bytes taken from the file so far (header included).
  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  Reader() = default;
  // Reads up to `capacity` samples, handing each run of whole samples in the buffer to
  // decode(bytes, count, samples_done_before).
  template <typename Decode>
  std::expected<std::size_t, std::string> read_decoded(std::size_t capacity, Decode decode);

  int fd_ = -1;
  Spec spec_;
  std::uint16_t bytes_per_sample_ = 2;
  std::uint64_t data_offset_ = 0;
  std::uint64_t len_ = 0;
  std::uint64_t position_ = 0;  // next sample index
  std::uint64_t bytes_read_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::size_t buffer_pos_ = 0;
  std::size_t buffer_end_ = 0;
};

// All samples of a WAV file as signed 16-bit integers (other depths mapped onto the 16-bit
// range), or an error text.
std::expected<std::vector<std::int16_t>, std::string> read_i16_samples(const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------
// Mending and copying

struct HeaderRepair {
  enum class Cause {
    None,       // the sizes stand (or the file is not a canonical recording header)
    Zeroed,     // both sizes 0: the writer never finalized the file (the process was killed)
    PastEnd,    // the data size claims more than the file holds (the disk filled up)
  };
  Cause cause = Cause::None;
  std::uint64_t file_len = 0;
  std::uint32_t riff_size = 0;  // as written, when repaired
  std::uint32_t data_size = 0;
};

// Rewrites the RIFF size (file length - 8) and the data size (file length - 44) when both
// are 0, or when the data size runs past the file's end. Files shorter than the header or
// not in the canonical layout are left alone. Errors are the system's (open, read, write).
std::expected<HeaderRepair, std::error_code> repair_header_sizes(const std::filesystem::path& path);

// Writes `out` as the samples of `in` (integer PCM or float, `layout` read from it) behind
// a canonical 44-byte header whose sizes are those of the bytes `in` holds.
std::expected<void, std::string> write_canonical_copy(const std::filesystem::path& in, const Layout& layout,
                                                      const std::filesystem::path& out);

}  // namespace tw::wav
