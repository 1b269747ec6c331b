// The recording WAV writer and the tolerant reader.
#include "audio/wav_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace tw::audio {
namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

void put_u16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v & 0xff);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put_u32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xff);
}
std::uint32_t get_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t get_u16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Writes all of `p`; `done` tells how much reached the file, also when it fails.
bool write_all(int fd, const unsigned char* p, std::size_t n, std::size_t* done = nullptr) {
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

bool pwrite_all(int fd, const unsigned char* p, std::size_t n, off_t off) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    off += w;
  }
  return true;
}

}  // namespace

std::expected<WavWriter, std::string> WavWriter::create(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error(errno));
  unsigned char h[kWavHeaderBytes];
  std::memcpy(h, "RIFF", 4);
  put_u32(h + 4, 0);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);
  put_u16(h + 22, 1);
  put_u32(h + 24, 16000);
  put_u32(h + 28, 32000);
  put_u16(h + 32, 2);
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, 0);
  if (!write_all(fd, h, sizeof h)) {
    int err = errno;
    ::close(fd);
    return std::unexpected(os_error(err));
  }
  return WavWriter(fd);
}

WavWriter::WavWriter(WavWriter&& o) noexcept
    : fd_(o.fd_), samples_(o.samples_), disk_bytes_(o.disk_bytes_), write_failed_(o.write_failed_), fill_(o.fill_) {
  std::memcpy(buf_, o.buf_, fill_);
  o.fd_ = -1;
}

WavWriter& WavWriter::operator=(WavWriter&& o) noexcept {
  if (this != &o) {
    close_quietly();
    fd_ = o.fd_;
    samples_ = o.samples_;
    disk_bytes_ = o.disk_bytes_;
    write_failed_ = o.write_failed_;
    fill_ = o.fill_;
    std::memcpy(buf_, o.buf_, fill_);
    o.fd_ = -1;
  }
  return *this;
}

WavWriter::~WavWriter() { close_quietly(); }

std::uint64_t WavWriter::close() {
  close_quietly();
  return samples_on_disk();
}

void WavWriter::close_quietly() {
  if (fd_ < 0) return;
  (void)flush();
  (void)write_sizes();
  ::close(fd_);
  fd_ = -1;
}

std::expected<void, std::string> WavWriter::write(std::int16_t sample) {
  if (fd_ < 0) return std::unexpected(std::string("WAV file already closed"));
  if (fill_ + 2 > kWavBufferBytes) {
    if (auto r = flush(); !r) return r;
  }
  put_u16(buf_ + fill_, static_cast<std::uint16_t>(sample));
  fill_ += 2;
  ++samples_;
  return {};
}

std::expected<void, std::string> WavWriter::flush() {
  if (fill_ == 0) return {};
  std::size_t done = 0;
  const bool ok = write_all(fd_, buf_, fill_, &done);
  const int err = errno;
  disk_bytes_ += done;
  // What did not reach the file stays buffered for the next attempt.
  std::memmove(buf_, buf_ + done, fill_ - done);
  fill_ -= done;
  if (!ok) {
    write_failed_ = true;
    return std::unexpected(os_error(err));
  }
  return {};
}

std::expected<void, std::string> WavWriter::write_sizes() {
  // Whole samples that reached the file, never those still buffered or lost.
  const std::uint64_t data_bytes = disk_bytes_ & ~std::uint64_t{1};
  if (data_bytes + 36 > 0xffffffffULL) return std::unexpected(std::string("WAV file too large"));
  unsigned char v[4];
  put_u32(v, static_cast<std::uint32_t>(36 + data_bytes));
  if (!pwrite_all(fd_, v, 4, 4)) return std::unexpected(os_error(errno));
  put_u32(v, static_cast<std::uint32_t>(data_bytes));
  if (!pwrite_all(fd_, v, 4, 40)) return std::unexpected(os_error(errno));
  return {};
}

std::expected<void, std::string> WavWriter::finalize() {
  if (fd_ < 0) return std::unexpected(std::string("WAV file already closed"));
  // The sizes are written even when the flush failed: they then count what the file holds.
  auto r = flush();
  if (auto sizes = write_sizes(); r && !sizes) r = sizes;
  // One channel of 16-bit samples: the data area is always a whole number of frames.
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && r) r = std::unexpected(os_error(errno));
  return r;
}

std::expected<WavData, std::string> read_wav(const std::filesystem::path& path) {
  // The file is read whole: only a regular file has a length that bounds it (a FIFO would
  // hold the reader, a device could feed it without end).
  std::error_code kind_ec;
  if (std::filesystem::exists(path, kind_ec) && !std::filesystem::is_regular_file(path, kind_ec))
    return std::unexpected(fmt::format("cannot open {}: not a regular file", path.string()));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", path.string()));
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return std::unexpected(std::string("not a RIFF/WAVE file"));
  }
  WavData out;
  bool have_fmt = false;
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const unsigned char* ck = bytes.data() + pos;
    std::uint64_t size = get_u32(ck + 4);
    const std::size_t body = pos + 8;
    const std::size_t remaining = bytes.size() - body;
    if (std::memcmp(ck, "fmt ", 4) == 0) {
      if (size < 16 || remaining < 16) return std::unexpected(std::string("truncated fmt chunk"));
      if (size > remaining) return std::unexpected(std::string("fmt chunk runs past the end of the file"));
      if (get_u16(ck + 8) != 1) return std::unexpected(std::string("not integer PCM"));
      out.channels = get_u16(ck + 10);
      out.sample_rate = get_u32(ck + 12);
      out.bits_per_sample = get_u16(ck + 22);
      if (out.bits_per_sample != 16) return std::unexpected(std::string("not 16-bit PCM"));
      have_fmt = true;
    } else if (std::memcmp(ck, "data", 4) == 0) {
      if (!have_fmt) return std::unexpected(std::string("data chunk before fmt chunk"));
      // An unfinished recording leaves 0 here, a cut-short one more than the file holds:
      // either way everything to the end of the file is data.
      if (size == 0 || size > remaining) size = remaining;
      const std::size_t n = static_cast<std::size_t>(size) / 2;
      out.samples.resize(n);
      for (std::size_t i = 0; i < n; ++i) out.samples[i] = static_cast<std::int16_t>(get_u16(bytes.data() + body + 2 * i));
      return out;
    }
    pos = body + static_cast<std::size_t>(size) + (size & 1);
  }
  return std::unexpected(std::string("no data chunk"));
}

}  // namespace tw::audio
