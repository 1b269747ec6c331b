// WAV files built byte by byte for the tests: little-endian fields, the chunks of a RIFF
// file, a header of any layout (integer PCM, float, the extensible form) whose sizes are
// those of its samples or any a crash or a cut left, whole files from sample bytes or from
// a generator streamed to disk, and the simple signals the tests write.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::test {

// ---- Little-endian fields ---------------------------------------------------------------

inline void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline std::string le_bytes(std::uint32_t v, int bytes) {
  std::string out;
  put_le(out, v, bytes);
  return out;
}
inline std::string le16(std::uint16_t v) { return le_bytes(v, 2); }
inline std::string le32(std::uint32_t v) { return le_bytes(v, 4); }

// The little-endian field of `bytes` bytes at `off` of a file's bytes (a header's sizes).
inline std::uint32_t le_at(const std::string& bytes, std::size_t off, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[off + i])) << (8 * i);
  return v;
}
inline std::uint16_t u16_at(const std::string& bytes, std::size_t off) {
  return static_cast<std::uint16_t>(le_at(bytes, off, 2));
}
inline std::uint32_t u32_at(const std::string& bytes, std::size_t off) { return le_at(bytes, off, 4); }

// ---- Chunks -----------------------------------------------------------------------------

// A chunk's tag, its declared size and its body as given (no pad byte is added).
inline std::string riff_chunk(std::string_view tag, std::uint32_t declared, const std::string& body) {
  return std::string(tag) + le32(declared) + body;
}
// The RIFF/WAVE wrapper around `chunks`, declaring their size unless told otherwise.
inline std::string riff_wave(const std::string& chunks, std::optional<std::uint32_t> declared = std::nullopt) {
  return "RIFF" + le32(declared.value_or(static_cast<std::uint32_t>(4 + chunks.size()))) + "WAVE" + chunks;
}

// ---- Layouts and headers ----------------------------------------------------------------

struct WavLayout {
  std::uint32_t rate = 16000;
  std::uint16_t channels = 1;
  std::uint16_t bits = 16;
  std::uint16_t format = 1;  // 1 PCM, 3 float; the sub-format when extensible
  // A 40-byte `fmt ` chunk: tag 0xFFFE, cbSize 22, the valid bits, a channel mask and the
  // sub-format's GUID.
  bool extensible = false;
  std::optional<std::uint32_t> channel_mask = std::nullopt;  // extensible only; front centre for mono, front pair else
};

// The size fields a header declares; an unset one is that of the bytes that follow it.
struct DeclaredSizes {
  std::optional<std::uint32_t> riff = std::nullopt;
  std::optional<std::uint32_t> data = std::nullopt;
};
// As a writer leaves a file when it is killed before it finalised it.
inline const DeclaredSizes kUnfinishedSizes{0, 0};

// The body of a `fmt ` chunk for `l` (16 bytes, 40 extensible).
inline std::string fmt_body(const WavLayout& l) {
  const auto block = static_cast<std::uint16_t>(l.channels * l.bits / 8);
  std::string out = le16(l.extensible ? 0xFFFE : l.format) + le16(l.channels) + le32(l.rate) +
                    le32(l.rate * block) + le16(block) + le16(l.bits);
  if (l.extensible) {
    const std::uint32_t mask = l.channel_mask.value_or(l.channels == 1 ? 4 : 3);
    out += le16(22) + le16(l.bits) + le32(mask) + le16(l.format) +
           std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  return out;
}
inline std::string fmt_chunk(const WavLayout& l) {
  const std::string body = fmt_body(l);
  return riff_chunk("fmt ", static_cast<std::uint32_t>(body.size()), body);
}

// The header ahead of `data_bytes` bytes of samples: 44 bytes, 68 extensible.
inline std::string wav_header(const WavLayout& l, std::uint64_t data_bytes, const DeclaredSizes& declared = {}) {
  const std::string fmt = fmt_chunk(l);
  const auto riff = static_cast<std::uint32_t>(4 + fmt.size() + 8 + data_bytes);
  return "RIFF" + le32(declared.riff.value_or(riff)) + "WAVE" + fmt + "data" +
         le32(declared.data.value_or(static_cast<std::uint32_t>(data_bytes)));
}

// A whole file: the header and `data`, the raw sample bytes.
inline std::string wav_bytes(const WavLayout& l, const std::string& data, const DeclaredSizes& declared = {}) {
  return wav_header(l, data.size(), declared) + data;
}

// The layouts other programs write, which only the canonical one of strict readers take:
// sizes a crash left at 0, the extensible `fmt `, an odd-sized chunk before the data, an
// 18-byte `fmt ` (cbSize 0).
enum class WavForm { Canonical, ZeroSizes, Extensible, OddChunkFirst, Fmt18 };

inline std::string wav_bytes(WavForm form, WavLayout l, const std::string& data) {
  l.extensible = form == WavForm::Extensible;
  std::string fmt = fmt_body(l);
  if (form == WavForm::Fmt18) fmt += le16(0);
  std::string chunks = riff_chunk("fmt ", static_cast<std::uint32_t>(fmt.size()), fmt);
  if (form == WavForm::OddChunkFirst) chunks += riff_chunk("LIST", 5, "hello") + std::string(1, '\0');
  const bool zero = form == WavForm::ZeroSizes;
  chunks += riff_chunk("data", zero ? 0 : static_cast<std::uint32_t>(data.size()), data);
  return riff_wave(chunks, zero ? std::optional<std::uint32_t>(0) : std::nullopt);
}

// Every form, named, and whether it is the engines' own (the canonical header alone is).
struct NamedWavForm {
  const char* name;
  WavForm form;
  bool engine_ready;
};
inline const std::vector<NamedWavForm> kWavForms = {
    {"canonical", WavForm::Canonical, true},
    {"both sizes 0 (a recorder that crashed)", WavForm::ZeroSizes, false},
    {"extensible fmt of 40 bytes", WavForm::Extensible, false},
    {"odd-sized chunk before data", WavForm::OddChunkFirst, false},
    {"fmt of 18 bytes", WavForm::Fmt18, false},
};

// ---- Samples ----------------------------------------------------------------------------

inline std::string i16_data(const std::vector<std::int16_t>& samples) {
  std::string d;
  d.reserve(samples.size() * 2);
  for (std::int16_t s : samples) put_le(d, static_cast<std::uint16_t>(s), 2);
  return d;
}

// The number of samples (all channels) in `secs` seconds.
inline std::uint64_t sample_count(double secs, std::uint32_t rate = 16000, std::uint16_t channels = 1) {
  return static_cast<std::uint64_t>(secs * rate) * channels;
}

// ---- Files ------------------------------------------------------------------------------

inline std::filesystem::path write_wav(const std::filesystem::path& path, const WavLayout& l, const std::string& data,
                                       const DeclaredSizes& declared = {}) {
  std::ofstream(path, std::ios::binary) << wav_bytes(l, data, declared);
  return path;
}

// 16-bit mono samples at `rate`.
inline std::filesystem::path write_wav16(const std::filesystem::path& path, const std::vector<std::int16_t>& samples,
                                         std::uint32_t rate = 16000) {
  return write_wav(path, WavLayout{.rate = rate}, i16_data(samples));
}

// `count` 16-bit samples (all channels, interleaved) of `l`, sample i being sample(i),
// streamed to disk in blocks: hours of audio cost no memory.
template <typename Sample>
std::filesystem::path write_generated_wav(const std::filesystem::path& path, const WavLayout& l, std::uint64_t count,
                                          Sample sample) {
  std::ofstream out(path, std::ios::binary);
  const std::string header = wav_header(l, count * 2);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  std::vector<char> block(64 * 1024);
  for (std::uint64_t done = 0; done < count;) {
    const std::uint64_t n = std::min<std::uint64_t>(count - done, block.size() / 2);
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(sample(done + i)));
      block[2 * i] = static_cast<char>(v & 0xFF);
      block[2 * i + 1] = static_cast<char>(v >> 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(n * 2));
    done += n;
  }
  return path;
}

// ---- Signals ----------------------------------------------------------------------------

// Sample i of a square wave of `amplitude` with a period of 40 samples (400 Hz at 16 kHz).
inline std::int16_t square_wave(std::uint64_t i, std::int16_t amplitude) {
  return ((i / 20) % 2) ? amplitude : static_cast<std::int16_t>(-amplitude);
}

// A 16 kHz mono 16-bit file of `secs` seconds: silence, or a square wave of `amplitude`.
inline std::filesystem::path write_wav(const std::filesystem::path& path, double secs, std::int16_t amplitude = 0) {
  return write_generated_wav(path, WavLayout{}, sample_count(secs),
                             [amplitude](std::uint64_t i) { return amplitude == 0 ? std::int16_t{0} : square_wave(i, amplitude); });
}

// Writes `samples` as a 16 kHz mono 16-bit file.
inline void write_samples(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
  write_wav16(path, samples);
}

// A 16 kHz mono 16-bit file of `count` samples where sample i holds (i % 20000) - 10000.
inline std::filesystem::path write_ramp_wav(const std::filesystem::path& path, std::uint64_t count) {
  return write_generated_wav(path, WavLayout{}, count,
                             [](std::uint64_t i) { return static_cast<std::int16_t>(static_cast<int>(i % 20000) - 10000); });
}

// A two-source conversation: the microphone speaks in the even 10-second windows, the
// loopback in the odd ones; the mixed file holds both.
inline void write_two_source_meeting(const std::filesystem::path& mixed, double secs) {
  const std::size_t n = static_cast<std::size_t>(secs * 16000.0);
  std::vector<std::int16_t> mic(n), lb(n), mix(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool mic_turn = (i / 160000) % 2 == 0;
    const std::int16_t wave = square_wave(i, 8000);
    mic[i] = mic_turn ? wave : 0;
    lb[i] = mic_turn ? 0 : wave;
    mix[i] = wave;
  }
  const auto stem = mixed.stem().string();
  write_samples(mixed, mix);
  write_samples(mixed.parent_path() / (stem + "_mic.wav"), mic);
  write_samples(mixed.parent_path() / (stem + "_lb.wav"), lb);
}

// A channel built from (seconds, amplitude) pieces of a 440 Hz tone; amplitude 0 is silence.
struct Piece {
  double secs;
  double amplitude;
};

inline std::vector<std::int16_t> tone_track(const std::vector<Piece>& pieces, double freq = 440.0) {
  std::vector<std::int16_t> out;
  for (const auto& p : pieces) {
    const auto n = static_cast<std::size_t>(p.secs * 16000.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(out.size()) / 16000.0;
      out.push_back(static_cast<std::int16_t>(std::lround(p.amplitude * std::sin(2.0 * M_PI * freq * t))));
    }
  }
  return out;
}

// Reads the 16-bit samples behind a canonical 44-byte header, whatever its sizes say.
inline std::vector<std::int16_t> read_wav16(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> out;
  for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) out.push_back(static_cast<std::int16_t>(u16_at(bytes, i)));
  return out;
}

}  // namespace tw::test
