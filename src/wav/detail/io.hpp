// What the writer, the reader and the header repairs share: little-endian fields, whole
// reads and writes on a descriptor, the canonical header's bytes and the chunk walk.
#pragma once

#include "wav/wav.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace tw::wav::detail {

inline std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// strerror(errno) alone, and with the code as the audio errors show it.
std::string errno_text();
std::string os_error(int err);

// Writes all of `p`; `done` tells how much reached the file, also when it fails.
bool write_all(int fd, const unsigned char* p, std::size_t n, std::size_t* done = nullptr);
bool pwrite_all(int fd, const unsigned char* p, std::size_t n, std::uint64_t offset);
// Reads exactly `size` bytes at `offset`; false at the file's end or on an error (errno set,
// 0 at the end).
bool pread_all(int fd, unsigned char* dst, std::size_t size, std::uint64_t offset);

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int release();
};

// Opens for reading without waiting on a FIFO's writer; only regular files are WAV files
// (a device or a pipe has no length to check a header's sizes against). Gives the length.
std::expected<std::uint64_t, std::string> open_regular(const std::filesystem::path& path, Fd& file);

// The canonical header: one `fmt ` chunk of 16 bytes, then the data chunk; the sizes as
// given (a writer starts with both 0).
void put_header(unsigned char (&h)[kHeaderBytes], std::uint16_t format, std::uint16_t channels,
                std::uint32_t sample_rate, std::uint16_t bits_per_sample, std::uint32_t riff_size,
                std::uint32_t data_size);

// One chunk's header: its tag, the size it gives and where its body starts.
struct ChunkHeader {
  unsigned char tag[4] = {};
  std::uint32_t size = 0;
  std::uint64_t body = 0;
  bool is(const char (&name)[5]) const { return std::memcmp(tag, name, 4) == 0; }
};

// What the walk does after a chunk: go on to the next one or stop there.
enum class ChunkStep { Next, Stop };

// What a walk over a file's chunks saw.
struct ChunkWalk {
  std::uint32_t riff_size = 0;  // as the RIFF header gives it
  bool stopped = false;         // the visitor stopped it (else the chunks ran out)
};

// The one walk over the chunks of a RIFF/WAVE file of `file_len` bytes: the RIFF and WAVE
// tags of the first 12 bytes, then each chunk header in file order handed to `visit`, each
// chunk skipped by the size it gives (padded to an even one), until `visit` stops or the
// next header would not fit in the file. `read(dst, size, offset)` reads exactly `size`
// bytes as pread_all does. The errors: "no RIFF tag found", "no WAVE tag found",
// "unexpected end of file", the system's text, or the visitor's own.
using ReadAt = std::function<bool(unsigned char* dst, std::size_t size, std::uint64_t offset)>;
using VisitChunk = std::function<std::expected<ChunkStep, std::string>(const ChunkHeader&)>;
std::expected<ChunkWalk, std::string> walk_riff(const ReadAt& read, std::uint64_t file_len, const VisitChunk& visit);

// Walks the chunks of an open regular file of `file_len` bytes up to its data chunk.
// `check_fmt(layout)`, when given, sees each `fmt ` chunk as it is read and may refuse it;
// `header_bytes` counts the bytes read.
using CheckFmt = std::expected<void, std::string> (*)(const Layout&);
std::expected<Layout, std::string> walk_chunks(int fd, std::uint64_t file_len, CheckFmt check_fmt = nullptr,
                                               std::uint64_t* header_bytes = nullptr);

}  // namespace tw::wav::detail
