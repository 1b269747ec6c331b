// In-place repair of a recording's WAV header sizes.
#include "common/wav_header.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tw::wav {
namespace {

constexpr std::uint64_t kHeaderBytes = 44;

std::error_code last_error() { return {errno, std::system_category()}; }

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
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
  const std::uint32_t riff = le32(h + 4), data = le32(h + 40);
  if (riff == 0 && data == 0) {
    out.cause = HeaderRepair::Cause::Zeroed;
  } else if (std::memcmp(h + 12, "fmt ", 4) == 0 && std::memcmp(h + 36, "data", 4) == 0 &&
             data > out.file_len - kHeaderBytes) {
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

}  // namespace tw::wav
