// The chunk plan with the real recogniser (whisper-cli as scripts/setup builds it, the
// generated model): a recording over six minutes is cut into chunks, two run at once, and
// their transcripts merge on the recording's time line; a recording whose header a crash
// left unwritten is heard whole.
#include "pipeline/steps.hpp"
#include "pipeline/flow_fixture.hpp"
#include "support/foreign_audio.hpp"
#include "support/whisper_cli.hpp"
#include "transcription/whisper_cli.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tw::test {
namespace {

TEST(PipelineRealWhisper, pipeline_real_recogniser_runs_the_chunk_plan_two_at_once) {
  TW_REQUIRE_WHISPER_CLI();
  FlowFixture f;
  f.install_program(whisper::program(), "whisper-cli");
  whisper::write_model(f.models() / "ggml-small.bin");
  const fs::path scratch = f.tmp().path() / "tmp";
  fs::create_directories(scratch);
  f.env().set("TMPDIR", scratch.string());
  // 400 s: chunk 1 covers 0-300 s, chunk 2 270-400 s.
  const auto audio = f.audio("long.wav");
  tools::speak(audio, "Let us go through the budget for the next quarter, one item at a time.", {.total_secs = 400.0});

  records::AppSettings settings;
  settings.parallel_chunks = 2;
  transcription::WhisperEngine engine(f.models(), f.bin());
  const int64_t id = f.add_meeting(audio);
  auto cb = f.recorder();
  auto r = pipeline::local_whisper_step(engine, f.db(), audio, settings, std::string("en"), id, false,
                                        core::PipelineProgress(&cb, id), 5);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->result.has_value()) << r->failure.value_or("");
  EXPECT_EQ(f.progress_lines(),
            (std::vector<std::string>{"transcribing|2|10|Transcribing chunks 1-2 of 2 locally (2× parallel)..."}));

  // The model writes two segments at 0.0-0.4 s and 0.5-1.0 s of every 30-second window of
  // each chunk; merged, they lie in order inside the recording, the overlap's twice-heard
  // windows kept once, and the last one is the second chunk's window at 120 s, on the
  // recording's time line 390.5-391.0 s.
  const auto& segments = r->result->segments;
  ASSERT_FALSE(segments.empty());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_GE(segments[i].start_secs, 0.0) << i;
    EXPECT_LT(segments[i].start_secs, segments[i].end_secs) << i;
    EXPECT_LE(segments[i].end_secs, 400.0) << i;
    if (i > 0) EXPECT_GE(segments[i].start_secs, segments[i - 1].end_secs) << i;
  }
  EXPECT_DOUBLE_EQ(segments.front().start_secs, 0.0);
  EXPECT_DOUBLE_EQ(segments.back().start_secs, 390.5);
  EXPECT_DOUBLE_EQ(segments.back().end_secs, 391.0);
  EXPECT_TRUE(fs::is_empty(scratch));
}

}  // namespace
}  // namespace tw::test

namespace tw::test {
namespace {

// `audio` with both size fields 0, as a recorder that died before writing its header leaves it.
void zero_the_sizes(const fs::path& audio) {
  std::fstream io(audio, std::ios::in | std::ios::out | std::ios::binary);
  io.seekp(4);
  io.write("\0\0\0\0", 4);
  io.seekp(40);
  io.write("\0\0\0\0", 4);
}

TEST(PipelineRealWhisper, pipeline_real_recogniser_hears_a_recording_whose_header_a_crash_left_unwritten) {
  TW_REQUIRE_WHISPER_CLI();
  FlowFixture f;
  f.install_program(whisper::program(), "whisper-cli");
  whisper::write_model(f.models() / "ggml-small.bin");
  const auto audio = f.audio("crashed.wav");
  tools::speak(audio, "The budget for the next quarter, one item at a time.", {.total_secs = 20.0});
  zero_the_sizes(audio);
  transcription::WhisperEngine engine(f.models(), f.bin());

  // Handed the file itself, the recogniser reads no samples and still exits 0: that is a
  // failure of its own, never an empty transcript.
  transcription::WhisperRequest request;
  request.audio_path = audio;
  request.model = records::WhisperModel::Small;
  request.language = "en";
  auto direct = transcription::run_whisper_cli(engine, request);
  ASSERT_FALSE(direct.has_value()) << direct->text;
  EXPECT_TRUE(direct.error().message().starts_with("Transcription failed: whisper-cli wrote no transcript (exit code 0)"))
      << direct.error().message();

  // The processing step hands it a canonical copy of every sample the file holds.
  records::AppSettings settings;
  const int64_t id = f.add_meeting(audio);
  auto cb = f.recorder();
  auto r = pipeline::local_whisper_step(engine, f.db(), audio, settings, std::string("en"), id, false,
                                        core::PipelineProgress(&cb, id), 5);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->result.has_value()) << r->failure.value_or("");
  ASSERT_FALSE(r->result->segments.empty()) << r->result->text;
  EXPECT_LE(r->result->segments.back().end_secs, 20.0);
  EXPECT_EQ(read_file(audio).substr(40, 4), std::string(4, '\0'));  // the user's file is left as it was
}

}  // namespace
}  // namespace tw::test

namespace tw::test {
namespace {

// Speech in an M4A (AAC) and a WebM (Opus), as phones and browsers record it: the real
// recogniser, which reads neither, is handed the 16 kHz WAV of the whole file and hears it.
TEST(PipelineRealWhisper, pipeline_real_recogniser_hears_m4a_and_webm_imports) {
  TW_REQUIRE_WHISPER_CLI();
  FlowFixture f;
  f.install_program(whisper::program(), "whisper-cli");
  whisper::write_model(f.models() / "ggml-small.bin");
  const fs::path speech = f.tmp().path() / "made" / "speech.wav";
  tools::speak(speech, "The budget for the next quarter, one item at a time.", {.total_secs = 40.0});
  transcription::WhisperEngine engine(f.models(), f.bin());
  records::AppSettings settings;
  const std::vector<std::pair<std::string, std::vector<std::string>>> kinds = {
      {"memo.m4a", {"-c:a", "aac", "-ar", "44100", "-ac", "2"}}, {"call.webm", {"-c:a", "libopus"}}};
  for (const auto& [name, codec] : kinds) {
    SCOPED_TRACE(name);
    const fs::path file = f.audio(name);
    std::vector<std::string> args = {"-i", speech.string()};
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(file.string());
    ASSERT_EQ(foreign::ffmpeg(args), 0);
    const int64_t id = f.add_meeting(file);
    auto cb = f.recorder();
    auto r = pipeline::local_whisper_step(engine, f.db(), file, settings, std::string("en"), id, false,
                                          core::PipelineProgress(&cb, id), 5);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->result.has_value()) << r->failure.value_or("");
    // The model's two segments in each 30-second window: both windows of the 40 s heard.
    ASSERT_EQ(r->result->segments.size(), 4u) << r->result->text;
    EXPECT_DOUBLE_EQ(r->result->segments.back().start_secs, 30.5);
    EXPECT_EQ(r->result->segments.front().text, " the meeting notes are ready");
  }
}

}  // namespace
}  // namespace tw::test
