// FFmpeg's demuxers and decoders over the file's own descriptor (with a WAV's missing sizes
// filled in), behind one reader of interleaved float blocks.
#include "audio/detail/decoder.hpp"

#include "audio/audio_file.hpp"

#include "common/quit.hpp"
#include "wav/wav.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <vector>

namespace tw::audio::detail {

// Bytes of the header written over the file's own as it is read: the RIFF and data sizes a
// writer that died never wrote, so the demuxer sees the samples the file holds.
struct Patch {
  std::uint64_t offset = 0;
  unsigned char bytes[4] = {};
};

namespace {

std::vector<Patch> wav_size_patches(const wav::Layout& layout) {
  if (layout.sizes_hold || layout.data_offset < 8) return {};
  auto patch = [](std::uint64_t offset, std::uint64_t value) {
    Patch p;
    p.offset = offset;
    const auto v = static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 0xFFFFFFFFull));
    for (int i = 0; i < 4; ++i) p.bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    return p;
  };
  return {patch(4, layout.file_len - 8), patch(layout.data_offset - 4, layout.data_bytes)};
}

// The containers an import may be: the demuxers of WAV, MPEG audio, Ogg, FLAC, MP4 and
// Matroska/WebM, and no other (no playlists, no image sequences, no demuxer that opens
// further files).
constexpr const char* kDemuxers = "wav,mp3,ogg,flac,mov,mp4,m4a,3gp,3g2,mj2,matroska,webm";

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// FFmpeg writes its own warnings to standard error; the decoder's answers say what matters.
void quiet_ffmpeg() {
  static const bool once = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)once;
}

// A demuxer never opens another file on an import's behalf (a reference in an MP4, a
// playlist entry).
int refuse_io_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

template <typename T>
float sample_at(const std::uint8_t* data, std::size_t i) {
  T v;
  std::memcpy(&v, data + i * sizeof(T), sizeof(T));
  if constexpr (std::is_same_v<T, std::uint8_t>) return (static_cast<float>(v) - 128.0f) / 128.0f;
  else if constexpr (std::is_same_v<T, std::int16_t>) return static_cast<float>(v) / 32768.0f;
  else if constexpr (std::is_same_v<T, std::int32_t>) return static_cast<float>(static_cast<double>(v) / 2147483648.0);
  else if constexpr (std::is_same_v<T, std::int64_t>) return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
  else return static_cast<float>(v);
}

// The frame's samples as interleaved floats, whatever the decoder's own sample format.
bool interleave(const AVFrame* frame, std::vector<float>& out) {
  const auto channels = static_cast<std::size_t>(frame->ch_layout.nb_channels);
  const auto n = static_cast<std::size_t>(frame->nb_samples);
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  out.resize(n * channels);
  auto fill = [&](auto tag) {
    using T = decltype(tag);
    for (std::size_t c = 0; c < channels; ++c) {
      const std::uint8_t* plane = planar ? frame->extended_data[c] : frame->extended_data[0];
      for (std::size_t i = 0; i < n; ++i) out[i * channels + c] = sample_at<T>(plane, planar ? i : i * channels + c);
    }
  };
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: fill(std::uint8_t{}); return true;
    case AV_SAMPLE_FMT_S16: fill(std::int16_t{}); return true;
    case AV_SAMPLE_FMT_S32: fill(std::int32_t{}); return true;
    case AV_SAMPLE_FMT_S64: fill(std::int64_t{}); return true;
    case AV_SAMPLE_FMT_FLT: fill(float{}); return true;
    case AV_SAMPLE_FMT_DBL: fill(double{}); return true;
    default: return false;
  }
}

}  // namespace

struct Decoder::State {
  int fd = -1;
  std::uint64_t file_len = 0;
  std::uint64_t pos = 0;
  std::vector<Patch> patches;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  bool draining = false;
  bool ended = false;
  bool stopped = false;
  bool pending = false;  // the first block, decoded by open(), not handed out yet
  std::vector<float> block;
  std::uint32_t first_rate = 0;
  std::uint32_t first_channels = 0;

  ~State() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (io != nullptr) av_freep(&io->buffer);
    avio_context_free(&io);
    if (fd >= 0) ::close(fd);
  }

  // The virtual file the demuxer reads: the file's bytes with the patches over them.
  static int io_read(void* user, std::uint8_t* dst, int count) {
    auto* s = static_cast<State*>(user);
    if (count <= 0 || s->pos >= s->file_len) return AVERROR_EOF;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(count), s->file_len - s->pos));
    std::size_t done = 0;
    while (done < want) {
      const ssize_t n = ::pread(s->fd, dst + done, want - done, static_cast<off_t>(s->pos + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return done > 0 ? static_cast<int>(done) : AVERROR(errno);
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done == 0) return AVERROR_EOF;
    for (const Patch& p : s->patches) {
      for (std::uint64_t i = 0; i < 4; ++i) {
        const std::uint64_t at = p.offset + i;
        if (at >= s->pos && at < s->pos + done) dst[at - s->pos] = p.bytes[i];
      }
    }
    s->pos += done;
    return static_cast<int>(done);
  }
  static std::int64_t io_seek(void* user, std::int64_t offset, int whence) {
    auto* s = static_cast<State*>(user);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return static_cast<std::int64_t>(s->file_len);
    const std::int64_t base = whence == SEEK_SET ? 0
                              : whence == SEEK_CUR ? static_cast<std::int64_t>(s->pos)
                                                   : static_cast<std::int64_t>(s->file_len);
    const std::int64_t to = base + offset;
    if (to < 0) return AVERROR(EINVAL);
    s->pos = static_cast<std::uint64_t>(to);
    return to;
  }

  // Decodes up to the next frame of the chosen stream; false at the end.
  bool decode_frame() {
    for (;;) {
      const int rc = avcodec_receive_frame(codec, frame);
      if (rc == 0) return true;
      if (rc == AVERROR_EOF || draining) return false;
      // AVERROR(EAGAIN): the decoder wants the next packet. Any other error belongs to the
      // packet just sent, which is skipped.
      if (common::quit_requested()) {
        stopped = true;
        return false;
      }
      const int read = av_read_frame(format, packet);
      if (read < 0) {
        // The file's end, a cut, or bytes past which the demuxer cannot go: the audio ends
        // here, and what the decoder still holds comes out.
        draining = true;
        avcodec_send_packet(codec, nullptr);
        continue;
      }
      if (packet->stream_index == stream) avcodec_send_packet(codec, packet);
      av_packet_unref(packet);
    }
  }

  // The frame just decoded as the current block; false for one whose samples cannot be read.
  bool take_frame() {
    const bool ok = frame->sample_rate > 0 && frame->ch_layout.nb_channels > 0 && interleave(frame, block);
    return ok;
  }
};

Decoder::Decoder(std::unique_ptr<State> state) : s_(std::move(state)) {}
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

std::expected<Decoder, std::string> Decoder::open(const std::filesystem::path& path) {
  quiet_ffmpeg();
  auto s = std::make_unique<State>();
  // Only a regular file, opened without waiting: a FIFO would wait for a writer, and a
  // device has no end.
  s->fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (s->fd < 0) return std::unexpected(fmt::format("it cannot be opened ({})", std::strerror(errno)));
  struct stat st {};
  if (::fstat(s->fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(std::string("it is not a regular file"));
  s->file_len = static_cast<std::uint64_t>(st.st_size);
  // A WAV is read only as far as its own header's checked sizes lead: FFmpeg would guess
  // past a damaged one (a format chunk too short to say its sample size).
  char head[12] = {};
  if (::pread(s->fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) && std::memcmp(head, "RIFF", 4) == 0 &&
      std::memcmp(head + 8, "WAVE", 4) == 0) {
    auto layout = wav::read_layout(path);
    if (!layout) return std::unexpected(fmt::format("its WAV header is damaged ({})", layout.error()));
    s->patches = wav_size_patches(*layout);
  }

  constexpr int kBufferBytes = 1 << 16;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
  if (buffer == nullptr) return std::unexpected(std::string("there is no memory to read it"));
  s->io = avio_alloc_context(buffer, kBufferBytes, 0, s.get(), &State::io_read, nullptr, &State::io_seek);
  if (s->io == nullptr) {
    av_free(buffer);
    return std::unexpected(std::string("there is no memory to read it"));
  }
  s->format = avformat_alloc_context();
  if (s->format == nullptr) return std::unexpected(std::string("there is no memory to read it"));
  s->format->pb = s->io;
  s->format->flags |= AVFMT_FLAG_CUSTOM_IO;
  s->format->io_open = &refuse_io_open;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "format_whitelist", kDemuxers, 0);
  const int opened = avformat_open_input(&s->format, nullptr, nullptr, &options);
  av_dict_free(&options);
  if (opened < 0)
    return std::unexpected(fmt::format(
        "its container is not one of WAV, MP3, Ogg, FLAC, M4A or WebM that can be read ({})", av_text(opened)));
  if (const int info = avformat_find_stream_info(s->format, nullptr); info < 0)
    return std::unexpected(fmt::format("its streams cannot be read ({})", av_text(info)));
  const AVCodec* decoder = nullptr;
  s->stream = av_find_best_stream(s->format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (s->stream == AVERROR_STREAM_NOT_FOUND) return std::unexpected(std::string("it holds no audio stream"));
  if (s->stream < 0 || decoder == nullptr) {
    const AVStream* audio = nullptr;
    for (unsigned i = 0; i < s->format->nb_streams; ++i)
      if (s->format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audio = s->format->streams[i];
    return std::unexpected(fmt::format("its audio is in a form no decoder here reads ({})",
                                       audio ? avcodec_get_name(audio->codecpar->codec_id) : "unknown"));
  }
  for (unsigned i = 0; i < s->format->nb_streams; ++i)
    if (static_cast<int>(i) != s->stream) s->format->streams[i]->discard = AVDISCARD_ALL;
  const AVStream* audio = s->format->streams[s->stream];
  s->codec = avcodec_alloc_context3(decoder);
  s->packet = av_packet_alloc();
  s->frame = av_frame_alloc();
  if (s->codec == nullptr || s->packet == nullptr || s->frame == nullptr)
    return std::unexpected(std::string("there is no memory to read it"));
  if (const int rc = avcodec_parameters_to_context(s->codec, audio->codecpar); rc < 0)
    return std::unexpected(fmt::format("its audio cannot be decoded ({})", av_text(rc)));
  s->codec->pkt_timebase = audio->time_base;
  s->codec->thread_count = 1;
  if (const int rc = avcodec_open2(s->codec, decoder, nullptr); rc < 0)
    return std::unexpected(fmt::format("its {} audio cannot be decoded ({})", decoder->name, av_text(rc)));
  // The first frame decides the file: one that opens but holds nothing that decodes is no
  // audio to keep.
  bool first = false;
  while (!first && s->decode_frame()) first = s->take_frame();
  if (!first) {
    if (s->stopped) return std::unexpected(std::string("the program is quitting"));
    return std::unexpected(fmt::format("none of its {} audio decodes", decoder->name));
  }
  s->pending = true;
  s->first_rate = static_cast<std::uint32_t>(s->frame->sample_rate);
  s->first_channels = static_cast<std::uint32_t>(s->frame->ch_layout.nb_channels);
  return Decoder(std::move(s));
}

std::uint32_t Decoder::sample_rate() const { return s_->first_rate; }
std::uint32_t Decoder::channels() const { return s_->first_channels; }
bool Decoder::stopped() const { return s_->stopped; }

std::optional<DecodedBlock> Decoder::next() {
  State& s = *s_;
  if (!s.pending) {
    bool taken = false;
    while (!taken && !s.ended) {
      if (!s.decode_frame()) s.ended = true;
      else taken = s.take_frame();
    }
    if (!taken) return std::nullopt;
  }
  s.pending = false;
  DecodedBlock out;
  out.rate = static_cast<std::uint32_t>(s.frame->sample_rate);
  out.channels = static_cast<std::uint32_t>(s.frame->ch_layout.nb_channels);
  out.samples = s.block;
  return out;
}

}  // namespace tw::audio::detail

namespace tw::audio {

bool probes_as_audio(std::string_view head) {
  detail::quiet_ffmpeg();
  std::vector<unsigned char> buffer(head.size() + AVPROBE_PADDING_SIZE, 0);
  std::memcpy(buffer.data(), head.data(), head.size());
  AVProbeData probe{};
  probe.filename = "";
  probe.buf = buffer.data();
  probe.buf_size = static_cast<int>(head.size());
  int score = 0;
  const AVInputFormat* found = av_probe_input_format3(&probe, 1, &score);
  return found != nullptr && score >= AVPROBE_SCORE_RETRY && av_match_list(found->name, detail::kDemuxers, ',') > 0;
}

}  // namespace tw::audio
