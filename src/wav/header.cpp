// A WAV file's header read without its samples, whether it holds any, the in-place repair
// of a recording's sizes, and the canonical copy of a file in another layout.
#include "wav/detail/io.hpp"
#include "wav/wav.hpp"

#include "common/file_checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tw::wav {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// A file that is not the program's own to write (a link, not a regular file, a hard link)
// as an error code.
std::error_code code_of(const files::OpenFailure& f) {
  if (f.kind == files::OpenFailure::Kind::SymbolicLink) return {ELOOP, std::system_category()};
  return {f.err != 0 ? f.err : EINVAL, std::system_category()};
}

}  // namespace

std::expected<Layout, std::string> read_layout(const std::filesystem::path& path) {
  detail::Fd file;
  auto len = detail::open_regular(path, file);
  if (!len) return std::unexpected(len.error());
  return detail::walk_chunks(file.fd, *len);
}

bool holds_no_samples(const std::filesystem::path& path) {
  detail::Fd file;
  auto len = detail::open_regular(path, file);
  if (!len) return false;
  bool samples = false;
  auto walk = detail::walk_riff(
      [&](unsigned char* dst, std::size_t size, std::uint64_t offset) { return detail::pread_all(file.fd, dst, size, offset); },
      *len, [&](const detail::ChunkHeader& chunk) {
        if (!chunk.is("data")) return std::expected<detail::ChunkStep, std::string>(detail::ChunkStep::Next);
        samples = chunk.body < *len;
        return std::expected<detail::ChunkStep, std::string>(detail::ChunkStep::Stop);
      });
  return walk && !samples;
}

bool is_engine_ready(const Layout& l) {
  return l.canonical && l.format == kFormatPcm && l.channels == kChannels && l.sample_rate == kSampleRate &&
         l.bits_per_sample == kBitsPerSample && l.block_align == kChannels * kBytesPerSample && l.byte_rate == kByteRate;
}

std::expected<HeaderRepair, std::error_code> repair_header_sizes(const std::filesystem::path& path) {
  detail::Fd file;
  // Never through a link: the file in the recordings' folder is rewritten, not what it
  // may point to.
  auto opened = files::open_own_file(path, O_RDWR);
  if (!opened) return std::unexpected(code_of(opened.error()));
  file.fd = opened->release();
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(last_error());
  HeaderRepair out;
  out.file_len = static_cast<std::uint64_t>(st.st_size);
  if (out.file_len < kHeaderBytes) return out;
  unsigned char h[kHeaderBytes];
  if (!detail::pread_all(file.fd, h, sizeof h, 0))
    return std::unexpected(errno != 0 ? last_error() : std::make_error_code(std::errc::io_error));
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0) return out;
  // Only in the canonical layout are bytes 40-43 the data size: in any other (an extensible
  // or longer fmt chunk, another chunk before the data) they belong to a chunk that a
  // repair would overwrite.
  if (std::memcmp(h + 12, "fmt ", 4) != 0 || std::memcmp(h + 36, "data", 4) != 0) return out;
  const std::uint32_t riff = detail::le32(h + 4), data = detail::le32(h + 40);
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
  for (auto [offset, value] : {std::pair<std::uint64_t, std::uint32_t>{4, out.riff_size}, {kHeaderBytes - 4, out.data_size}}) {
    unsigned char b[4];
    detail::put32(b, value);
    if (!detail::pwrite_all(file.fd, b, sizeof b, offset)) return std::unexpected(last_error());
  }
  return out;
}

std::expected<void, std::string> write_canonical_copy(const std::filesystem::path& in, const Layout& layout,
                                                      const std::filesystem::path& out) {
  const std::uint32_t width = layout.bits_per_sample / 8u;
  const bool pcm = layout.format == kFormatPcm && (width >= 1 && width <= 4) && layout.bits_per_sample % 8 == 0;
  const bool flt = layout.format == kFormatFloat && (width == 4 || width == 8) && layout.bits_per_sample % 8 == 0;
  if ((!pcm && !flt) || layout.channels == 0 || layout.sample_rate == 0)
    return std::unexpected(std::string("unsupported audio format"));
  const std::uint64_t frame = std::uint64_t{width} * layout.channels;
  if (frame > 0xFFFF) return std::unexpected(std::string("unsupported audio format"));
  const std::uint64_t data = std::min<std::uint64_t>(layout.data_bytes / frame * frame, kMaxDataBytes / frame * frame);
  detail::Fd src;
  auto len = detail::open_regular(in, src);
  if (!len) return std::unexpected(len.error());
  if (layout.data_offset + data > *len) return std::unexpected(std::string("the file changed while it was read"));
  detail::Fd dst;
  auto opened = files::open_own_file(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!opened) return std::unexpected(files::own_file_failure_text(opened.error()));
  dst.fd = opened->release();
  unsigned char h[kHeaderBytes];
  detail::put_header(h, layout.format, layout.channels, layout.sample_rate, static_cast<std::uint16_t>(width * 8),
                     static_cast<std::uint32_t>(kHeaderBytes - 8 + data), static_cast<std::uint32_t>(data));
  if (!detail::write_all(dst.fd, h, sizeof h)) return std::unexpected(detail::errno_text());
  std::vector<unsigned char> block(256 * 1024);
  for (std::uint64_t done = 0; done < data;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), data - done));
    if (!detail::pread_all(src.fd, block.data(), n, layout.data_offset + done))
      return std::unexpected(errno != 0 ? detail::errno_text() : std::string("unexpected end of file"));
    if (!detail::write_all(dst.fd, block.data(), n)) return std::unexpected(detail::errno_text());
    done += n;
  }
  if (::close(dst.release()) != 0) return std::unexpected(detail::errno_text());
  return {};
}

}  // namespace tw::wav
