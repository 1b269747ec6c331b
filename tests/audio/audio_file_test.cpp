// The length of an imported file and its conversion for the engines, against sox's own
// decode of files sox makes: MP3s whose headers misstate their length (no Xing frame, a cut
// file, large tags), a FLAC without its sample count, WAVs in every codec whose sizes a
// crash left at 0, and the kinds whose headers were exact already.
#include "audio/audio_file.hpp"
#include "support/foreign_audio.hpp"
#include "support/recorded_audio.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_bytes.hpp"
#include "support/wav_file.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tw::audio {
namespace {

namespace fs = std::filesystem;
using tw::test::read_file;
using tw::test::write_file;

int sox(std::vector<std::string> args) {
  args.insert(args.begin(), "sox");
  return tw::test::wait_for(tw::test::spawn(std::move(args)));
}

// Seconds of audio sox decodes from `path` (its rate given).
double sox_secs(const fs::path& path, int rate) {
  const fs::path raw = path.string() + ".raw";
  EXPECT_EQ(sox({"-V1", path.string(), "-t", "s16", "-c", "1", raw.string()}), 0) << path;
  return static_cast<double>(fs::file_size(raw)) / 2.0 / rate;
}

// A WAV as a recorder that died leaves it: the RIFF and data sizes 0, and a fact chunk's
// count 0 as well.
std::string crash_left(std::string wav) {
  for (int i = 4; i < 8; ++i) wav[static_cast<std::size_t>(i)] = '\0';
  for (std::size_t pos = 12; pos + 8 <= wav.size();) {
    const std::string tag = wav.substr(pos, 4);
    const std::uint32_t size = tw::test::u32_at(wav, pos + 4);
    if (tag == "data" || tag == "fact")
      for (std::size_t i = pos + (tag == "data" ? 4 : 8); i < pos + (tag == "data" ? 8 : 12); ++i) wav[i] = '\0';
    if (tag == "data") break;
    pos += 8 + size + (size & 1);
  }
  return wav;
}

// The bytes of an MPEG-1 Layer III frame that starts at `at`.
std::size_t mp3_frame_bytes(const std::string& mp3, std::size_t at) {
  static const int kbps[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static const int rates[] = {44100, 48000, 32000};
  const auto b2 = static_cast<unsigned char>(mp3[at + 2]);
  return static_cast<std::size_t>(144 * kbps[b2 >> 4] * 1000 / rates[(b2 >> 2) & 3] + ((b2 >> 1) & 1));
}

std::string syncsafe(std::uint32_t n) {
  return {static_cast<char>((n >> 21) & 0x7F), static_cast<char>((n >> 14) & 0x7F), static_cast<char>((n >> 7) & 0x7F),
          static_cast<char>(n & 0x7F)};
}

// An ID3v2.3 tag of `bytes` in all holding one picture frame (cover art).
std::string id3v2_tag(std::size_t bytes) {
  const auto body = static_cast<std::uint32_t>(bytes - 10);
  std::string frame = std::string("\0image/jpeg\0\3\0\xFF\xD8", 16);
  while (frame.size() < body - 10) frame.push_back(static_cast<char>(frame.size() * 7));
  const auto fsize = static_cast<std::uint32_t>(frame.size());
  std::string head = "APIC";
  for (int i = 3; i >= 0; --i) head.push_back(static_cast<char>((fsize >> (8 * i)) & 0xFF));
  return std::string("ID3\3\0\0", 6) + syncsafe(body) + head + std::string(2, '\0') + frame;
}

// An APEv2 tag (header, one 200 KB item, footer) as taggers append it.
std::string apev2_tag() {
  const auto u32 = tw::test::le32;
  const std::string item = u32(200 * 1024) + u32(2) + std::string("Cover Art (Front)\0", 18) + std::string(200 * 1024, 'x');
  auto edge = [&](std::uint32_t flags) {
    return "APETAGEX" + u32(2000) + u32(static_cast<std::uint32_t>(item.size()) + 32) + u32(1) + u32(flags) +
           std::string(8, '\0');
  };
  return edge(0xA0000000u) + item + edge(0x80000000u);
}

struct Kind {
  const char* name;
  const char* made_as;  // sox's output file name: its extension picks the format
  std::vector<std::string> sox_options;
  int rate;
  double secs;
  // Turns sox's file into the file under test; the reference stays sox's decode of the
  // file the mending left as the audio (the whole file for a crash-left header).
  std::function<std::string(const std::string&)> mend;
  bool reference_is_made_file;
};

TEST(AudioFileLength, IsTheDecodedLengthAndTheConversionReachesTheEnd) {
  auto same = [](const std::string& s) { return s; };
  const std::vector<Kind> kinds = {
      {"VBR MP3 with its Xing frame", "a.mp3", {"-C", "-4.2"}, 44100, 40, same, false},
      {"VBR MP3 without a Xing frame", "a.mp3", {"-C", "-4.2"}, 44100, 40,
       [](const std::string& s) { return s.substr(mp3_frame_bytes(s, 0)); }, false},
      {"VBR MP3 cut at half its bytes", "a.mp3", {"-C", "-4.2"}, 44100, 40,
       [](const std::string& s) { return s.substr(0, s.size() / 2); }, false},
      {"CBR MP3 behind a 250 KB ID3v2 tag", "a.mp3", {}, 44100, 30,
       [](const std::string& s) { return id3v2_tag(250 * 1024) + s; }, false},
      {"CBR MP3 behind a 40 KB ID3v2 tag", "a.mp3", {}, 44100, 4.2,
       [](const std::string& s) { return id3v2_tag(40 * 1024) + s; }, false},
      {"CBR MP3 with an APEv2 tag at its end", "a.mp3", {}, 44100, 10,
       [](const std::string& s) { return s + apev2_tag(); }, true},
      {"FLAC with its sample count", "a.flac", {}, 44100, 12, same, false},
      {"FLAC with a sample count of 0", "a.flac", {}, 44100, 12,
       [](const std::string& s) {
         std::string f = s;  // the count: the low 4 bits of byte 21 and bytes 22-25
         f[21] = static_cast<char>(f[21] & 0xF0);
         for (int i = 22; i < 26; ++i) f[static_cast<std::size_t>(i)] = '\0';
         return f;
       },
       true},
      {"Ogg Vorbis", "a.ogg", {}, 44100, 7, same, false},
      {"24-bit PCM WAV left by a crash", "a.wav", {"-b", "24"}, 48000, 3.3, crash_left, true},
      {"float WAV left by a crash", "a.wav", {"-e", "float"}, 22050, 3.3, crash_left, true},
      {"u-law WAV", "a.wav", {"-e", "u-law"}, 8000, 2.1, same, false},
      {"u-law WAV left by a crash", "a.wav", {"-e", "u-law"}, 8000, 2.1, crash_left, true},
      {"a-law WAV left by a crash", "a.wav", {"-e", "a-law"}, 8000, 2.1, crash_left, true},
      {"IMA ADPCM WAV left by a crash", "a.wav", {"-e", "ima-adpcm"}, 8000, 2.1, crash_left, true},
      {"MS ADPCM WAV left by a crash", "a.wav", {"-e", "ms-adpcm"}, 8000, 2.1, crash_left, true},
      {"GSM WAV left by a crash", "a.wav", {"-e", "gsm-full-rate"}, 8000, 2.1, crash_left, true},
  };
  tw::test::TempDir dir;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const fs::path made = dir / k.made_as;
    std::vector<std::string> args = {"-V1", "-n", "-r", std::to_string(k.rate), "-c", "1"};
    args.insert(args.end(), k.sox_options.begin(), k.sox_options.end());
    args.insert(args.end(), {made.string(), "synth", std::to_string(k.secs), "sine", "300-3000", "vol", "0.5"});
    ASSERT_EQ(sox(args), 0);
    const fs::path file = dir / (std::string("under_test") + made.extension().string());
    write_file(file, k.mend(read_file(made)));
    // sox's decode of what the file holds (of the whole file where the header lies about it).
    const double expected = sox_secs(k.reference_is_made_file ? made : file, k.rate);
    ASSERT_GT(expected, 1.0);

    const auto stored = audio_file_duration_secs(file);
    ASSERT_TRUE(stored.has_value());
    // A codec block or two apart at most: sox and the decoders trim an MP3's encoder delay
    // and a GSM block's padding differently.
    EXPECT_NEAR(*stored, expected, 0.06);

    const fs::path engine = dir / "engine.wav";
    ASSERT_TRUE(convert_to_recording_format(file, engine).has_value());
    auto converted = tw::test::read_wav(engine);
    ASSERT_TRUE(converted.has_value());
    const double converted_secs = static_cast<double>(converted->samples.size()) / 16000.0;
    EXPECT_NEAR(converted_secs, expected, 0.06);
    // The stored length never runs past the audio the engines are given.
    EXPECT_LE(*stored, converted_secs + 0.001);
    fs::remove(made);
    fs::remove(file);
  }
}

// Every kind of file that plays elsewhere: the length is the one ffmpeg decodes (never a
// header's guess or a cut file's "no count"), and the engines' 16 kHz copy holds all of it.
TEST(AudioFileLength, every_file_ffmpeg_decodes_keeps_its_decoded_length_and_converts_whole) {
  tw::test::TempDir dir;
  int i = 0;
  for (const auto& k : tw::test::foreign::kinds()) {
    SCOPED_TRACE(k.name);
    const fs::path folder = dir / std::to_string(i++);
    fs::create_directories(folder);
    const fs::path file = k.make(folder);
    const double expected = tw::test::foreign::ffmpeg_secs(file);
    ASSERT_GT(expected, 1.0);
    const auto format = audio_file_format(file);
    ASSERT_TRUE(format.has_value()) << format.error();
    const auto stored = audio_file_duration_secs(file);
    ASSERT_TRUE(stored.has_value());
    std::printf("length | %s | stored %.3f s | ffmpeg %.3f s\n", k.name.c_str(), *stored, expected);
    EXPECT_NEAR(*stored, expected, 0.05);

    const fs::path engine = folder / "engine.wav";
    ASSERT_TRUE(convert_to_recording_format(file, engine).has_value());
    // The conversion writes what the format said it would, to the byte.
    EXPECT_EQ(fs::file_size(engine), engine_form_bytes(*format));
    auto converted = tw::test::read_wav(engine);
    ASSERT_TRUE(converted.has_value());
    EXPECT_NEAR(static_cast<double>(converted->samples.size()) / 16000.0, expected, 0.05);
  }
}

// What FFmpeg cannot decode answers why, as a clause a sentence can hold.
TEST(AudioFileLength, a_file_that_does_not_decode_says_why) {
  tw::test::TempDir dir;
  const std::string m4a = read_file(tw::test::foreign::tone(dir / "whole.m4a", 44100, 3, "aac"));
  struct Case {
    const char* name;
    std::string bytes;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"text", "Minutes of the meeting\n", "its container is not one of WAV, MP3, Ogg, FLAC, M4A or WebM that can be read"},
      {"an M4A header and zeros", std::string("\0\0\0\x20" "ftypM4A \0\0\0\0", 16) + std::string(64, '\0'),
       "its container is not one of WAV, MP3, Ogg, FLAC, M4A or WebM that can be read"},
      // Cut before its index (written last): nothing says where the audio lies.
      {"an M4A cut before its index", m4a.substr(0, m4a.size() / 2),
       "its container is not one of WAV, MP3, Ogg, FLAC, M4A or WebM that can be read"},
      {"Ogg pages of nothing", std::string("OggS\0\x02", 6) + std::string(64, '\0'),
       "its container is not one of WAV, MP3, Ogg, FLAC, M4A or WebM that can be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = write_file(dir / "file", c.bytes);
    const auto format = audio_file_format(file);
    ASSERT_FALSE(format.has_value());
    EXPECT_TRUE(format.error().starts_with(c.cause)) << format.error();
    EXPECT_FALSE(audio_file_duration_secs(file).has_value());
    EXPECT_FALSE(convert_to_recording_format(file, dir / "out.wav").has_value());
  }
}

}  // namespace
}  // namespace tw::audio
