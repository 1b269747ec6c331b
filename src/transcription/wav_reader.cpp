// WAV header parsing, buffered sample reading with seeking, and the 16-bit writer.
#include "transcription/wav_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

namespace tw::transcription {
namespace {

constexpr size_t kReadBuffer = 256 * 1024;
constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

// ---------------------------------------------------------------------------------------
// WavReader

WavReader::WavReader(WavReader&& o) noexcept { *this = std::move(o); }

WavReader& WavReader::operator=(WavReader&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    spec_ = o.spec_;
    bytes_per_sample_ = o.bytes_per_sample_;
    data_offset_ = o.data_offset_;
    len_ = o.len_;
    file_len_ = o.file_len_;
    position_ = o.position_;
    bytes_read_ = o.bytes_read_;
    buffer_ = std::move(o.buffer_);
    buffer_pos_ = o.buffer_pos_;
    buffer_end_ = o.buffer_end_;
    header_done_ = o.header_done_;
  }
  return *this;
}

WavReader::~WavReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<WavReader, std::string> WavReader::open(const std::filesystem::path& path) {
  WavReader r;
  // Never waits on a FIFO's writer; only a regular file has a length that the header's
  // sizes can be checked against.
  r.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (r.fd_ < 0) return std::unexpected(errno_text());
  struct stat st{};
  if (::fstat(r.fd_, &st) != 0) return std::unexpected(errno_text());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  r.file_len_ = static_cast<uint64_t>(st.st_size);
  r.buffer_.resize(kReadBuffer);
  if (auto ok = r.parse_header(); !ok) return std::unexpected(ok.error());
  return r;
}

// Reads exactly `size` bytes through the buffer; returns how many were available.
std::expected<size_t, std::string> WavReader::fill(uint8_t* dst, size_t size) {
  size_t done = 0;
  while (done < size) {
    if (buffer_pos_ == buffer_end_) {
      // The header is read in small pieces so that a reader that seeks right away
      // pays for little more than the header.
      ssize_t n = ::read(fd_, buffer_.data(), header_done_ ? buffer_.size() : 4096);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_text());
      }
      if (n == 0) break;
      bytes_read_ += static_cast<uint64_t>(n);
      buffer_pos_ = 0;
      buffer_end_ = static_cast<size_t>(n);
    }
    size_t take = std::min(size - done, buffer_end_ - buffer_pos_);
    std::memcpy(dst + done, buffer_.data() + buffer_pos_, take);
    buffer_pos_ += take;
    done += take;
  }
  return done;
}

// Moves `length` bytes on from the current header position, within the buffer when it can.
std::expected<void, std::string> WavReader::skip(uint64_t length) {
  const size_t in_buffer = buffer_end_ - buffer_pos_;
  if (length <= in_buffer) {
    buffer_pos_ += static_cast<size_t>(length);
    return {};
  }
  if (::lseek(fd_, static_cast<off_t>(length - in_buffer), SEEK_CUR) < 0) return std::unexpected(errno_text());
  buffer_pos_ = buffer_end_ = 0;
  return {};
}

std::expected<void, std::string> WavReader::parse_header() {
  uint8_t riff[12];
  auto got = fill(riff, sizeof riff);
  if (!got) return std::unexpected(got.error());
  if (*got < 12 || std::memcmp(riff, "RIFF", 4) != 0) return std::unexpected("no RIFF tag found");
  if (std::memcmp(riff + 8, "WAVE", 4) != 0) return std::unexpected("no WAVE tag found");

  uint64_t offset = 12;
  bool have_fmt = false;
  for (;;) {
    uint8_t head[8];
    got = fill(head, sizeof head);
    if (!got) return std::unexpected(got.error());
    if (*got < 8) {
      return std::unexpected(have_fmt ? "no data chunk found" : "no fmt chunk found");
    }
    offset += 8;
    uint32_t size = le32(head + 4);
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (size < 16) return std::unexpected("invalid fmt chunk size");
      // The size is checked against the file before anything is read by it, and only the
      // first 40 bytes (all that PCM and float readers use) are kept.
      if (size > file_len_ - std::min(offset, file_len_)) {
        return std::unexpected("fmt chunk runs past the end of the file");
      }
      uint8_t fmt[40] = {};
      const uint32_t keep = std::min<uint32_t>(size, sizeof fmt);
      got = fill(fmt, keep);
      if (!got) return std::unexpected(got.error());
      if (*got < keep) return std::unexpected("unexpected end of file in fmt chunk");
      uint16_t tag = le16(fmt);
      spec_.channels = le16(fmt + 2);
      spec_.sample_rate = le32(fmt + 4);
      uint16_t block_align = le16(fmt + 12);
      spec_.bits_per_sample = le16(fmt + 14);
      if (tag == kFormatExtensible) {
        if (size < 40) return std::unexpected("invalid extensible fmt chunk");
        tag = le16(fmt + 24);  // first two bytes of the sub-format GUID
      }
      if (tag == kFormatPcm) {
        spec_.format = WavSpec::Format::Int;
        if (spec_.bits_per_sample != 8 && spec_.bits_per_sample != 16 &&
            spec_.bits_per_sample != 24 && spec_.bits_per_sample != 32) {
          return std::unexpected("unsupported bits per sample");
        }
      } else if (tag == kFormatFloat) {
        spec_.format = WavSpec::Format::Float;
        if (spec_.bits_per_sample != 32) return std::unexpected("unsupported float sample width");
      } else {
        return std::unexpected("unsupported audio format");
      }
      if (spec_.channels == 0) return std::unexpected("invalid channel count 0");
      bytes_per_sample_ = static_cast<uint16_t>(spec_.bits_per_sample / 8);
      if (block_align != spec_.channels * bytes_per_sample_) {
        return std::unexpected("invalid block align");
      }
      have_fmt = true;
      if (auto skipped = skip(static_cast<uint64_t>(size - keep) + (size % 2)); !skipped) return skipped;
      offset += static_cast<uint64_t>(size) + (size % 2);
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (!have_fmt) return std::unexpected("data chunk before fmt chunk");
      data_offset_ = offset;
      uint64_t data_bytes = size;
      // A recording cut off by a crash keeps the sizes its header was written with (zero,
      // or the streaming placeholder), and one cut short claims more than the file holds:
      // the samples are whatever the file holds after the header.
      const uint64_t held = file_len_ > offset ? file_len_ - offset : 0;
      if (size == 0 || size == 0xFFFFFFFFu || data_bytes > held) data_bytes = held;
      len_ = data_bytes / bytes_per_sample_;
      len_ -= len_ % spec_.channels;
      position_ = 0;
      header_done_ = true;
      return {};
    } else {
      // Skip an unknown chunk (padded to an even size).
      const uint64_t length = static_cast<uint64_t>(size) + (size % 2);
      if (auto skipped = skip(length); !skipped) return skipped;
      offset += length;
    }
  }
}

std::expected<void, std::string> WavReader::seek(uint64_t index) {
  index = std::min(index, len_);
  uint64_t target = data_offset_ + index * bytes_per_sample_;
  if (::lseek(fd_, static_cast<off_t>(target), SEEK_SET) < 0) return std::unexpected(errno_text());
  buffer_pos_ = buffer_end_ = 0;
  position_ = index;
  return {};
}

template <typename Decode>
std::expected<size_t, std::string> WavReader::read_decoded(size_t capacity, Decode decode) {
  size_t want = static_cast<size_t>(std::min<uint64_t>(capacity, len_ - position_));
  size_t done = 0;
  while (done < want) {
    // Fast path: decode straight from the buffer.
    size_t avail = (buffer_end_ - buffer_pos_) / bytes_per_sample_;
    if (avail > 0) {
      size_t n = std::min(avail, want - done);
      decode(buffer_.data() + buffer_pos_, n, done);
      buffer_pos_ += n * bytes_per_sample_;
      done += n;
      position_ += n;
      continue;
    }
    // Refill, keeping a partial sample left at the end of the buffer.
    size_t rest = buffer_end_ - buffer_pos_;
    std::memmove(buffer_.data(), buffer_.data() + buffer_pos_, rest);
    buffer_pos_ = 0;
    buffer_end_ = rest;
    ssize_t n = ::read(fd_, buffer_.data() + rest, buffer_.size() - rest);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    if (n == 0) return std::unexpected("unexpected end of file");
    bytes_read_ += static_cast<uint64_t>(n);
    buffer_end_ += static_cast<size_t>(n);
  }
  return done;
}

std::expected<size_t, std::string> WavReader::read(std::span<float> out) {
  const float int_scale = 1.0f / static_cast<float>(1u << (spec_.bits_per_sample - 1));
  return read_decoded(out.size(), [&](const uint8_t* p, size_t n, size_t at) {
    float* dst = out.data() + at;
    if (spec_.format == WavSpec::Format::Float) {
      std::memcpy(dst, p, n * 4);
      return;
    }
    switch (spec_.bits_per_sample) {
      case 8:
        for (size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(static_cast<int>(p[i]) - 128) * int_scale;
        break;
      case 16:
        for (size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(static_cast<int16_t>(le16(p + 2 * i))) * int_scale;
        break;
      case 24:
        for (size_t i = 0; i < n; ++i) {
          const uint8_t* q = p + 3 * i;
          int32_t v = static_cast<int32_t>((static_cast<uint32_t>(q[0]) << 8) | (static_cast<uint32_t>(q[1]) << 16) |
                                           (static_cast<uint32_t>(q[2]) << 24)) >>
                      8;
          dst[i] = static_cast<float>(v) * int_scale;
        }
        break;
      default:
        for (size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(static_cast<int32_t>(le32(p + 4 * i))) * int_scale;
        break;
    }
  });
}

std::expected<size_t, std::string> WavReader::read_i16(std::span<int16_t> out) {
  if (spec_.format != WavSpec::Format::Int || spec_.bits_per_sample != 16)
    return std::unexpected(std::string("not a 16-bit integer WAV file"));
  return read_decoded(out.size(), [&](const uint8_t* p, size_t n, size_t at) {
    int16_t* dst = out.data() + at;
    for (size_t i = 0; i < n; ++i) dst[i] = static_cast<int16_t>(le16(p + 2 * i));
  });
}

// ---------------------------------------------------------------------------------------
// 16-bit rule and writer

int16_t float_to_i16(float sample) {
  // Written without branches so a block's conversion is vectorised; the same results as
  // clamping and truncating, NaN giving 0 (every comparison with NaN is false).
  float scaled = sample * 32767.0f;
  scaled = scaled < -32768.0f ? -32768.0f : scaled;
  scaled = scaled > 32767.0f ? 32767.0f : scaled;
  return scaled == scaled ? static_cast<int16_t>(static_cast<int32_t>(scaled)) : int16_t{0};
}

Wav16Writer::Wav16Writer(Wav16Writer&& o) noexcept { *this = std::move(o); }

Wav16Writer& Wav16Writer::operator=(Wav16Writer&& o) noexcept {
  if (this != &o) {
    if (file_) std::fclose(file_);
    file_ = std::exchange(o.file_, nullptr);
    samples_ = o.samples_;
    buffer_ = std::move(o.buffer_);
  }
  return *this;
}

Wav16Writer::~Wav16Writer() {
  if (file_) {
    (void)flush();
    std::fclose(file_);
  }
}

std::expected<Wav16Writer, std::string> Wav16Writer::create(const std::filesystem::path& path) {
  Wav16Writer w;
  w.file_ = std::fopen(path.c_str(), "wbe");
  if (!w.file_) return std::unexpected(errno_text());
  uint8_t header[44] = {};
  std::memcpy(header, "RIFF", 4);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  put32(header + 16, 16);
  put16(header + 20, kFormatPcm);
  put16(header + 22, 1);
  put32(header + 24, 16000);
  put32(header + 28, 16000 * 2);
  put16(header + 32, 2);
  put16(header + 34, 16);
  std::memcpy(header + 36, "data", 4);
  if (std::fwrite(header, 1, sizeof header, w.file_) != sizeof header) {
    return std::unexpected(errno_text());
  }
  w.buffer_.reserve(kReadBuffer);
  return w;
}

std::expected<void, std::string> Wav16Writer::flush() {
  if (buffer_.empty()) return {};
  if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
    buffer_.clear();
    return std::unexpected(errno_text());
  }
  buffer_.clear();
  return {};
}

std::expected<void, std::string> Wav16Writer::write_sample(int16_t sample) {
  if (!file_) return std::unexpected("writer is closed");
  if (samples_ >= (0xFFFFFFFFull - 36) / 2) return std::unexpected("WAV file too large");
  auto v = static_cast<uint16_t>(sample);
  buffer_.push_back(static_cast<uint8_t>(v));
  buffer_.push_back(static_cast<uint8_t>(v >> 8));
  ++samples_;
  if (buffer_.size() >= kReadBuffer) return flush();
  return {};
}

std::expected<void, std::string> Wav16Writer::write_samples(std::span<const float> samples) {
  if (!file_) return std::unexpected("writer is closed");
  if (samples_ + samples.size() > (0xFFFFFFFFull - 36) / 2) return std::unexpected("WAV file too large");
  // Converted block by block straight into the output buffer.
  size_t done = 0;
  while (done < samples.size()) {
    size_t room = (kReadBuffer - buffer_.size()) / 2;
    if (room == 0) {
      if (auto ok = flush(); !ok) return ok;
      continue;
    }
    size_t n = std::min(room, samples.size() - done);
    size_t at = buffer_.size();
    buffer_.resize(at + 2 * n);
    uint8_t* p = buffer_.data() + at;
    for (size_t i = 0; i < n; ++i) {
      auto v = static_cast<uint16_t>(float_to_i16(samples[done + i]));
      p[2 * i] = static_cast<uint8_t>(v);
      p[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    samples_ += n;
    done += n;
  }
  return {};
}

std::expected<void, std::string> Wav16Writer::finalize() {
  if (!file_) return std::unexpected("writer is closed");
  auto ok = flush();
  uint8_t sizes[4];
  uint32_t data_size = static_cast<uint32_t>(samples_ * 2);
  if (ok) {
    put32(sizes, 36 + data_size);
    if (std::fseek(file_, 4, SEEK_SET) != 0 || std::fwrite(sizes, 1, 4, file_) != 4) {
      ok = std::unexpected(errno_text());
    }
  }
  if (ok) {
    put32(sizes, data_size);
    if (std::fseek(file_, 40, SEEK_SET) != 0 || std::fwrite(sizes, 1, 4, file_) != 4) {
      ok = std::unexpected(errno_text());
    }
  }
  if (std::fclose(file_) != 0 && ok) ok = std::unexpected(errno_text());
  file_ = nullptr;
  return ok;
}

}  // namespace tw::transcription
