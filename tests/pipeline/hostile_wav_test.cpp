// Every WAV reader of the program against one table of hostile and damaged headers: each
// answers with a clear error or with exactly the samples the file holds, and none reads or
// allocates by a size the header claims.
#include "audio/audio_file.hpp"
#include "wav/wav.hpp"
#include "support/wav_file.hpp"
#include "pipeline/attribution.hpp"
#include "support/hostile_wav.hpp"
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
  }
  // A header that claims 4 GiB costs no more memory than the file does.
  EXPECT_LT(peak_rss_kib() - peak_before, 64 * 1024);
}

TEST(HostileWav, a_claimed_fmt_size_past_the_file_is_named_in_the_error) {
  TempDir dir;
  const auto path = write_file(dir / "fmt.wav", riff(36, riff_chunk("fmt ", 0xFFFFFFFF, pcm_fmt_body()) + riff_chunk("data", 0, "")));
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
