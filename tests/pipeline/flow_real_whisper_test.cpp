// The chunk plan with the real recogniser (whisper-cli as scripts/setup builds it, the
// generated model): a recording over six minutes is cut into chunks, two run at once, and
// their transcripts merge on the recording's time line.
#include "pipeline/steps.hpp"
#include "pipeline/flow_fixture.hpp"
#include "support/whisper_cli.hpp"

#include <gtest/gtest.h>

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
  whisper::speak(audio, "Let us go through the budget for the next quarter, one item at a time.", 400.0);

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
            (std::vector<std::string>{"transcribing|1|5|Transcribing chunks 1-2 of 2 locally (2× parallel)..."}));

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
