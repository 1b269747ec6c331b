// The descriptor helpers, the canonical header's bytes and the chunk walk of the one reader.
#include "wav/detail/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tw::wav::detail {

std::string errno_text() { return std::strerror(errno); }
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

bool write_all(int fd, const unsigned char* p, std::size_t n, std::size_t* done) {
  std::size_t put = 0;
  bool ok = true;
  while (put < n) {
    ssize_t w = ::write(fd, p + put, n - put);
    if (w < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    put += static_cast<std::size_t>(w);
  }
  if (done) *done = put;
  return ok;
}

bool pwrite_all(int fd, const unsigned char* p, std::size_t n, std::uint64_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += static_cast<std::uint64_t>(w);
  }
  return true;
}

bool pread_all(int fd, unsigned char* dst, std::size_t size, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, dst + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = 0;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

int Fd::release() {
  const int out = fd;
  fd = -1;
  return out;
}

std::expected<std::uint64_t, std::string> open_regular(const std::filesystem::path& path, Fd& file) {
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (file.fd < 0) return std::unexpected(errno_text());
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(errno_text());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  return static_cast<std::uint64_t>(st.st_size);
}

void put_header(unsigned char (&h)[kHeaderBytes], std::uint16_t format, std::uint16_t channels,
                std::uint32_t sample_rate, std::uint16_t bits_per_sample, std::uint32_t riff_size,
                std::uint32_t data_size) {
  const std::uint64_t frame = std::uint64_t{bits_per_sample / 8u} * channels;
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, riff_size);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, format);
  put16(h + 22, channels);
  put32(h + 24, sample_rate);
  put32(h + 28, static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{sample_rate} * frame, 0xFFFFFFFFull)));
  put16(h + 32, static_cast<std::uint16_t>(frame));
  put16(h + 34, bits_per_sample);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, data_size);
}

std::expected<ChunkWalk, std::string> walk_riff(const ReadAt& read, std::uint64_t file_len, const VisitChunk& visit) {
  auto read_error = [](const char* what) {
    return std::unexpected(errno != 0 ? errno_text() : std::string(what));
  };
  unsigned char riff[12];
  if (!read(riff, sizeof riff, 0)) return read_error("no RIFF tag found");
  if (std::memcmp(riff, "RIFF", 4) != 0) return std::unexpected(std::string("no RIFF tag found"));
  if (std::memcmp(riff + 8, "WAVE", 4) != 0) return std::unexpected(std::string("no WAVE tag found"));
  ChunkWalk walk;
  walk.riff_size = le32(riff + 4);
  std::uint64_t offset = 12;
  while (offset + 8 <= file_len) {
    unsigned char head[8];
    if (!read(head, sizeof head, offset)) return read_error("unexpected end of file");
    ChunkHeader chunk;
    std::memcpy(chunk.tag, head, sizeof chunk.tag);
    chunk.size = le32(head + 4);
    chunk.body = offset + 8;
    auto step = visit(chunk);
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step == ChunkStep::Stop) {
      walk.stopped = true;
      return walk;
    }
    // Any other chunk is skipped (padded to an even size).
    offset = chunk.body + chunk.size + (chunk.size & 1u);
  }
  return walk;
}

std::expected<Layout, std::string> walk_chunks(int fd, std::uint64_t file_len, CheckFmt check_fmt,
                                               std::uint64_t* header_bytes) {
  Layout out;
  out.file_len = file_len;
  std::uint64_t taken = 0;
  auto pread_counted = [&](unsigned char* dst, std::size_t size, std::uint64_t offset) {
    const bool ok = pread_all(fd, dst, size, offset);
    if (ok) taken += size;
    if (header_bytes) *header_bytes = taken;
    return ok;
  };
  bool have_fmt = false, fmt_canonical = false, have_data = false;
  std::uint32_t data_size = 0;
  std::uint64_t data_header = 0;
  auto walk = walk_riff(pread_counted, file_len, [&](const ChunkHeader& chunk) -> std::expected<ChunkStep, std::string> {
    const std::uint32_t size = chunk.size;
    const std::uint64_t body = chunk.body;
    if (chunk.is("fmt ")) {
      if (size < 16) return std::unexpected(std::string("invalid fmt chunk size"));
      // The size is checked against the file before anything is read by it, and only the
      // first 40 bytes (all that PCM and float readers use) are kept.
      if (size > out.file_len - body) return std::unexpected(std::string("fmt chunk runs past the end of the file"));
      unsigned char f[40] = {};
      if (!pread_counted(f, std::min<std::uint32_t>(size, sizeof f), body))
        return std::unexpected(errno != 0 ? errno_text() : std::string("unexpected end of file"));
      out.format = le16(f);
      out.channels = le16(f + 2);
      out.sample_rate = le32(f + 4);
      out.byte_rate = le32(f + 8);
      out.block_align = le16(f + 12);
      out.bits_per_sample = le16(f + 14);
      fmt_canonical = body == 20 && size == 16 && out.format == kFormatPcm;
      if (out.format == kFormatExtensible) {
        if (size < 40) return std::unexpected(std::string("invalid extensible fmt chunk"));
        out.format = le16(f + 24);  // the first two bytes of the sub-format GUID
      }
      if (auto ok = check_fmt ? check_fmt(out) : std::expected<void, std::string>(); !ok) return std::unexpected(std::move(ok.error()));
      have_fmt = true;
      return ChunkStep::Next;
    }
    if (!chunk.is("data")) return ChunkStep::Next;
    if (!have_fmt) return std::unexpected(std::string("data chunk before fmt chunk"));
    have_data = true;
    data_size = size;
    data_header = body - 8;
    return ChunkStep::Stop;
  });
  if (!walk) return std::unexpected(std::move(walk.error()));
  if (!have_data) return std::unexpected(std::string(have_fmt ? "no data chunk found" : "no fmt chunk found"));
  // A recording cut off by a crash keeps the sizes its header was written with (zero, or
  // the streaming placeholder), and one cut short claims more than the file holds: the
  // samples are whatever the file holds after the header.
  const std::uint64_t body = data_header + 8;
  const std::uint64_t held = out.file_len - body;
  out.data_offset = body;
  out.sizes_hold = data_size != 0 && data_size != 0xFFFFFFFFu && data_size <= held;
  out.data_bytes = out.sizes_hold ? data_size : held;
  out.canonical = fmt_canonical && data_header == 36 && walk->riff_size == out.file_len - 8 && data_size == held;
  return out;
}

}  // namespace tw::wav::detail
