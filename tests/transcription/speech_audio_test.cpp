// 16 kHz mono reading, speech-interval extraction and the time map.
#include "transcription/speech_audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/temp_dir.hpp"
#include "wav/wav.hpp"
#include "support/wav_bytes.hpp"

namespace tw::transcription {
namespace {

using tw::test::WavLayout;

TEST(TranscriptionWav, ReadsIntegerAndFloatSamplesWithTheirScale) {
  tw::test::TempDir dir;
  auto p16 = tw::test::write_wav16(dir / "a.wav", {16384, -32768, 32767});
  auto s16 = read_wav_mono_16k(p16);
  ASSERT_TRUE(s16.has_value());
  EXPECT_EQ(*s16, (std::vector<float>{0.5f, -1.0f, 32767.0f / 32768.0f}));

  // 8-bit WAV samples are unsigned bytes around 128, scaled by 2^7.
  auto p8 = tw::test::write_wav(dir / "b.wav", WavLayout{16000, 1, 8, 1}, std::string("\x80\xC0\x00", 3));
  auto s8 = read_wav_mono_16k(p8);
  ASSERT_TRUE(s8.has_value());
  EXPECT_EQ(*s8, (std::vector<float>{0.0f, 0.5f, -1.0f}));

  std::string fdata;
  float fv[2] = {0.25f, -2.0f};
  fdata.assign(reinterpret_cast<const char*>(fv), sizeof fv);
  auto pf = tw::test::write_wav(dir / "c.wav", WavLayout{16000, 1, 32, 3}, fdata);
  EXPECT_EQ(*read_wav_mono_16k(pf), (std::vector<float>{0.25f, -2.0f}));

  // The stored 16-bit values themselves, for a 16-bit file only.
  std::vector<int16_t> raw(4);
  auto r16 = tw::wav::Reader::open(p16);
  ASSERT_TRUE(r16.has_value());
  EXPECT_EQ(r16->read_i16(raw), 3u);
  EXPECT_EQ(raw, (std::vector<int16_t>{16384, -32768, 32767, 0}));
  EXPECT_FALSE(tw::wav::Reader::open(pf)->read_i16(raw).has_value());

  std::string d24("\x00\x00\x40\x00\x00\x80", 6);  // 0x400000 → 0.5, 0x800000 → -1
  auto p24 = tw::test::write_wav(dir / "d.wav", WavLayout{16000, 1, 24, 1}, d24);
  EXPECT_EQ(*read_wav_mono_16k(p24), (std::vector<float>{0.5f, -1.0f}));
}

TEST(TranscriptionWav, HeaderWithZeroSizesReadsTheWholeFile) {
  tw::test::TempDir dir;
  auto p = tw::test::write_wav16(dir / "crashed.wav", {1000, 2000, 3000, 4000});
  // A recording interrupted before its header was finished: both sizes still zero.
  std::string bytes = tw::test::read_file(p);
  const size_t data_at = bytes.find("data");
  ASSERT_NE(data_at, std::string::npos);
  for (size_t at : {size_t{4}, data_at + 4}) bytes.replace(at, 4, std::string(4, '\0'));
  tw::test::write_file(p, bytes);
  auto samples = read_wav_mono_16k(p);
  ASSERT_TRUE(samples.has_value());
  EXPECT_EQ(samples->size(), 4u);
  EXPECT_FLOAT_EQ(samples->back(), 4000.0f / 32768.0f);
}

// A recording cut short (the disk filled up) claims more samples than the file holds: the
// samples that are there are read, not the whole recording refused.
TEST(TranscriptionWav, DataChunkShorterThanItsHeaderReadsToTheFileEnd) {
  tw::test::TempDir dir;
  auto p = tw::test::write_file(dir / "short.wav", tw::test::wav_bytes({}, tw::test::i16_data({1000, -2000}), {.data = 400}));
  auto samples = read_wav_mono_16k(p);
  ASSERT_TRUE(samples.has_value()) << samples.error().message();
  EXPECT_EQ(*samples, (std::vector<float>{1000.0f / 32768.0f, -2000.0f / 32768.0f}));
  // A half sample at the end is left out.
  auto odd = tw::test::write_file(dir / "odd.wav", tw::test::wav_bytes({}, tw::test::i16_data({7, 8}) + "x", {.data = 16384}));
  auto odd_samples = read_wav_mono_16k(odd);
  ASSERT_TRUE(odd_samples.has_value());
  EXPECT_EQ(odd_samples->size(), 2u);
}

TEST(TranscriptionWav, FormatErrorsInOrder) {
  tw::test::TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  std::vector<Case> cases{
      {"rate.wav", tw::test::wav_bytes({44100, 2, 16, 1}, std::string(8, '\0')),
       "Transcription failed: Expected 16kHz sample rate, got 44100Hz"},
      {"stereo.wav", tw::test::wav_bytes({16000, 2, 16, 1}, std::string(8, '\0')),
       "Transcription failed: Expected mono audio, got 2 channels"},
      {"junk.wav", "not a wav file at all", "Transcription failed: Failed to open WAV: no RIFF tag found"},
  };
  for (const auto& c : cases) {
    auto p = tw::test::write_file(dir / c.name, c.bytes);
    auto r = read_wav_mono_16k(p);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto missing = read_wav_mono_16k(dir / "none.wav");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("Transcription failed: Failed to open WAV: "));
}

TEST(TranscriptionSpeech, ExtractionBuildsTouchingMapEntries) {
  std::vector<float> samples(30 * 16000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  auto r = extract_speech_audio(samples, {{10.0, 12.0}, {20.0, 25.0}, {26.0, 25.5}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->samples.size(), 7u * 16000u);
  EXPECT_EQ(r->samples.front(), 160000.0f);
  EXPECT_EQ(r->samples[2 * 16000], 320000.0f);
  EXPECT_EQ(r->map, (SpeechTimeMap{{0, 2, 10}, {2, 7, 20}}));

  // An interval running past the end is cut; one starting past the end is skipped.
  auto cut = extract_speech_audio(samples, {{29.0, 40.0}, {31.0, 32.0}});
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->samples.size(), 16000u);
  EXPECT_EQ(cut->map, (SpeechTimeMap{{0, 1, 29}}));

  auto none = extract_speech_audio(samples, {{31.0, 32.0}, {-5.0, -1.0}});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "Transcription failed: No audio data found in specified speech segments");
}

TEST(TranscriptionSpeech, TimeMapBoundaries) {
  SpeechTimeMap map{{0, 2, 10}, {2, 7, 20}};
  struct Case {
    double t, expected;
  };
  for (auto [t, expected] : {Case{0, 10}, Case{1, 11}, Case{2, 20}, Case{6, 24}, Case{7, 25},
                             Case{8, 8}, Case{-1, -1}}) {
    EXPECT_DOUBLE_EQ(map_to_source_time(map, t), expected) << t;
  }
  EXPECT_DOUBLE_EQ(map_to_source_time({}, 3.5), 3.5);
}

}  // namespace
}  // namespace tw::transcription
