// The one WAV reader: the header through the shared chunk walk, then buffered samples with
// seeking; and a whole file as 16-bit samples.
#include "wav/detail/io.hpp"
#include "wav/wav.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

namespace tw::wav {
namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;

// The formats the reader decodes, checked as each `fmt ` chunk is read.
std::expected<void, std::string> check_decodable(const Layout& l) {
  if (l.format == kFormatPcm) {
    if (l.bits_per_sample != 8 && l.bits_per_sample != 16 && l.bits_per_sample != 24 && l.bits_per_sample != 32)
      return std::unexpected(std::string("unsupported bits per sample"));
  } else if (l.format == kFormatFloat) {
    if (l.bits_per_sample != 32) return std::unexpected(std::string("unsupported float sample width"));
  } else {
    return std::unexpected(std::string("unsupported audio format"));
  }
  if (l.channels == 0) return std::unexpected(std::string("invalid channel count 0"));
  if (l.block_align != l.channels * (l.bits_per_sample / 8)) return std::unexpected(std::string("invalid block align"));
  return {};
}

}  // namespace

Reader::Reader(Reader&& o) noexcept { *this = std::move(o); }

Reader& Reader::operator=(Reader&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    spec_ = o.spec_;
    bytes_per_sample_ = o.bytes_per_sample_;
    data_offset_ = o.data_offset_;
    len_ = o.len_;
    position_ = o.position_;
    bytes_read_ = o.bytes_read_;
    buffer_ = std::move(o.buffer_);
    buffer_pos_ = o.buffer_pos_;
    buffer_end_ = o.buffer_end_;
  }
  return *this;
}

Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Reader, std::string> Reader::open(const std::filesystem::path& path) {
  detail::Fd file;
  auto file_len = detail::open_regular(path, file);
  if (!file_len) return std::unexpected(file_len.error());
  Reader r;
  auto layout = detail::walk_chunks(file.fd, *file_len, check_decodable, &r.bytes_read_);
  if (!layout) return std::unexpected(layout.error());
  r.fd_ = file.release();
  r.spec_.channels = layout->channels;
  r.spec_.sample_rate = layout->sample_rate;
  r.spec_.bits_per_sample = layout->bits_per_sample;
  r.spec_.format = layout->format == kFormatFloat ? Spec::Format::Float : Spec::Format::Int;
  r.bytes_per_sample_ = static_cast<std::uint16_t>(layout->bits_per_sample / 8);
  r.data_offset_ = layout->data_offset;
  r.len_ = layout->data_bytes / r.bytes_per_sample_;
  r.len_ -= r.len_ % r.spec_.channels;
  r.buffer_.resize(kReadBuffer);
  if (auto at = r.seek(0); !at) return std::unexpected(at.error());
  return r;
}

std::expected<void, std::string> Reader::seek(std::uint64_t index) {
  index = std::min(index, len_);
  const std::uint64_t target = data_offset_ + index * bytes_per_sample_;
  if (::lseek(fd_, static_cast<off_t>(target), SEEK_SET) < 0) return std::unexpected(detail::errno_text());
  buffer_pos_ = buffer_end_ = 0;
  position_ = index;
  return {};
}

template <typename Decode>
std::expected<std::size_t, std::string> Reader::read_decoded(std::size_t capacity, Decode decode) {
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, len_ - position_));
  std::size_t done = 0;
  while (done < want) {
    // Fast path: decode straight from the buffer.
    std::size_t avail = (buffer_end_ - buffer_pos_) / bytes_per_sample_;
    if (avail > 0) {
      std::size_t n = std::min(avail, want - done);
      decode(buffer_.data() + buffer_pos_, n, done);
      buffer_pos_ += n * bytes_per_sample_;
      done += n;
      position_ += n;
      continue;
    }
    // Refill, keeping a partial sample left at the end of the buffer.
    std::size_t rest = buffer_end_ - buffer_pos_;
    std::memmove(buffer_.data(), buffer_.data() + buffer_pos_, rest);
    buffer_pos_ = 0;
    buffer_end_ = rest;
    ssize_t n = ::read(fd_, buffer_.data() + rest, buffer_.size() - rest);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(detail::errno_text());
    }
    if (n == 0) return std::unexpected(std::string("unexpected end of file"));
    bytes_read_ += static_cast<std::uint64_t>(n);
    buffer_end_ += static_cast<std::size_t>(n);
  }
  return done;
}

std::expected<std::size_t, std::string> Reader::read(std::span<float> out) {
  const float int_scale = 1.0f / static_cast<float>(1u << (spec_.bits_per_sample - 1));
  return read_decoded(out.size(), [&](const std::uint8_t* p, std::size_t n, std::size_t at) {
    float* dst = out.data() + at;
    if (spec_.format == Spec::Format::Float) {
      std::memcpy(dst, p, n * 4);
      return;
    }
    switch (spec_.bits_per_sample) {
      case 8:
        for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(static_cast<int>(p[i]) - 128) * int_scale;
        break;
      case 16:
        for (std::size_t i = 0; i < n; ++i)
          dst[i] = static_cast<float>(static_cast<std::int16_t>(detail::le16(p + 2 * i))) * int_scale;
        break;
      case 24:
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint8_t* q = p + 3 * i;
          std::int32_t v = static_cast<std::int32_t>((static_cast<std::uint32_t>(q[0]) << 8) |
                                                     (static_cast<std::uint32_t>(q[1]) << 16) |
                                                     (static_cast<std::uint32_t>(q[2]) << 24)) >>
                           8;
          dst[i] = static_cast<float>(v) * int_scale;
        }
        break;
      default:
        for (std::size_t i = 0; i < n; ++i)
          dst[i] = static_cast<float>(static_cast<std::int32_t>(detail::le32(p + 4 * i))) * int_scale;
        break;
    }
  });
}

std::expected<std::size_t, std::string> Reader::read_i16(std::span<std::int16_t> out) {
  if (spec_.format != Spec::Format::Int || spec_.bits_per_sample != kBitsPerSample)
    return std::unexpected(std::string("not a 16-bit integer WAV file"));
  return read_decoded(out.size(), [&](const std::uint8_t* p, std::size_t n, std::size_t at) {
    std::int16_t* dst = out.data() + at;
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<std::int16_t>(detail::le16(p + 2 * i));
  });
}

std::expected<std::vector<std::int16_t>, std::string> read_i16_samples(const std::filesystem::path& path) {
  auto reader = Reader::open(path);
  if (!reader) return std::unexpected(fmt::format("Failed to open {}: {}", path.string(), reader.error()));
  // The reader yields integers divided by 2^(bits - 1); scaling back by 2^15 restores
  // 16-bit samples exactly and maps other depths onto the 16-bit range.
  // The header's length is only a claim: the room reserved never exceeds what the file
  // can hold (two bytes a sample at the least).
  std::vector<std::int16_t> samples;
  std::error_code size_ec;
  const std::uint64_t file_bytes = std::filesystem::file_size(path, size_ec);
  std::uint64_t room = std::min<std::uint64_t>(reader->len(), 1ULL << 32);
  if (!size_ec) room = std::min<std::uint64_t>(room, file_bytes / 2);
  samples.reserve(static_cast<std::size_t>(room));
  std::vector<float> block(1 << 16);
  while (true) {
    auto got = reader->read(block);
    if (!got) return std::unexpected(fmt::format("Failed to read samples: {}", got.error()));
    const std::size_t old_size = samples.size();
    samples.resize(old_size + *got);
    std::int16_t* dst = samples.data() + old_size;
    for (std::size_t i = 0; i < *got; ++i) {
      const float scaled = std::nearbyint(block[i] * 32768.0f);
      // Float files may hold NaN; it reads as silence rather than an undefined conversion.
      dst[i] = std::isnan(scaled) ? std::int16_t{0}
                                  : static_cast<std::int16_t>(scaled >= 32767.0f    ? 32767.0f
                                                              : scaled <= -32768.0f ? -32768.0f
                                                                                    : scaled);
    }
    if (*got < block.size()) break;
  }
  return samples;
}

}  // namespace tw::wav
