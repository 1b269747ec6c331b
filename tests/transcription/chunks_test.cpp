// Chunk plans at their boundaries, chunk files, and merging chunk transcripts.
#include "transcription/chunks.hpp"

#include <gtest/gtest.h>

#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_bytes.hpp"

namespace tw::transcription {
namespace {

namespace fs = std::filesystem;
using Range = std::pair<uint64_t, uint64_t>;

std::vector<Range> ranges(const std::vector<AudioChunk>& chunks) {
  std::vector<Range> out;
  for (const auto& c : chunks) out.emplace_back(c.start_sample, c.end_sample);
  return out;
}

TEST(TranscriptionChunks, PlanBoundaries) {
  struct Case {
    uint64_t samples;
    std::vector<Range> expected;
  };
  std::vector<Case> cases{
      {5'760'000, {{0, 4'800'000}, {4'320'000, 5'760'000}}},
      {9'100'000, {{0, 4'800'000}, {4'320'000, 9'100'000}}},
      {9'120'000, {{0, 4'800'000}, {4'320'000, 9'120'000}}},
      {9'600'000, {{0, 4'800'000}, {4'320'000, 9'120'000}, {8'640'000, 9'600'000}}},
      {10'000'000, {{0, 4'800'000}, {4'320'000, 9'120'000}, {8'640'000, 10'000'000}}},
  };
  for (const auto& c : cases) {
    auto plan = chunk_plan_for(c.samples);
    EXPECT_EQ(ranges(plan), c.expected) << c.samples;
    for (size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i].index, i);
      EXPECT_EQ(plan[i].total, plan.size());
      EXPECT_DOUBLE_EQ(plan[i].start_secs, 270.0 * static_cast<double>(i));
      EXPECT_DOUBLE_EQ(plan[i].duration_secs,
                       static_cast<double>(plan[i].end_sample - plan[i].start_sample) / 16000.0);
    }
  }
}

TEST(TranscriptionChunks, PlanReadsTheHeaderAndChecksFormat) {
  tw::test::TempDir dir;
  // A header declaring 5,760,000 samples over a body of holes: planning reads no samples.
  auto big = tw::test::write_file(dir / "big.wav",
                                  tw::test::wav_bytes({}, std::string(10, '\0'), {.data = 11'520'000}));
  std::filesystem::resize_file(big, 44 + 11'520'000);
  auto plan = plan_audio_chunks(big);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(plan->has_value());
  EXPECT_EQ((*plan)->size(), 2u);

  auto under = tw::test::write_file(dir / "under.wav",
                                    tw::test::wav_bytes({}, std::string(10, '\0'), {.data = 11'519'998}));
  std::filesystem::resize_file(under, 44 + 11'519'998);
  ASSERT_TRUE(plan_audio_chunks(under).has_value());
  EXPECT_FALSE(plan_audio_chunks(under)->has_value());
  auto empty = tw::test::write_wav16(dir / "empty.wav", {});
  EXPECT_FALSE(plan_audio_chunks(empty)->has_value());

  struct Case {
    std::string name, bytes, message;
  };
  for (const auto& c : std::vector<Case>{
           {"cd.wav", tw::test::wav_bytes({44100, 1, 16, 1}, ""),
            "Transcription failed: Expected 16kHz sample rate, got 44100Hz"},
           {"st.wav", tw::test::wav_bytes({16000, 2, 16, 1}, ""),
            "Transcription failed: Expected mono audio, got 2 channels"},
           {"junk.wav", "RIFF", "Transcription failed: Failed to open WAV: no RIFF tag found"}}) {
    auto r = plan_audio_chunks(tw::test::write_file(dir / c.name, c.bytes));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto missing = plan_audio_chunks(dir / "gone.wav");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Audio file not found: " + (dir / "gone.wav").string());
}

TEST(TranscriptionChunks, WriteChunkSeeksToItsSamplesAndConverts) {
  tw::test::TempDir dir;
  auto src = tw::test::write_ramp_wav(dir / "rec.wav", 50'000);
  AudioChunk chunk{30'000, 60'000, 30'000 / 16000.0, 30'000 / 16000.0, 2, 3};
  uint64_t bytes = 0;
  auto out = write_chunk_wav_counted(src, chunk, dir.path(), &bytes);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, dir / "chunk_2.wav");
  auto samples = tw::test::read_wav16(*out);
  ASSERT_EQ(samples.size(), 20'000u);  // the chunk reaches past the end of the file
  for (size_t i = 0; i < samples.size(); i += 997) {
    long long v = static_cast<long long>((30'000 + i) % 20000) - 10000;
    ASSERT_EQ(samples[i], static_cast<int16_t>(v * 32767 / 32768)) << i;
  }
  // Only the header and the chunk's own bytes were read, not the 60,000 bytes before it.
  EXPECT_LT(bytes, 40'000u + 8'192u);
  EXPECT_GE(bytes, 40'000u);

  // A chunk longer than the copy's block comes out whole and in order.
  auto longer = tw::test::write_ramp_wav(dir / "long.wav", 400'000);
  AudioChunk most{10'000, 310'000, 10'000 / 16000.0, 300'000 / 16000.0, 4, 5};
  auto written = write_chunk_wav(longer, most, dir.path());
  ASSERT_TRUE(written.has_value()) << written.error().message();
  auto long_samples = tw::test::read_wav16(*written);
  ASSERT_EQ(long_samples.size(), 300'000u);
  for (size_t i = 0; i < long_samples.size(); i += 997) {
    long long v = static_cast<long long>((10'000 + i) % 20000) - 10000;
    ASSERT_EQ(long_samples[i], static_cast<int16_t>(v * 32767 / 32768)) << i;
  }

  auto bad = write_chunk_wav(dir / "none.wav", chunk, dir.path());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("Transcription failed: Failed to open WAV: "));
  auto no_folder = write_chunk_wav(src, chunk, dir / "missing-folder");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_TRUE(no_folder.error().message().starts_with(
      "Transcription failed: Failed to create chunk WAV: "));

  // A chunk its folder has no room for is refused before its file is begun.
  const auto small = dir / "small" / ".tmp123456";
  tw::test::SmallDisk disk(small, 256 * 1024);
  if (!disk.mounted()) return;
  auto refused = write_chunk_wav(longer, most, small);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Transcription failed: Not enough free space for the chunk files: they need 0.6 MB, the temporary folder " +
                (dir / "small").string() + " has 0.3 MB free");
  EXPECT_TRUE(fs::is_empty(small));
}

records::TranscriptSegment seg(double start, double end, std::string text) {
  return {start, end, std::move(text), "speaker_0", std::nullopt};
}

TranscriptionResult result_of(std::vector<records::TranscriptSegment> segs, std::string lang = "en",
                              bool timed = true) {
  TranscriptionResult r;
  r.language = std::move(lang);
  for (const auto& s : segs) {
    r.text += s.text;
    if (timed) {
      r.timed_segments.push_back(
          {{{"tok", s.start_secs, s.start_secs + 0.1}}, s.start_secs, s.end_secs});
    }
  }
  r.segments = std::move(segs);
  return r;
}

TEST(TranscriptionChunks, MergeOfNoneAndOne) {
  auto none = merge_chunk_results({});
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.language, "en");
  EXPECT_TRUE(none.segments.empty());

  auto one = result_of({seg(1.0, 2.0, " Hi"), seg(0.5, 0.7, " again")}, "de");
  one.text = "own text";
  auto merged = merge_chunk_results({{270.0, one}});
  EXPECT_EQ(merged.text, "own text");
  EXPECT_EQ(merged.language, "de");
  ASSERT_EQ(merged.segments.size(), 2u);  // nothing dropped, even out of order
  EXPECT_DOUBLE_EQ(merged.segments[0].start_secs, 271.0);
  EXPECT_DOUBLE_EQ(merged.segments[0].end_secs, 272.0);
  EXPECT_DOUBLE_EQ(merged.timed_segments[0].start_secs, 271.0);
  EXPECT_DOUBLE_EQ(merged.timed_segments[0].tokens[0].start_secs, 271.0);
  EXPECT_DOUBLE_EQ(merged.timed_segments[0].tokens[0].end_secs, 271.1);
}

TEST(TranscriptionChunks, MergeDropsOverlapAndDuplicates) {
  auto chunk0 = result_of({seg(10.0, 20.0, " First"), seg(295.0, 299.0, " Tail words")}, "fr");
  auto chunk1 = result_of({seg(24.0, 29.5, " Overlapped"),      // 294.0 < 298.5: dropped
                           seg(28.6, 31.0, " tail WORDS "),     // same text, 298.6 ≤ 299.01
                           seg(32.0, 35.0, " Next")},
                          "en", false);
  auto merged = merge_chunk_results({{0.0, chunk0}, {270.0, chunk1}});
  ASSERT_EQ(merged.segments.size(), 3u);
  EXPECT_EQ(merged.language, "fr");
  EXPECT_EQ(merged.segments[2].text, " Next");
  EXPECT_DOUBLE_EQ(merged.segments[2].start_secs, 302.0);
  EXPECT_DOUBLE_EQ(merged.segments[2].end_secs, 305.0);
  // A chunk without timed segments gets empty ones with the segment's times.
  EXPECT_TRUE(merged.timed_segments[2].tokens.empty());
  EXPECT_DOUBLE_EQ(merged.timed_segments[2].start_secs, 302.0);
  ASSERT_EQ(merged.timed_segments.size(), 3u);
  // Texts with their own leading space are joined with two spaces.
  EXPECT_EQ(merged.text, "First  Tail words  Next");

  // A different text at the same place is kept; so is a text differing in non-ASCII case.
  auto other = result_of({seg(28.6, 31.0, " Other")}, "en");
  EXPECT_EQ(merge_chunk_results({{0.0, chunk0}, {270.0, other}}).segments.size(), 3u);
  auto a = result_of({seg(0.0, 1.0, "Ärger")});
  auto b = result_of({seg(0.5, 1.5, "ärger")});
  EXPECT_EQ(merge_chunk_results({{0.0, a}, {0.0, b}}).segments.size(), 2u);
  auto c = result_of({seg(0.5, 1.5, "  ÄRGER\t")});
  EXPECT_EQ(merge_chunk_results({{0.0, a}, {0.0, c}}).segments.size(), 1u);
}

}  // namespace
}  // namespace tw::transcription
