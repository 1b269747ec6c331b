// The one WAV writer: the recording format behind its 44-byte header, sizes written last.
#include "wav/detail/io.hpp"
#include "wav/wav.hpp"

#include "common/file_checks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tw::wav {

namespace {

std::string failure_text(bool os_error_codes, int err) {
  return os_error_codes ? detail::os_error(err) : std::string(std::strerror(err));
}

}  // namespace

std::expected<Writer, std::string> Writer::create(const std::filesystem::path& path, WriterOptions options) {
  auto os_error = [&](int err) { return failure_text(options.os_error_codes, err); };
  // Never through a link at the recording's name, nor into anything but a file of its own.
  auto opened = files::open_own_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!opened) {
    const auto& f = opened.error();
    return std::unexpected(f.kind == files::OpenFailure::Kind::System ? os_error(f.err) : files::own_file_failure_text(f));
  }
  int fd = opened->release();
  unsigned char h[kHeaderBytes];
  detail::put_header(h, kFormatPcm, kChannels, kSampleRate, kBitsPerSample, 0, 0);
  if (!detail::write_all(fd, h, sizeof h)) {
    int err = errno;
    ::close(fd);
    return std::unexpected(os_error(err));
  }
  // Whole samples only, so a flush never splits one.
  return Writer(fd, std::max<std::size_t>(options.buffer_bytes & ~std::size_t{1}, kBytesPerSample), options.os_error_codes);
}

std::string Writer::os_error(int err) const { return failure_text(os_error_codes_, err); }

Writer::Writer(Writer&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      os_error_codes_(o.os_error_codes_),
      samples_(o.samples_),
      disk_bytes_(o.disk_bytes_),
      write_failed_(o.write_failed_),
      fill_(o.fill_),
      buf_(std::move(o.buf_)) {}

Writer& Writer::operator=(Writer&& o) noexcept {
  if (this != &o) {
    close_quietly();
    fd_ = std::exchange(o.fd_, -1);
    os_error_codes_ = o.os_error_codes_;
    samples_ = o.samples_;
    disk_bytes_ = o.disk_bytes_;
    write_failed_ = o.write_failed_;
    fill_ = o.fill_;
    buf_ = std::move(o.buf_);
  }
  return *this;
}

Writer::~Writer() { close_quietly(); }

std::uint64_t Writer::close() {
  close_quietly();
  return samples_on_disk();
}

void Writer::close_quietly() {
  if (fd_ < 0) return;
  (void)flush();
  (void)write_sizes();
  ::close(fd_);
  fd_ = -1;
}

std::expected<void, std::string> Writer::write(std::int16_t sample) {
  if (fd_ < 0) return std::unexpected(std::string("WAV file already closed"));
  if (fill_ + kBytesPerSample > buf_.size()) {
    if (auto r = flush(); !r) return r;
  }
  detail::put16(buf_.data() + fill_, static_cast<std::uint16_t>(sample));
  fill_ += kBytesPerSample;
  ++samples_;
  return {};
}

std::expected<void, std::string> Writer::write_samples(std::span<const float> samples) {
  if (fd_ < 0) return std::unexpected(std::string("WAV file already closed"));
  if (samples_ + samples.size() > kMaxDataBytes / kBytesPerSample) return std::unexpected(std::string("WAV file too large"));
  // Converted block by block straight into the buffer.
  std::size_t done = 0;
  while (done < samples.size()) {
    const std::size_t room = (buf_.size() - fill_) / kBytesPerSample;
    if (room == 0) {
      if (auto ok = flush(); !ok) return ok;
      continue;
    }
    const std::size_t n = std::min(room, samples.size() - done);
    unsigned char* p = buf_.data() + fill_;
    for (std::size_t i = 0; i < n; ++i) detail::put16(p + kBytesPerSample * i, static_cast<std::uint16_t>(float_to_i16(samples[done + i])));
    fill_ += kBytesPerSample * n;
    samples_ += n;
    done += n;
  }
  return {};
}

std::expected<void, std::string> Writer::flush() {
  if (fill_ == 0) return {};
  std::size_t done = 0;
  const bool ok = detail::write_all(fd_, buf_.data(), fill_, &done);
  const int err = errno;
  disk_bytes_ += done;
  // What did not reach the file stays buffered for the next attempt.
  std::memmove(buf_.data(), buf_.data() + done, fill_ - done);
  fill_ -= done;
  if (!ok) {
    write_failed_ = true;
    return std::unexpected(os_error(err));
  }
  return {};
}

std::expected<void, std::string> Writer::write_sizes() {
  // Whole samples that reached the file, never those still buffered or lost.
  const std::uint64_t data_bytes = disk_bytes_ & ~std::uint64_t{1};
  if (data_bytes > kMaxDataBytes) return std::unexpected(std::string("WAV file too large"));
  unsigned char v[4];
  detail::put32(v, static_cast<std::uint32_t>(kHeaderBytes - 8 + data_bytes));
  if (!detail::pwrite_all(fd_, v, 4, 4)) return std::unexpected(os_error(errno));
  detail::put32(v, static_cast<std::uint32_t>(data_bytes));
  if (!detail::pwrite_all(fd_, v, 4, kHeaderBytes - 4)) return std::unexpected(os_error(errno));
  return {};
}

std::expected<void, std::string> Writer::finalize() {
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

std::int16_t float_to_i16(float sample) {
  // Written without branches so a block's conversion is vectorised; the same results as
  // clamping and truncating, NaN giving 0 (every comparison with NaN is false).
  float scaled = sample * 32767.0f;
  scaled = scaled < -32768.0f ? -32768.0f : scaled;
  scaled = scaled > 32767.0f ? 32767.0f : scaled;
  return scaled == scaled ? static_cast<std::int16_t>(static_cast<std::int32_t>(scaled)) : std::int16_t{0};
}

}  // namespace tw::wav
