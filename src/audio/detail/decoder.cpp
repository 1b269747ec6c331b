// libsndfile over a view of the file with a WAV's missing sizes filled in, and libmpg123
// for MPEG audio, behind one reader of interleaved float frames.
#include "audio/detail/decoder.hpp"

#include "wav/wav.hpp"

#include <fcntl.h>
#include <mpg123.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tw::audio::detail {

// Bytes of the header written over the file's own as it is read: the RIFF and data sizes a
// writer that died never wrote, so every codec libsndfile reads sees the samples the file
// holds (it reads a data size of 0 as no samples).
struct Patch {
  std::uint64_t offset = 0;
  unsigned char bytes[4] = {};
};

namespace {

std::vector<Patch> wav_size_patches(const std::filesystem::path& path) {
  auto layout = wav::read_layout(path);
  if (!layout || layout->sizes_hold || layout->data_offset < 8) return {};
  auto patch = [](std::uint64_t offset, std::uint64_t value) {
    Patch p;
    p.offset = offset;
    const auto v = static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 0xFFFFFFFFull));
    for (int i = 0; i < 4; ++i) p.bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    return p;
  };
  return {patch(4, layout->file_len - 8), patch(layout->data_offset - 4, layout->data_bytes)};
}

bool exact_count_format(int format) {
  const int major = format & SF_FORMAT_TYPEMASK;
  const int sub = format & SF_FORMAT_SUBMASK;
  if (major == SF_FORMAT_OGG) return true;
  if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) return false;
  switch (sub) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct Decoder::State {
  int fd = -1;
  std::uint64_t file_len = 0;
  std::uint64_t pos = 0;
  std::vector<Patch> patches;
  SF_INFO info{};
  SNDFILE* sf = nullptr;
  mpg123_handle* mp = nullptr;
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;

  ~State() {
    if (sf != nullptr) sf_close(sf);
    if (mp != nullptr) mpg123_delete(mp);
    if (fd >= 0) ::close(fd);
  }

  // The virtual file libsndfile reads: the file's bytes with the patches over them.
  static sf_count_t vio_len(void* user) { return static_cast<sf_count_t>(static_cast<State*>(user)->file_len); }
  static sf_count_t vio_tell(void* user) { return static_cast<sf_count_t>(static_cast<State*>(user)->pos); }
  static sf_count_t vio_seek(sf_count_t offset, int whence, void* user) {
    auto* s = static_cast<State*>(user);
    const sf_count_t base = whence == SEEK_SET ? 0
                            : whence == SEEK_CUR ? static_cast<sf_count_t>(s->pos)
                                                 : static_cast<sf_count_t>(s->file_len);
    const sf_count_t to = base + offset;
    if (to < 0) return -1;
    s->pos = static_cast<std::uint64_t>(to);
    return to;
  }
  static sf_count_t vio_read(void* dst, sf_count_t count, void* user) {
    auto* s = static_cast<State*>(user);
    if (count <= 0 || s->pos >= s->file_len) return 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(count), s->file_len - s->pos));
    std::size_t done = 0;
    auto* out = static_cast<unsigned char*>(dst);
    while (done < want) {
      const ssize_t n = ::pread(s->fd, out + done, want - done, static_cast<off_t>(s->pos + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    for (const Patch& p : s->patches) {
      for (std::uint64_t i = 0; i < 4; ++i) {
        const std::uint64_t at = p.offset + i;
        if (at >= s->pos && at < s->pos + done) out[at - s->pos] = p.bytes[i];
      }
    }
    s->pos += done;
    return static_cast<sf_count_t>(done);
  }
  static sf_count_t vio_write(const void*, sf_count_t, void*) { return 0; }

  // MPEG audio from the same descriptor, gapless (as libsndfile decodes it) and as 32-bit
  // floats at the first frame's rate and channels.
  bool open_mpeg() {
    static const bool initialised = mpg123_init() == MPG123_OK;
    if (!initialised || ::lseek(fd, 0, SEEK_SET) != 0) return false;
    mp = mpg123_new(nullptr, nullptr);
    if (mp == nullptr) return false;
    mpg123_param(mp, MPG123_FLAGS, MPG123_GAPLESS | MPG123_QUIET | MPG123_FORCE_FLOAT, 0.0);
    if (mpg123_open_fd(mp, fd) != MPG123_OK) return false;
    long r = 0;
    int ch = 0, enc = 0;
    if (mpg123_getformat(mp, &r, &ch, &enc) != MPG123_OK || r <= 0 || ch <= 0) return false;
    mpg123_format_none(mp);
    if (mpg123_format(mp, r, ch, MPG123_ENC_FLOAT_32) != MPG123_OK) return false;
    rate = static_cast<std::uint32_t>(r);
    channels = static_cast<std::uint32_t>(ch);
    return true;
  }
};

Decoder::Decoder(std::unique_ptr<State> state) : s_(std::move(state)) {}
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

std::expected<Decoder, std::string> Decoder::open(const std::filesystem::path& path) {
  auto s = std::make_unique<State>();
  // Only a regular file, opened without waiting: a FIFO would wait for a writer, and a
  // device has no end.
  s->fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (s->fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(s->fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  s->file_len = static_cast<std::uint64_t>(st.st_size);
  s->patches = wav_size_patches(path);
  SF_VIRTUAL_IO vio{&State::vio_len, &State::vio_seek, &State::vio_read, &State::vio_write, &State::vio_tell};
  s->sf = sf_open_virtual(&vio, SFM_READ, &s->info, s.get());
  if (s->sf == nullptr) return std::unexpected(std::string(sf_strerror(nullptr)));
  if (s->info.samplerate <= 0 || s->info.channels <= 0)
    return std::unexpected(std::string("no sample rate or channels"));
  s->rate = static_cast<std::uint32_t>(s->info.samplerate);
  s->channels = static_cast<std::uint32_t>(s->info.channels);
  if ((s->info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
    sf_close(s->sf);
    s->sf = nullptr;
    if (!s->open_mpeg()) return std::unexpected(std::string("the MPEG decoder cannot read the file"));
  }
  return Decoder(std::move(s));
}

std::uint32_t Decoder::sample_rate() const { return s_->rate; }
std::uint32_t Decoder::channels() const { return s_->channels; }
std::uint64_t Decoder::header_frames() const {
  return s_->info.frames > 0 ? static_cast<std::uint64_t>(s_->info.frames) : 0;
}
bool Decoder::header_count_exact() const { return s_->sf != nullptr && exact_count_format(s_->info.format); }

std::size_t Decoder::read(std::span<float> out) {
  const std::size_t frames = out.size() / s_->channels;
  if (frames == 0) return 0;
  if (s_->sf != nullptr) {
    const sf_count_t got = sf_readf_float(s_->sf, out.data(), static_cast<sf_count_t>(frames));
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
  // libmpg123 hands out bytes; only whole frames are given back, the rest waits.
  const std::size_t frame_bytes = sizeof(float) * s_->channels;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  std::size_t filled = 0;
  while (filled < frames * frame_bytes) {
    std::size_t done = 0;
    const int rc = mpg123_read(s_->mp, dst + filled, frames * frame_bytes - filled, &done);
    filled += done;
    // A damaged frame is skipped by the decoder itself; anything it cannot go on from is
    // where the audio ends.
    if (rc == MPG123_NEW_FORMAT || (rc == MPG123_OK && done > 0)) continue;
    if (rc != MPG123_OK || done == 0) break;
  }
  return filled / frame_bytes;
}

std::uint64_t Decoder::count_remaining() {
  std::vector<float> block(std::size_t{8192} * s_->channels);
  std::uint64_t total = 0;
  for (std::size_t got; (got = read(block)) > 0;) total += got;
  return total;
}

}  // namespace tw::audio::detail
