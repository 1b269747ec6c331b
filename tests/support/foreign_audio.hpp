// Audio files as other programs leave them, made with ffmpeg and sox: cut downloads and
// recorders killed mid-write, chained Ogg streams, MP3s behind zeros or two tags or with a
// rate change, FLAC in Ogg, headers that under- or overstate the length, M4A and WebM; and
// ffmpeg's own decode of a file as the reference length.
#pragma once

#include "support/recorded_audio.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tw::test::foreign {

namespace fs = std::filesystem;

inline int run(std::vector<std::string> args) { return wait_for(spawn(std::move(args))); }

// ffmpeg quiet and without questions, with `args` after its own options.
inline int ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
  return run(std::move(args));
}

// `secs` of a tone at `rate` encoded by ffmpeg with `codec` (and `extra` options) into `out`.
inline fs::path tone(const fs::path& out, int rate, double secs, const std::string& codec,
                     std::vector<std::string> extra = {}, int freq = 440) {
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "sine=f=" + std::to_string(freq) + ":d=" + std::to_string(secs) +
                                       ":r=" + std::to_string(rate),
                                   "-c:a", codec};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(out.string());
  EXPECT_EQ(ffmpeg(args), 0) << "ffmpeg could not make " << out;
  return out;
}

// `secs` of a sweep made by sox into `out` (its extension picks the format).
inline fs::path sox_sweep(const fs::path& out, int rate, double secs) {
  EXPECT_EQ(run({"sox", "-V1", "-n", "-r", std::to_string(rate), "-c", "1", out.string(), "synth",
                 std::to_string(secs), "sine", "300-3000", "vol", "0.5"}),
            0)
      << "sox could not make " << out;
  return out;
}

// Seconds of audio ffmpeg decodes from `path` (as 16 kHz mono, whatever rates it holds).
inline double ffmpeg_secs(const fs::path& path) {
  const fs::path raw = path.string() + ".ffmpeg.raw";
  EXPECT_EQ(ffmpeg({"-i", path.string(), "-ac", "1", "-ar", "16000", "-f", "s16le", raw.string()}), 0) << path;
  std::error_code ec;
  const auto bytes = fs::file_size(raw, ec);
  fs::remove(raw, ec);
  return ec ? -1.0 : static_cast<double>(bytes) / 32000.0;
}

// The Ogg page CRC (polynomial 0x04C11DB7, not reflected, initial 0).
inline std::uint32_t ogg_crc(std::string_view page) {
  std::uint32_t c = 0;
  for (unsigned char b : page) {
    c ^= static_cast<std::uint32_t>(b) << 24;
    for (int i = 0; i < 8; ++i) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
  }
  return c;
}

// `ogg` with its last page's granule position (the length a reader takes from it)
// multiplied by `factor`, the page's CRC made right again.
inline std::string ogg_last_granule_times(std::string ogg, double factor) {
  std::size_t pos = 0, last = 0;
  while (pos + 27 <= ogg.size() && ogg.compare(pos, 4, "OggS") == 0) {
    last = pos;
    const auto segments = static_cast<unsigned char>(ogg[pos + 26]);
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += static_cast<unsigned char>(ogg[pos + 27 + i]);
    pos += 27 + segments + body;
  }
  const std::size_t page_len = pos - last;
  std::int64_t granule = 0;
  std::memcpy(&granule, ogg.data() + last + 6, 8);
  granule = static_cast<std::int64_t>(static_cast<double>(granule) * factor);
  std::memcpy(ogg.data() + last + 6, &granule, 8);
  std::memset(ogg.data() + last + 22, 0, 4);
  const std::uint32_t crc = ogg_crc(std::string_view(ogg).substr(last, page_len));
  std::memcpy(ogg.data() + last + 22, &crc, 4);
  return ogg;
}

// `flac` with its STREAMINFO sample count multiplied by `factor`.
inline std::string flac_count_times(std::string flac, double factor) {
  // The count: the low 4 bits of byte 21 and bytes 22-25.
  std::uint64_t count = static_cast<unsigned char>(flac[21]) & 0x0F;
  for (int i = 22; i < 26; ++i) count = (count << 8) | static_cast<unsigned char>(flac[static_cast<std::size_t>(i)]);
  count = static_cast<std::uint64_t>(static_cast<double>(count) * factor);
  flac[21] = static_cast<char>((flac[21] & 0xF0) | ((count >> 32) & 0x0F));
  for (int i = 25; i >= 22; --i, count >>= 8) flac[static_cast<std::size_t>(i)] = static_cast<char>(count & 0xFF);
  return flac;
}

inline std::string id3v2(const std::string& title) {
  const std::string frame_body = std::string("\0", 1) + title;
  const auto n = static_cast<std::uint32_t>(frame_body.size());
  std::string frame = "TIT2" + std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                           static_cast<char>(n >> 8), static_cast<char>(n)} +
                      std::string(2, '\0') + frame_body;
  const auto size = static_cast<std::uint32_t>(frame.size());
  return std::string("ID3\3\0\0", 6) +
         std::string{static_cast<char>((size >> 21) & 0x7F), static_cast<char>((size >> 14) & 0x7F),
                     static_cast<char>((size >> 7) & 0x7F), static_cast<char>(size & 0x7F)} +
         frame;
}

// One file kind: its name and how it is made in a folder (answering the file).
struct Kind {
  std::string name;
  std::function<fs::path(const fs::path&)> make;
};

// Every kind of file that plays elsewhere and that an import must take whole.
inline std::vector<Kind> kinds() {
  auto from = [](const fs::path& made, const fs::path& out, auto change) {
    write_file(out, change(read_file(made)));
    return out;
  };
  auto cut_to = [](double part) {
    return [part](const std::string& s) { return s.substr(0, static_cast<std::size_t>(static_cast<double>(s.size()) * part)); };
  };
  return {
      {"Ogg Vorbis", [](const fs::path& d) { return sox_sweep(d / "plain.ogg", 44100, 7); }},
      {"Ogg Vorbis cut at half its bytes",
       [=](const fs::path& d) { return from(sox_sweep(d / "v.ogg", 44100, 7), d / "cut.ogg", cut_to(0.5)); }},
      {"Ogg Vorbis missing its last byte",
       [=](const fs::path& d) {
         return from(sox_sweep(d / "v.ogg", 44100, 7), d / "last.ogg",
                     [](const std::string& s) { return s.substr(0, s.size() - 1); });
       }},
      {"two Ogg Vorbis streams chained (44.1 then 48 kHz)",
       [=](const fs::path& d) {
         const auto b = read_file(sox_sweep(d / "b.ogg", 48000, 5));
         return from(sox_sweep(d / "a.ogg", 44100, 7), d / "chained.ogg", [&](const std::string& a) { return a + b; });
       }},
      {"Ogg Vorbis whose last granule says half",
       [=](const fs::path& d) {
         return from(sox_sweep(d / "v.ogg", 44100, 7), d / "under.ogg",
                     [](const std::string& s) { return ogg_last_granule_times(s, 0.5); });
       }},
      {"Ogg Vorbis whose last granule says double",
       [=](const fs::path& d) {
         return from(sox_sweep(d / "v.ogg", 44100, 7), d / "over.ogg",
                     [](const std::string& s) { return ogg_last_granule_times(s, 2.0); });
       }},
      {"Ogg Opus cut at two thirds",
       [=](const fs::path& d) { return from(tone(d / "o.opus", 48000, 6, "libopus"), d / "cut.opus", cut_to(2.0 / 3)); }},
      {"two Ogg Opus streams chained",
       [=](const fs::path& d) {
         const auto b = read_file(tone(d / "b.opus", 48000, 4, "libopus", {}, 660));
         return from(tone(d / "a.opus", 48000, 6, "libopus"), d / "chained.opus",
                     [&](const std::string& a) { return a + b; });
       }},
      {"FLAC in Ogg", [](const fs::path& d) { return tone(d / "flac.oga", 44100, 8, "flac"); }},
      {"FLAC whose header says half its samples",
       [=](const fs::path& d) {
         return from(sox_sweep(d / "f.flac", 44100, 12), d / "under.flac",
                     [](const std::string& s) { return flac_count_times(s, 0.5); });
       }},
      {"FLAC whose header says double its samples",
       [=](const fs::path& d) {
         return from(sox_sweep(d / "f.flac", 44100, 12), d / "over.flac",
                     [](const std::string& s) { return flac_count_times(s, 2.0); });
       }},
      {"FLAC cut at half its bytes",
       [=](const fs::path& d) { return from(sox_sweep(d / "f.flac", 44100, 12), d / "cut.flac", cut_to(0.5)); }},
      {"MP3 behind 3,000 zero bytes",
       [=](const fs::path& d) {
         return from(sox_sweep(d / "m.mp3", 44100, 5), d / "zeros.mp3",
                     [](const std::string& s) { return std::string(3000, '\0') + s; });
       }},
      {"MP3 with two ID3v2 tags",
       [=](const fs::path& d) {
         return from(sox_sweep(d / "m.mp3", 44100, 5), d / "tags.mp3",
                     [](const std::string& s) { return id3v2("first") + id3v2("second") + s; });
       }},
      {"MP3 that changes from 44.1 to 22.05 kHz",
       [=](const fs::path& d) {
         const auto b = read_file(sox_sweep(d / "b.mp3", 22050, 5));
         return from(sox_sweep(d / "a.mp3", 44100, 5), d / "rates.mp3", [&](const std::string& a) { return a + b; });
       }},
      {"M4A (AAC)", [](const fs::path& d) { return tone(d / "voice.m4a", 44100, 9, "aac"); }},
      {"WebM (Opus)", [](const fs::path& d) { return tone(d / "call.webm", 48000, 9, "libopus"); }},
      {"WebM (Opus) cut at half its bytes",
       [=](const fs::path& d) { return from(tone(d / "c.webm", 48000, 9, "libopus"), d / "cut.webm", cut_to(0.5)); }},
  };
}

}  // namespace tw::test::foreign
