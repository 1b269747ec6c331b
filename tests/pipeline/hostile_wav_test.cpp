// Every WAV reader of the program against one table of hostile and damaged headers: each
// answers with a clear error or with exactly the samples the file holds, and none reads or
// allocates by a size the header claims.
#include "audio/audio_file.hpp"
#include "audio/diarization.hpp"
#include "wav/wav.hpp"
#include "support/wav_file.hpp"
#include "pipeline/attribution.hpp"
#include "support/temp_dir.hpp"
#include "transcription/chunks.hpp"
#include "transcription/speech_audio.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace tw::test {
namespace hostile_wav {
namespace {

namespace fs = std::filesystem;

std::string le(uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
std::string chunk(std::string_view tag, uint32_t declared, const std::string& body) {
  return std::string(tag) + le(declared, 4) + body;
}
// A 16 kHz mono 16-bit `fmt ` body, with `extra` bytes after the 16 (cbSize and the rest).
std::string fmt_body(std::string extra = "") {
  return le(1, 2) + le(1, 2) + le(16000, 4) + le(32000, 4) + le(2, 2) + le(16, 2) + extra;
}
std::string fmt16() { return chunk("fmt ", 16, fmt_body()); }
std::string extensible_fmt(uint32_t channel_mask = 4) {
  // wFormatTag 0xFFFE, cbSize 22, valid bits, channel mask, then the PCM sub-format GUID.
  std::string body = le(0xFFFE, 2) + le(1, 2) + le(16000, 4) + le(32000, 4) + le(2, 2) + le(16, 2) + le(22, 2) +
                     le(16, 2) + le(channel_mask, 4) + le(1, 2) + std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  return chunk("fmt ", 40, body);
}
std::vector<int16_t> held_samples(std::size_t n) {
  std::vector<int16_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<int16_t>(static_cast<int>(i) * 97 - 4000));
  return out;
}
std::string sample_bytes(std::size_t n) {
  std::string out;
  for (int16_t s : held_samples(n)) out += le(static_cast<uint16_t>(s), 2);
  return out;
}
std::string riff(uint32_t declared, const std::string& chunks) { return "RIFF" + le(declared, 4) + "WAVE" + chunks; }
std::string riff(const std::string& chunks) { return riff(static_cast<uint32_t>(4 + chunks.size()), chunks); }

struct Case {
  const char* name;
  std::string bytes;
  std::optional<std::size_t> held;  // the samples the file holds, or none: every reader must refuse it
};

std::vector<Case> hostile_cases() {
  const std::string s100 = sample_bytes(100);
  return {
      {"canonical", riff(fmt16() + chunk("data", 200, s100)), 100},
      {"RIFF size 0xFFFFFFFF", riff(0xFFFFFFFF, fmt16() + chunk("data", 200, s100)), 100},
      {"both sizes 0 (a writer that died)", riff(0, fmt16() + chunk("data", 0, s100)), 100},
      {"data size 0xFFFFFFFF", riff(0xFFFFFFFF, fmt16() + chunk("data", 0xFFFFFFFF, s100)), 100},
      {"data size past the end", riff(fmt16() + chunk("data", 1000000, s100)), 100},
      {"odd data size", riff(fmt16() + chunk("data", 199, s100.substr(0, 199))), 99},
      {"fmt of 4 GiB in a 44-byte file", riff(36, chunk("fmt ", 0xFFFFFFF0, fmt_body()) + chunk("data", 0, "")),
       std::nullopt},
      {"fmt of 4 GiB before samples", riff(chunk("fmt ", 0xFFFFFFF0, fmt_body()) + chunk("data", 200, s100)),
       std::nullopt},
      {"fmt of 0xFFFFFFFF", riff(36, chunk("fmt ", 0xFFFFFFFF, fmt_body()) + chunk("data", 0, "")), std::nullopt},
      {"fmt of 0 bytes", riff(chunk("fmt ", 0, "") + fmt_body() + chunk("data", 200, s100)), std::nullopt},
      {"fmt of 15 bytes", riff(chunk("fmt ", 15, fmt_body().substr(0, 15)) + std::string(1, '\0') + chunk("data", 200, s100)),
       std::nullopt},
      {"fmt cut short by the file's end", riff(36, chunk("fmt ", 16, fmt_body().substr(0, 10))), std::nullopt},
      {"fmt of 18 bytes", riff(chunk("fmt ", 18, fmt_body(le(0, 2))) + chunk("data", 200, s100)), 100},
      {"fmt of 17 bytes and its pad byte",
       riff(chunk("fmt ", 17, fmt_body(std::string(1, '\0'))) + std::string(1, '\0') + chunk("data", 200, s100)), 100},
      {"extensible fmt of 40 bytes", riff(extensible_fmt() + chunk("data", 200, s100)), 100},
      // Its bytes 40-43 (the channel mask, here 0) are not a data size.
      {"extensible fmt with both sizes 0", riff(0, extensible_fmt(0) + chunk("data", 0, s100)), 100},
      {"extensible fmt cut short", riff(extensible_fmt().substr(0, 30)), std::nullopt},
      {"odd-sized chunk before data", riff(fmt16() + chunk("LIST", 3, "abc") + std::string(1, '\0') + chunk("data", 200, s100)), 100},
      {"empty chunk before data", riff(fmt16() + chunk("junk", 0, "") + chunk("data", 200, s100)), 100},
      {"chunk of 0xFFFFFFFF before fmt", riff(chunk("LIST", 0xFFFFFFFF, "") + fmt16() + chunk("data", 200, s100)),
       std::nullopt},
      {"chunk of 0xFFFFFFFF before data", riff(fmt16() + chunk("LIST", 0xFFFFFFFF, "") + chunk("data", 200, s100)),
       std::nullopt},
      {"chunk past the end before data", riff(fmt16() + chunk("LIST", 100000, "abcd")), std::nullopt},
      {"data header cut short", riff(fmt16() + "data\x10"), std::nullopt},
      {"data before fmt", riff(chunk("data", 200, s100) + fmt16()), std::nullopt},
      {"RIFF header alone", "RIFF" + le(4, 4) + "WAVE", std::nullopt},
      {"empty file", "", std::nullopt},
  };
}

std::vector<int16_t> to_i16(const std::vector<float>& in) {
  std::vector<int16_t> out;
  for (float f : in) out.push_back(static_cast<int16_t>(std::lround(f * 32768.0f)));
  return out;
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(HostileWav, every_reader_answers_a_hostile_header_with_an_error_or_the_samples_held) {
  TempDir dir;
  const long peak_before = peak_rss_kib();
  for (const auto& c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    const fs::path path = write_file(dir / "case.wav", c.bytes);
    const std::vector<int16_t> expected = c.held ? held_samples(*c.held) : std::vector<int16_t>{};

    auto samples = transcription::read_wav_mono_16k(path);
    auto i16 = tw::wav::read_i16_samples(path);
    auto plan = transcription::plan_audio_chunks(path);
    auto layout = wav::read_layout(path);
    auto recording = tw::test::read_wav(path);
    const auto secs = audio::audio_file_duration_secs(path);
    if (c.held) {
      ASSERT_TRUE(samples.has_value()) << samples.error().message();
      EXPECT_EQ(to_i16(*samples), expected);
      ASSERT_TRUE(i16.has_value()) << i16.error();
      EXPECT_EQ(*i16, expected);
      ASSERT_TRUE(plan.has_value()) << plan.error().message();
      EXPECT_FALSE(plan->has_value());  // far under the chunked length
      ASSERT_TRUE(layout.has_value()) << layout.error();
      EXPECT_EQ(layout->data_bytes / 2, *c.held);
      // The readers of recordings and of imports may refuse a layout they do not take,
      // but never give other samples or another length.
      if (recording) {
        EXPECT_EQ(recording->samples, expected);
      }
      if (secs) {
        EXPECT_DOUBLE_EQ(*secs, static_cast<double>(*c.held) / 16000.0);
      }
    } else {
      EXPECT_FALSE(samples.has_value());
      EXPECT_FALSE(i16.has_value());
      EXPECT_FALSE(plan.has_value());
      EXPECT_FALSE(layout.has_value());
      EXPECT_FALSE(recording.has_value());
      EXPECT_FALSE(secs.has_value());
      for (const std::string& text : {samples ? std::string() : samples.error().message(),
                                      i16 ? std::string() : i16.error(), layout ? std::string() : layout.error()})
        EXPECT_FALSE(text.empty());
    }

    // The diarisation step's repair in place mends only the canonical layout's two size
    // fields: whatever it did, every reader still finds what the file held.
    ASSERT_TRUE(audio::repair_wav_header(path).has_value() || !c.held);
    auto after = tw::wav::read_i16_samples(path);
    EXPECT_EQ(after.has_value(), c.held.has_value());
    if (after && c.held) {
      EXPECT_EQ(*after, expected);
    }
    const std::string repaired = read_file(path);
    if (c.bytes.size() >= 44 && (c.bytes.compare(12, 4, "fmt ") != 0 || c.bytes.compare(36, 4, "data") != 0)) {
      EXPECT_EQ(repaired, c.bytes) << "a layout other than the canonical one is left byte for byte";
    }
  }
  // A header that claims 4 GiB costs no more memory than the file does.
  EXPECT_LT(peak_rss_kib() - peak_before, 64 * 1024);
}

TEST(HostileWav, a_claimed_fmt_size_past_the_file_is_named_in_the_error) {
  TempDir dir;
  const auto path = write_file(dir / "fmt.wav", riff(36, chunk("fmt ", 0xFFFFFFFF, fmt_body()) + chunk("data", 0, "")));
  auto reader = tw::wav::Reader::open(path);
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error(), "fmt chunk runs past the end of the file");
  EXPECT_EQ(wav::read_layout(path).error(), "fmt chunk runs past the end of the file");
  EXPECT_EQ(tw::test::read_wav(path).error(), "fmt chunk runs past the end of the file");
}

TEST(HostileWav, a_path_that_is_not_a_regular_file_is_refused_without_waiting) {
  TempDir dir;
  // A FIFO nobody writes would hold a reader that opened it for good; a device never ends.
  const fs::path fifo = dir / "pipe.wav";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& path : {fifo, fs::path("/dev/zero")}) {
    SCOPED_TRACE(path.string());
    auto reader = tw::wav::Reader::open(path);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error(), "not a regular file");
    EXPECT_EQ(wav::read_layout(path).error(), "not a regular file");
    EXPECT_FALSE(tw::wav::read_i16_samples(path).has_value());
    EXPECT_FALSE(transcription::read_wav_mono_16k(path).has_value());
    EXPECT_FALSE(tw::test::read_wav(path).has_value());
    EXPECT_FALSE(audio::audio_file_duration_secs(path).has_value());
  }
}

}  // namespace
}  // namespace hostile_wav
}  // namespace tw::test
