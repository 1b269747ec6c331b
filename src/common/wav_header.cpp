// In-place repair of a recording's WAV header sizes.
#include "common/wav_header.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace tw::wav {
namespace {

constexpr std::uint64_t kHeaderBytes = 44;

std::error_code last_error() { return {errno, std::system_category()}; }

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
void put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::string errno_text() { return std::strerror(errno); }

// Reads exactly `size` bytes at `offset`; false at the file's end or on an error (errno set).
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

bool write_all(int fd, const unsigned char* src, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, src + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens for reading without waiting on a FIFO's writer; only regular files are WAV files
// (a device or a pipe has no length to check a header's sizes against).
std::expected<std::uint64_t, std::string> open_regular(const std::filesystem::path& path, Fd& file) {
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (file.fd < 0) return std::unexpected(errno_text());
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(errno_text());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

std::expected<HeaderRepair, std::error_code> repair_header_sizes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  HeaderRepair out;
  out.file_len = static_cast<std::uint64_t>(st.st_size);
  if (out.file_len < kHeaderBytes) return out;
  unsigned char h[kHeaderBytes];
  std::size_t got = 0;
  while (got < sizeof h) {
    ssize_t n = ::pread(fd, h + got, sizeof h - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    got += static_cast<std::size_t>(n);
  }
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0) return out;
  // Only in the canonical layout are bytes 40-43 the data size: in any other (an extensible
  // or longer fmt chunk, another chunk before the data) they belong to a chunk that a
  // repair would overwrite.
  if (std::memcmp(h + 12, "fmt ", 4) != 0 || std::memcmp(h + 36, "data", 4) != 0) return out;
  const std::uint32_t riff = le32(h + 4), data = le32(h + 40);
  if (riff == 0 && data == 0) {
    out.cause = HeaderRepair::Cause::Zeroed;
  } else if (data > out.file_len - kHeaderBytes) {
    out.cause = HeaderRepair::Cause::PastEnd;
  } else {
    return out;
  }
  // Sizes are 32-bit: a file past 4 GiB keeps the largest sizes that fit.
  out.riff_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(out.file_len - 8, 0xFFFFFFFFull));
  out.data_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(out.file_len - kHeaderBytes, 0xFFFFFFFFull));
  for (auto [offset, value] : {std::pair<off_t, std::uint32_t>{4, out.riff_size}, {40, out.data_size}}) {
    unsigned char b[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                          static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    std::size_t done = 0;
    while (done < 4) {
      ssize_t n = ::pwrite(fd, b + done, 4 - done, offset + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(last_error());
      done += static_cast<std::size_t>(n);
    }
  }
  return out;
}

std::expected<Layout, std::string> read_layout(const std::filesystem::path& path) {
  Fd file;
  auto len = open_regular(path, file);
  if (!len) return std::unexpected(len.error());
  Layout out;
  out.file_len = *len;
  auto read_error = [](const char* what) {
    return std::unexpected(errno != 0 ? errno_text() : std::string(what));
  };
  unsigned char riff[12];
  if (!pread_all(file.fd, riff, sizeof riff, 0)) return read_error("no RIFF tag found");
  if (std::memcmp(riff, "RIFF", 4) != 0) return std::unexpected(std::string("no RIFF tag found"));
  if (std::memcmp(riff + 8, "WAVE", 4) != 0) return std::unexpected(std::string("no WAVE tag found"));
  bool have_fmt = false, fmt_canonical = false;
  std::uint64_t offset = 12;
  while (offset + 8 <= out.file_len) {
    unsigned char head[8];
    if (!pread_all(file.fd, head, sizeof head, offset)) return read_error("unexpected end of file");
    const std::uint32_t size = le32(head + 4);
    const std::uint64_t body = offset + 8;
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (size < 16) return std::unexpected(std::string("invalid fmt chunk size"));
      if (size > out.file_len - body) return std::unexpected(std::string("fmt chunk runs past the end of the file"));
      // Only the first 40 bytes mean anything to a reader of PCM and float samples.
      unsigned char f[40] = {};
      if (!pread_all(file.fd, f, std::min<std::uint32_t>(size, sizeof f), body)) return read_error("unexpected end of file");
      out.format = le16(f);
      out.channels = le16(f + 2);
      out.sample_rate = le32(f + 4);
      out.byte_rate = le32(f + 8);
      out.block_align = le16(f + 12);
      out.bits_per_sample = le16(f + 14);
      fmt_canonical = offset == 12 && size == 16 && out.format == 1;
      if (out.format == 0xFFFE) {
        if (size < 40) return std::unexpected(std::string("invalid extensible fmt chunk"));
        out.format = le16(f + 24);  // the first two bytes of the sub-format GUID
      }
      have_fmt = true;
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (!have_fmt) return std::unexpected(std::string("data chunk before fmt chunk"));
      const std::uint64_t held = out.file_len - body;
      out.data_offset = body;
      out.sizes_hold = size != 0 && size != 0xFFFFFFFFu && size <= held;
      out.data_bytes = out.sizes_hold ? size : held;
      out.canonical = fmt_canonical && offset == 36 && le32(riff + 4) == out.file_len - 8 && size == held;
      return out;
    }
    offset = body + size + (size & 1u);
  }
  return std::unexpected(std::string(have_fmt ? "no data chunk found" : "no fmt chunk found"));
}

bool is_engine_ready(const Layout& l) {
  return l.canonical && l.format == 1 && l.channels == 1 && l.sample_rate == 16000 && l.bits_per_sample == 16 &&
         l.block_align == 2 && l.byte_rate == 32000;
}

std::expected<void, std::string> write_canonical_copy(const std::filesystem::path& in, const Layout& layout,
                                                      const std::filesystem::path& out) {
  const std::uint32_t width = layout.bits_per_sample / 8u;
  const bool pcm = layout.format == 1 && (width >= 1 && width <= 4) && layout.bits_per_sample % 8 == 0;
  const bool flt = layout.format == 3 && (width == 4 || width == 8) && layout.bits_per_sample % 8 == 0;
  if ((!pcm && !flt) || layout.channels == 0 || layout.sample_rate == 0)
    return std::unexpected(std::string("unsupported audio format"));
  const std::uint64_t frame = std::uint64_t{width} * layout.channels;
  if (frame > 0xFFFF) return std::unexpected(std::string("unsupported audio format"));
  const std::uint64_t data = std::min<std::uint64_t>(layout.data_bytes / frame * frame, (0xFFFFFFFFull - 36) / frame * frame);
  Fd src;
  auto len = open_regular(in, src);
  if (!len) return std::unexpected(len.error());
  if (layout.data_offset + data > *len) return std::unexpected(std::string("the file changed while it was read"));
  Fd dst;
  dst.fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (dst.fd < 0) return std::unexpected(errno_text());
  unsigned char h[kHeaderBytes] = {};
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, static_cast<std::uint32_t>(36 + data));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, layout.format);
  put16(h + 22, layout.channels);
  put32(h + 24, layout.sample_rate);
  put32(h + 28, static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{layout.sample_rate} * frame, 0xFFFFFFFFull)));
  put16(h + 32, static_cast<std::uint16_t>(frame));
  put16(h + 34, static_cast<std::uint16_t>(width * 8));
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, static_cast<std::uint32_t>(data));
  if (!write_all(dst.fd, h, sizeof h)) return std::unexpected(errno_text());
  std::vector<unsigned char> block(256 * 1024);
  for (std::uint64_t done = 0; done < data;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), data - done));
    if (!pread_all(src.fd, block.data(), n, layout.data_offset + done))
      return std::unexpected(errno != 0 ? errno_text() : std::string("unexpected end of file"));
    if (!write_all(dst.fd, block.data(), n)) return std::unexpected(errno_text());
    done += n;
  }
  const int fd = dst.fd;
  dst.fd = -1;
  if (::close(fd) != 0) return std::unexpected(errno_text());
  return {};
}

}  // namespace tw::wav
