// The full processing flow end to end with the engine doubles: the progress sequence to
// "completed", the failures that end a run, the per-meeting run guard, the transcript and
// recap replacement, auto-delete and the recogniser's own failure text.
#include "pipeline/flows.hpp"
#include "pipeline/meeting_text.hpp"
#include "pipeline/steps.hpp"
#include "pipeline/flow_fixture.hpp"
#include "recording_files/recording_files.hpp"
#include "storage/meetings.hpp"
#include "storage/transcripts.hpp"
#include "summary/local_llm.hpp"
#include "summary/long_meeting.hpp"
#include "common/quit.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tw::test {
namespace {

using pipeline::process_meeting_flow;

class PipelineFullFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    f.install_whisper();
    f.install_model();
  }
  // A finished earlier run: one transcript and one recap with an action item.
  void store_earlier_results(int64_t id) {
    storage::NewTranscript old{"en", "Earlier transcript text.", {}, "small"};
    ASSERT_TRUE(storage::insert_transcript(f.db(), id, old).has_value());
    records::GeneratedRecap recap;
    recap.summary = "Earlier summary.";
    recap.source = "rule-based";
    ASSERT_TRUE(storage::insert_recap(f.db(), id, recap, "en").has_value());
    ASSERT_TRUE(storage::update_meeting_status(f.db(), id, "completed", std::nullopt).has_value());
  }
  FlowFixture f;
};

TEST_F(PipelineFullFlow, pipeline_full_run_of_two_source_meeting_reports_each_step_and_completes) {
  const auto mixed = f.audio("meeting_1.wav");
  write_two_source_meeting(mixed, 40.0);
  const int64_t id = f.add_meeting(mixed);

  auto result = process_meeting_flow(f.state(), id, f.recorder());
  ASSERT_TRUE(result.has_value()) << result.error().message();

  const auto lines = f.progress_lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "transcribing|1|5|Transcribing audio...");
  EXPECT_EQ(lines[1], "transcribing|1|5|Transcribing audio with Whisper...");
  EXPECT_EQ(lines[2], "transcribing|1|5|Transcribing audio locally...");
  EXPECT_EQ(lines[3], "summarizing|3|5|Generating meeting recap...");
  EXPECT_EQ(lines[4], "generating-title|4|5|Generating meeting title...");
  EXPECT_TRUE(is_completion_line(lines[5])) << lines[5];
  for (const auto& p : f.progress()) EXPECT_EQ(p.meeting_id, id);

  EXPECT_EQ(result->status, "completed");
  EXPECT_EQ(result->error_msg, std::nullopt);
  ASSERT_TRUE(result->transcript.has_value());
  EXPECT_EQ(result->transcript->source, "smallen");
  // Two sources speaking in turns: the segments carry both sides.
  bool you = false, remote = false;
  for (const auto& s : result->transcript->segments) {
    you = you || s.speaker_label == "You";
    remote = remote || s.speaker_label == "Remote";
  }
  EXPECT_TRUE(you && remote);
  ASSERT_TRUE(result->recap.has_value());
  EXPECT_EQ(result->recap->source, "rule-based");
  EXPECT_EQ(result->quality_tier, "high");
  EXPECT_TRUE(result->processing_time_secs.has_value());
  EXPECT_NE(result->title, "Meeting 2024-05-02 10:00");
}

TEST_F(PipelineFullFlow, pipeline_run_failures_before_transcription) {
  LogCapture logs;
  // No meeting with the id.
  auto missing = process_meeting_flow(f.state(), 999, f.recorder());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Pipeline step failed: load_meeting — Meeting not found: 999");

  // A meeting without audio: nothing is reported or written.
  auto id = storage::create_meeting(f.db(), "Meeting 2024-05-02 11:00", "2024-05-02T11:00:00Z");
  ASSERT_TRUE(id.has_value());
  auto no_audio = process_meeting_flow(f.state(), *id, f.recorder());
  ASSERT_FALSE(no_audio.has_value());
  EXPECT_EQ(no_audio.error().message(),
            "Meeting not in expected state for processing: Meeting has no audio file — cannot process");
  EXPECT_TRUE(f.progress().empty());
  EXPECT_EQ(storage::get_meeting_detail(f.db(), *id)->status, "captured");
}

TEST_F(PipelineFullFlow, pipeline_second_run_of_same_meeting_is_refused_while_first_runs) {
  const auto mixed = f.audio("meeting_busy.wav");
  write_two_source_meeting(mixed, 20.0);
  const int64_t id = f.add_meeting(mixed);
  const int64_t other = f.add_meeting(mixed, "Meeting 2024-05-02 12:00");
  f.env().set("FAKE_WHISPER_MODE", "sleep");
  f.env().set("FAKE_WHISPER_SLEEP_MS", "800");

  std::optional<pipeline::FlowResult> first;
  std::thread runner([&] { first = process_meeting_flow(f.state(), id, {}); });
  // Wait until the first run has claimed the meeting.
  for (int i = 0; i < 200 && f.state().meetings_in_processing.lock()->count(id) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  auto second = process_meeting_flow(f.state(), id, f.recorder());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(pipeline::is_meeting_busy_error(second.error()));
  EXPECT_EQ(second.error().message(),
            fmt::format("Meeting not in expected state for processing: Meeting {} is already being processed. "
                        "Wait for the current run to finish.",
                        id));
  EXPECT_TRUE(f.progress().empty());
  // Another meeting is not held up by the claim.
  auto parallel = process_meeting_flow(f.state(), other, {});
  EXPECT_TRUE(parallel.has_value());
  runner.join();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->status, "completed");

  // The claim is released after success and after a failure alike.
  EXPECT_TRUE(f.state().meetings_in_processing.lock()->empty());
  f.env().set("FAKE_WHISPER_MODE", "ok");
  fs::remove(f.bin() / "whisper-cli");
  EXPECT_FALSE(process_meeting_flow(f.state(), id, {}).has_value());
  EXPECT_TRUE(f.state().meetings_in_processing.lock()->empty());
  f.install_whisper();
  EXPECT_TRUE(process_meeting_flow(f.state(), id, {}).has_value());
}

TEST_F(PipelineFullFlow, pipeline_failed_run_keeps_earlier_transcript_and_recap) {
  const auto mixed = f.audio("meeting_keep.wav");
  write_wav(mixed, 20.0, 4000);
  const int64_t id = f.add_meeting(mixed);
  store_earlier_results(id);

  // The recogniser fails: the run fails with the recogniser's text, and the meeting keeps
  // its earlier transcript, recap and status, with the failure told in its message.
  f.env().set("FAKE_WHISPER_MODE", "fail");
  f.env().set("FAKE_WHISPER_STDERR", "decoder exploded");
  auto result = process_meeting_flow(f.state(), id, f.recorder());
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().text.find("The re-run failed: Transcription failed: "), std::string::npos)
      << result.error().text;
  EXPECT_NE(result.error().text.find("decoder exploded"), std::string::npos) << result.error().text;
  auto kept = storage::get_meeting_detail(f.db(), id);
  EXPECT_EQ(kept->status, "completed");
  ASSERT_TRUE(kept->error_msg.has_value());
  EXPECT_TRUE(kept->error_msg->starts_with("The re-run failed: ")) << *kept->error_msg;
  ASSERT_TRUE(kept->transcript.has_value());
  EXPECT_EQ(kept->transcript->content, "Earlier transcript text.");
  ASSERT_TRUE(kept->recap.has_value());
  EXPECT_EQ(kept->recap->summary, "Earlier summary.");

  // A run that fails outright (recogniser missing) keeps them too.
  fs::remove(f.bin() / "whisper-cli");
  auto missing = process_meeting_flow(f.state(), id, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "Pipeline step failed: transcription — The re-run failed: whisper-cli not found. Reinstall Tallywick or "
            "copy the binary to the app data bin/ directory. The earlier transcript and recap are kept.");
  auto after = storage::get_meeting_detail(f.db(), id);
  EXPECT_EQ(after->transcript->content, "Earlier transcript text.");
  EXPECT_EQ(after->recap->summary, "Earlier summary.");

  // A successful run replaces both.
  f.install_whisper();
  f.env().set("FAKE_WHISPER_MODE", "ok");
  LogCapture logs;
  auto fresh = process_meeting_flow(f.state(), id, {});
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh->transcript->content, "Earlier transcript text.");
  EXPECT_NE(fresh->recap->summary, "Earlier summary.");
  auto cleared = logs.find("Cleared old data for re-processing");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].field("deleted_t"), "1");
  EXPECT_EQ(cleared[0].field("deleted_r"), "1");
}

TEST_F(PipelineFullFlow, pipeline_failed_transcript_store_keeps_earlier_results) {
  const auto mixed = f.audio("meeting_store.wav");
  write_wav(mixed, 20.0, 4000);
  const int64_t id = f.add_meeting(mixed);
  store_earlier_results(id);
  f.exec_sql(
      "CREATE TRIGGER refuse_transcript BEFORE INSERT ON transcripts BEGIN SELECT RAISE(ABORT, 'disk full'); END;");

  auto result = process_meeting_flow(f.state(), id, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().step, "save_transcript");
  auto after = storage::get_meeting_detail(f.db(), id);
  ASSERT_TRUE(after->transcript.has_value());
  EXPECT_EQ(after->transcript->content, "Earlier transcript text.");
  EXPECT_EQ(after->recap->summary, "Earlier summary.");
}

TEST_F(PipelineFullFlow, pipeline_no_model_stores_placeholder_only_without_earlier_transcript) {
  fs::remove(f.models() / "ggml-small.en-q5_1.bin");
  const auto mixed = f.audio("meeting_nomodel.wav");
  write_wav(mixed, 20.0, 4000);
  const int64_t id = f.add_meeting(mixed);

  auto result = process_meeting_flow(f.state(), id, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().step, "transcription");
  EXPECT_TRUE(result.error().text.starts_with(
      "No Whisper model found. Download a model in Settings, or use AI Summary. Expected: "));
  EXPECT_TRUE(result.error().text.ends_with("ggml-small.en-q5_1.bin"));
  auto after = storage::get_meeting_detail(f.db(), id);
  ASSERT_TRUE(after->transcript.has_value());
  EXPECT_EQ(after->transcript->source, "none");
  EXPECT_TRUE(after->transcript->content.starts_with("[Transcription unavailable: no Whisper model downloaded]"));

  // Multilingual expects the multilingual model; an earlier real transcript is kept.
  f.update_settings([](records::AppSettings& s) { s.language_mode = records::LanguageMode::Multilingual; });
  const int64_t other = f.add_meeting(mixed);
  store_earlier_results(other);
  auto again = process_meeting_flow(f.state(), other, {});
  ASSERT_FALSE(again.has_value());
  // The missing model is named, and the re-run's failure is told as one.
  EXPECT_NE(again.error().text.find("ggml-small-q5_1.bin"), std::string::npos) << again.error().text;
  EXPECT_EQ(storage::get_meeting_detail(f.db(), other)->transcript->content, "Earlier transcript text.");
}

TEST_F(PipelineFullFlow, pipeline_placeholder_transcript_is_no_transcript_for_a_recap_or_a_title) {
  fs::remove(f.models() / "ggml-small.en-q5_1.bin");
  const auto mixed = f.audio("meeting_placeholder.wav");
  write_two_source_meeting(mixed, 40.0);
  const int64_t id = f.add_meeting(mixed);
  auto run = process_meeting_flow(f.state(), id, {});
  ASSERT_FALSE(run.has_value());
  // The command stores the failure, as it does when the flow answers it.
  ASSERT_TRUE(storage::update_meeting_status(f.db(), id, "failed", run.error().message()).has_value());
  const auto failed = storage::get_meeting_detail(f.db(), id);
  ASSERT_EQ(failed->transcript->source, "none");

  // A recap of the placeholder is refused and changes nothing.
  auto recap = pipeline::regenerate_recap_flow(f.state(), id, f.recorder());
  ASSERT_FALSE(recap.has_value());
  EXPECT_EQ(recap.error().kind, records::PipelineError::Kind::InvalidState);
  EXPECT_NE(recap.error().message().find("Download a speech model"), std::string::npos) << recap.error().message();
  EXPECT_TRUE(f.progress().empty());
  const auto unchanged = storage::get_meeting_detail(f.db(), id);
  EXPECT_EQ(unchanged->status, "failed");
  EXPECT_EQ(unchanged->error_msg, failed->error_msg);
  EXPECT_EQ(unchanged->title, failed->title);
  EXPECT_FALSE(unchanged->recap.has_value());

  // A title an earlier build drew from the placeholder gives way to the real one.
  const auto placeholder_title = pipeline::title_from_transcript(pipeline::kPlaceholderTranscript);
  ASSERT_TRUE(placeholder_title.has_value());
  EXPECT_TRUE(pipeline::is_default_title(*placeholder_title)) << *placeholder_title;
  ASSERT_TRUE(storage::set_meeting_title(f.db(), id, *placeholder_title).has_value());
  f.install_model();
  auto done = process_meeting_flow(f.state(), id, {});
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->status, "completed");
  EXPECT_NE(done->title, *placeholder_title);
  EXPECT_FALSE(pipeline::is_placeholder_title(done->title)) << done->title;
}

TEST_F(PipelineFullFlow, pipeline_hard_quality_gate_ends_run_with_skipped_steps) {
  const auto mixed = f.audio("meeting_noise.wav");
  write_wav(mixed, 40.0, 4000);
  const int64_t id = f.add_meeting(mixed);
  // Every segment the same subtitle credit: the cleaned transcript scores far below 0.3.
  f.script_whisper({{"meeting_noise.wav", {{"texts", {"Subtitles by amara.org", "Thanks for watching!"}}}}});

  auto result = process_meeting_flow(f.state(), id, f.recorder());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().step, "quality_gate");
  const auto lines = f.progress_lines();
  ASSERT_GE(lines.size(), 4u);
  const std::vector<std::string> tail(lines.end() - 4, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"translating|2|5|Skipped — quality too low",
                                            "summarizing|3|5|Skipped — quality too low",
                                            "generating-title|4|5|Skipped — quality too low",
                                            "done|5|5|Transcription quality too low — skipping summary"}));
  auto after = storage::get_meeting_detail(f.db(), id);
  EXPECT_EQ(after->status, "transcription-failed");
  EXPECT_EQ(after->error_msg, result.error().text);
  EXPECT_TRUE(after->transcript.has_value());
  EXPECT_EQ(after->quality_tier, std::nullopt);
}

// A completed meeting re-transcribed while the recogniser answers one subtitle credit for
// every stretch: the clean-up would fold the loop into one sound-looking segment, but the
// gates judge what the recogniser said, so the run is rejected and the meeting keeps its
// transcript, recap, title and status.
TEST_F(PipelineFullFlow, pipeline_hallucinated_rerun_keeps_the_stored_transcript_and_recap) {
  const auto mixed = f.audio("meeting_loop.wav");
  write_wav(mixed, 200.0, 4000);  // twenty turns of the recogniser double
  const int64_t id = f.add_meeting(mixed);
  auto first = process_meeting_flow(f.state(), id, {});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->status, "completed");
  ASSERT_EQ(first->quality_tier, "high");
  ASSERT_TRUE(first->transcript.has_value() && first->recap.has_value());
  ASSERT_TRUE(storage::set_meeting_title(f.db(), id, "Budget review").has_value());

  f.script_whisper({{"*.wav", {{"texts", {"Thank you for watching."}}}}});
  auto rerun = process_meeting_flow(f.state(), id, f.recorder());
  ASSERT_FALSE(rerun.has_value());
  EXPECT_TRUE(pipeline::kept_earlier_transcript(rerun.error())) << rerun.error().message();
  EXPECT_NE(rerun.error().text.find("repeated 20 consecutive times"), std::string::npos) << rerun.error().text;
  auto after = storage::get_meeting_detail(f.db(), id);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, "completed");
  EXPECT_EQ(after->title, "Budget review");
  EXPECT_EQ(after->quality_tier, "high");
  ASSERT_TRUE(after->transcript.has_value());
  EXPECT_EQ(after->transcript->content, first->transcript->content);
  ASSERT_TRUE(after->recap.has_value());
  EXPECT_EQ(after->recap->summary, first->recap->summary);
  ASSERT_TRUE(after->error_msg.has_value());
  EXPECT_TRUE(after->error_msg->starts_with(pipeline::kRejectedRunNotice)) << *after->error_msg;

  // The same loop on a meeting with nothing stored is stored as the failure it is.
  const auto fresh_audio = f.audio("fresh_loop.wav");
  write_wav(fresh_audio, 200.0, 4000);
  const int64_t fresh = f.add_meeting(fresh_audio);
  auto failed = process_meeting_flow(f.state(), fresh, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().step, "quality_gate");
  EXPECT_EQ(storage::get_meeting_detail(f.db(), fresh)->status, "transcription-failed");
}

TEST_F(PipelineFullFlow, pipeline_auto_delete_removes_recording_with_its_source_files) {
  f.update_settings([](records::AppSettings& s) { s.auto_delete_audio = true; });
  const auto mixed = f.audio("meeting_del.wav");
  write_two_source_meeting(mixed, 40.0);
  const int64_t id = f.add_meeting(mixed);
  write_file(recording_files::marker_path(mixed), "{}");

  auto result = process_meeting_flow(f.state(), id, {});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, "completed");
  EXPECT_FALSE(fs::exists(mixed));
  EXPECT_FALSE(fs::exists(f.audio("meeting_del_mic.wav")));
  EXPECT_FALSE(fs::exists(f.audio("meeting_del_lb.wav")));
  EXPECT_FALSE(fs::exists(recording_files::marker_path(mixed)));

  // Without a stored recap the recording stays.
  const auto kept = f.audio("meeting_keep2.wav");
  write_two_source_meeting(kept, 40.0);
  const int64_t other = f.add_meeting(kept);
  f.exec_sql("CREATE TRIGGER refuse_recap BEFORE INSERT ON recaps BEGIN SELECT RAISE(ABORT, 'recap refused'); END;");
  LogCapture logs;
  auto no_recap = process_meeting_flow(f.state(), other, {});
  ASSERT_TRUE(no_recap.has_value());
  EXPECT_EQ(no_recap->status, "transcribed");
  // The recap that could not be stored is told, with the store's error.
  auto warned = logs.find(log::Level::Warn, "Failed to save recap:");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].message.find("recap refused"), std::string::npos) << warned[0].message;
  EXPECT_EQ(warned[0].field("meeting_id"), std::to_string(other));
  EXPECT_NE(warned[0].field("error").value_or("").find("recap refused"), std::string::npos);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(f.audio("meeting_keep2_mic.wav")));
}

TEST_F(PipelineFullFlow, pipeline_four_meetings_processed_at_once_all_complete) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 4; ++i) {
    const auto mixed = f.audio(fmt::format("meeting_par{}.wav", i));
    write_two_source_meeting(mixed, 20.0);
    ids.push_back(f.add_meeting(mixed));
  }
  std::vector<std::optional<pipeline::FlowResult>> results(ids.size());
  std::vector<std::thread> runners;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    runners.emplace_back([&, i] { results[i] = process_meeting_flow(f.state(), ids[i], {}); });
  }
  for (auto& r : runners) r.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value() && r->has_value()) << (r && !r->has_value() ? r->error().message() : "");
    EXPECT_EQ((*r)->status, "completed");
  }
  // The transcription-engine lock lets one local transcription run at a time.
  EXPECT_EQ(max_concurrent(f.whisper_runs()), 1u);
}

TEST_F(PipelineFullFlow, pipeline_recap_routes_fall_back_to_the_rules) {
  struct Case {
    std::string name;
    records::SummaryMode mode;
    bool custom;
    std::optional<std::string> key;
    bool install_llama;
    std::vector<std::string> logs;  // in the order given, each at least once
    std::string source;
    bool local_report;
    // The meeting's message when the rules stood in for the chosen model.
    std::optional<std::string> notice;
  };
  const std::vector<Case> cases = {
      {"rules mode stays on the device", records::SummaryMode::RuleBased, false, std::nullopt, false, {},
       "rule-based", false, std::nullopt},
      {"cloud mode tries the proxy first", records::SummaryMode::LlmCloud, false, std::nullopt, false,
       {"Failed to load valid cloud auth token",
        "LLM recap failed, falling back to rule-based: Summary generation failed: Cloud recap requires a linked "
        "Tallywick account"},
       "rule-based", false,
       "The cloud model could not write the recap (Cloud recap requires a linked Tallywick account); these notes "
       "were made by rules instead."},
      {"own provider without a key", records::SummaryMode::LlmCloud, true, std::string(), false,
       {"Custom provider selected but no API key set",
        "No proxy token or custom key available, using rule-based recap"},
       "rule-based", false,
       "The cloud model could not write the recap (no API key is set for the custom provider); these notes were "
       "made by rules instead."},
      {"local model fails", records::SummaryMode::LlmLocal, false, std::nullopt, false,
       {"Local LLM recap failed, falling back to rule-based: "}, "rule-based", true,
       "The local model could not write the recap (llama-cli not found. Place llama-cli in the bin/ folder or "
       "install it to your PATH); these notes were made by rules instead."},
      {"local model answers", records::SummaryMode::LlmLocal, false, std::nullopt, true, {}, "llm-local", true,
       std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.install_llama) {
      fs::copy_file(FAKE_LLAMA_CLI, f.bin() / "llama-cli");
      write_file(f.models() / std::string(summary::local_model_spec(records::LocalLlmModel::Phi4Mini).file_name),
                 "model");
      write_file(f.bin() / "llama_stdout.txt",
                 R"({"summary":"Local recap of the review.","key_points":["Plan agreed"],"action_items":[],)"
                 R"("decisions":[],"open_questions":[]})");
    }
    f.update_settings([&](records::AppSettings& s) {
      s.summary_mode = c.mode;
      s.use_custom_provider = c.custom;
      s.openai_api_key = c.key;
    });
    const auto mixed = f.audio(fmt::format("meeting_route{}.wav", n++));
    write_two_source_meeting(mixed, 20.0);
    const int64_t id = f.add_meeting(mixed);
    f.clear_progress();
    LogCapture logs;
    auto result = process_meeting_flow(f.state(), id, f.recorder());
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_TRUE(result->recap.has_value());
    EXPECT_EQ(result->recap->source, c.source);
    EXPECT_EQ(result->status, "completed");
    // The stand-in is said in the meeting's message, after anything the transcript's save said.
    const std::string message = result->error_msg.value_or("");
    if (c.notice) {
      EXPECT_TRUE(message.ends_with(*c.notice)) << message;
    } else {
      EXPECT_EQ(message.find("made by rules"), std::string::npos) << message;
    }
    for (const auto& line : c.logs) EXPECT_TRUE(logs.contains(line)) << line;
    if (c.mode == records::SummaryMode::RuleBased) {
      EXPECT_FALSE(logs.contains("LLM recap failed"));
    }
    const auto lines = f.progress_lines();
    const bool local_report =
        std::find(lines.begin(), lines.end(), "summarizing|3|5|Generating recap with local AI...") != lines.end();
    EXPECT_EQ(local_report, c.local_report);
  }
}

// A local recap of a meeting longer than the model's context goes part by part, each part
// reported, and holds the end of the meeting; the program's quit between two parts ends the
// run at once and stores nothing: the earlier recap stays.
TEST_F(PipelineFullFlow, pipeline_local_recap_in_parts_reports_each_part_and_a_quit_between_parts_stores_nothing) {
  fs::copy_file(FAKE_LLAMA_CLI, f.bin() / "llama-cli");
  write_file(f.models() / std::string(summary::local_model_spec(records::LocalLlmModel::Phi4Mini).file_name), "model");
  write_file(f.bin() / "llama_mode", "echo");
  f.update_settings([](records::AppSettings& s) { s.summary_mode = records::SummaryMode::LlmLocal; });
  const auto mixed = f.audio("meeting_long.wav");
  write_two_source_meeting(mixed, 5.0);
  const int64_t id = f.add_meeting(mixed);
  const LongMeeting m = long_meeting(400);
  ASSERT_TRUE(storage::insert_transcript(f.db(), id, {"en", m.text, m.segments, "small"}).has_value());
  // The rules stood in for the model last time; the transcript missed a part.
  const std::string missing = "Part of the recording is missing from the transcript: 5:00–9:00.";
  ASSERT_TRUE(storage::update_meeting_status(f.db(), id, "completed",
                                             missing + " " + pipeline::rules_fallback_notice("local", "it failed"))
                  .has_value());
  pipeline::FlowOptions options;
  options.local_recap.max_context_tokens = 4096;

  auto made = pipeline::regenerate_recap_flow(f.state(), id, f.recorder(), options);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  ASSERT_TRUE(made->recap.has_value());
  EXPECT_EQ(made->recap->source, "llm-local");
  EXPECT_EQ(made->recap->action_items, m.action_items);
  EXPECT_EQ(made->error_msg, missing) << "the model's recap is no rules' stand-in; the transcript's notice stays";
  const auto lines = f.progress_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "summarizing|1|3|Generating recap with local AI (part 1 of 11)..."),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "summarizing|1|3|Generating recap with local AI (part 11 of 11)..."),
            lines.end());

  // The quit comes while the first part's run works.
  write_file(f.bin() / "llama_sleep_ms", "300");
  fs::remove(f.bin() / "llama_runs.jsonl");
  std::thread quitter([&] {
    while (!fs::exists(f.bin() / "llama_runs.jsonl")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    common::request_quit();  // for good: this test's process ends after it
  });
  auto cut = pipeline::regenerate_recap_flow(f.state(), id, f.recorder(), options);
  quitter.join();
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().is_cancelled()) << cut.error().message();
  EXPECT_EQ(read_file(f.bin() / "llama_runs.jsonl").find('\n'), read_file(f.bin() / "llama_runs.jsonl").size() - 1)
      << "one run, no part after the quit";
  const auto kept = storage::get_meeting_detail(f.db(), id);
  ASSERT_TRUE(kept->recap.has_value());
  EXPECT_EQ(kept->recap->action_items, m.action_items);
  EXPECT_EQ(kept->recap->summary, made->recap->summary);
}

TEST_F(PipelineFullFlow, pipeline_translation_and_polish_are_reported_and_never_fail_the_run) {
  f.update_settings([](records::AppSettings& s) {
    s.target_language = "fr";
    s.enable_transcript_polish = true;
  });
  const auto mixed = f.audio("meeting_fr.wav");
  write_two_source_meeting(mixed, 20.0);
  const int64_t id = f.add_meeting(mixed);
  LogCapture logs;
  auto result = process_meeting_flow(f.state(), id, f.recorder());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const auto lines = f.progress_lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[3], "transcribing|1|5|Polishing transcript with Cloud AI...");
  EXPECT_EQ(lines[4], "translating|2|5|Translating transcript...");
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Transcript polish skipped: cloud-polish feature disabled for this build"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Translation failed (non-fatal): Translation sidecar not found"));
  EXPECT_TRUE(result->translations.empty());
  EXPECT_EQ(result->status, "completed");
}

TEST(PipelineCredentials, pipeline_custom_api_key) {
  LogCapture logs;
  records::AppSettings s;
  s.openai_api_key = "sk-stored";
  EXPECT_EQ(pipeline::custom_api_key(s), std::nullopt);  // own provider off: the key is not used
  EXPECT_TRUE(logs.events().empty());
  s.use_custom_provider = true;
  EXPECT_EQ(pipeline::custom_api_key(s), "sk-stored");
  s.openai_api_key = "   ";
  EXPECT_EQ(pipeline::custom_api_key(s), "   ");  // passed unchanged
  s.openai_api_key = "";
  EXPECT_EQ(pipeline::custom_api_key(s), std::nullopt);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Custom provider selected but no API key set"));
}

}  // namespace
}  // namespace tw::test
