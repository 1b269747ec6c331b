// The processing commands through the harness with the engine doubles: each command's
// "processing-progress" sequence, its stored status and its answer after a run and after
// a failed one (status write, then the "failed" event, then the answer), a second run of a
// meeting that is still being processed, and the cancel of a meeting's runs.
#include "common/quit.hpp"
#include "pipeline/steps.hpp"
#include "fakes/http/fake_http_server.hpp"
#include "storage/action_items.hpp"
#include "storage/meetings.hpp"
#include "storage/settings_repo.hpp"
#include "storage/transcripts.hpp"
#include "support/command_harness.hpp"
#include "support/audio_files.hpp"
#include "support/fake_whisper_runs.hpp"
#include "support/log_capture.hpp"
#include "support/processes.hpp"
#include "support/recorded_audio.hpp"
#include "support/scoped_env.hpp"
#include "support/small_disk.hpp"
#include "support/wav_bytes.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace tw::test {
namespace {

using records::SummaryMode;

class ProcessingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("FAKE_WHISPER_LOG", (h.tmp.path() / "whisper_runs.jsonl").string());
    env.unset("FAKE_WHISPER_MODE");
    env.unset("FAKE_WHISPER_SCRIPT");
    env.unset("FAKE_WHISPER_SLEEP_MS");
    env.unset("FAKE_WHISPER_CPU_MS_PER_SEC");
    // No account service is reachable.
    env.set("OSTREVIN_API_BASE", "http://127.0.0.1:9/api");
    fs::create_directories(h.data_dir() / "audio");
    fs::create_symlink(FAKE_WHISPER_CLI, h.data_dir() / "bin" / "whisper-cli");
    write_file(h.data_dir() / "models" / "ggml-small.en-q5_1.bin", "model");
  }

  storage::Database& db() { return *h.state->db; }
  fs::path audio(const std::string& name) { return h.data_dir() / "audio" / name; }

  int64_t recorded_meeting(const std::string& name, double secs = 40.0) {
    write_two_source_meeting(audio(name), secs);
    auto id = storage::create_meeting(db(), "Meeting 2024-05-02 10:00", "2024-05-02T10:00:00Z");
    EXPECT_TRUE(id);
    EXPECT_TRUE(storage::finish_meeting(db(), *id, "2024-05-02T10:30:00Z", secs, audio(name).string()));
    return *id;
  }
  // A meeting with a transcript and a recap, "completed".
  int64_t processed_meeting(double secs = 10.0) {
    const int64_t id = recorded_meeting("done.wav", secs);
    records::TranscriptSegment seg{0, 5, "We reviewed the launch plan and the budget.", "You", std::nullopt};
    EXPECT_TRUE(storage::insert_transcript(db(), id, {"en", "We reviewed the launch plan and the budget.", {seg}, "smallen"}));
    records::GeneratedRecap old;
    old.summary = "Old summary.";
    old.source = "rule-based";
    EXPECT_TRUE(storage::insert_recap(db(), id, old, "en"));
    EXPECT_TRUE(storage::update_meeting_status(db(), id, "completed", std::nullopt));
    return id;
  }
  void update_settings(const std::function<void(records::AppSettings&)>& change) {
    auto s = storage::load_settings(db());
    ASSERT_TRUE(s);
    change(*s);
    ASSERT_TRUE(storage::save_settings(db(), *s));
  }
  // The fake language-model tool answering `stdout_text`, or failing with `exit_code`.
  void install_local_llm(int exit_code = 0) {
    const fs::path bin = h.data_dir() / "bin";
    fs::copy_file(FAKE_LLAMA_CLI, bin / "llama-cli", fs::copy_options::overwrite_existing);
    write_file(h.data_dir() / "models" / std::string(summary::local_model_spec(records::LocalLlmModel::Phi4Mini).file_name),
               "m");
    write_file(bin / "llama_stdout.txt",
               R"({"summary":"Local recap of the budget review.","key_points":[],"action_items":[],)"
               R"("decisions":[],"open_questions":[]})");
    if (exit_code != 0) {
      write_file(bin / "llama_exit_code", std::to_string(exit_code));
      write_file(bin / "llama_stderr.txt", "model failed to load");
    }
    update_settings([](records::AppSettings& s) { s.summary_mode = SummaryMode::LlmLocal; });
  }

  // "step|number|total|message" of every progress event of the meeting.
  std::vector<std::string> progress(int64_t id) {
    std::vector<std::string> out;
    for (const auto& e : h.events("processing-progress")) {
      if (e.payload["meetingId"] != id) continue;
      out.push_back(e.payload["step"].get<std::string>() + "|" + std::to_string(e.payload["stepNumber"].get<int>()) +
                    "|" + std::to_string(e.payload["totalSteps"].get<int>()) + "|" +
                    e.payload["message"].get<std::string>());
    }
    return out;
  }
  // The totalSteps of every progress event of the meeting.
  std::set<int> totals(int64_t id) {
    std::set<int> out;
    for (const auto& e : h.events("processing-progress"))
      if (e.payload["meetingId"] == id) out.insert(e.payload["totalSteps"].get<int>());
    return out;
  }
  records::MeetingDetail stored(int64_t id) { return storage::get_meeting_detail(db(), id).value(); }
  // Everything of the meeting as the page reads it, to compare whole.
  std::string as_read(int64_t id) { return records::meeting_detail_response(stored(id)); }
  // Waits (up to 20 s) until `n` children of this process named `comm` run.
  bool wait_children(const std::string& comm, std::size_t n) {
    for (int i = 0; i < 2000 && children_named(comm).size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return children_named(comm).size() >= n;
  }
  // SQL on a second connection (fault injection through triggers).
  void sql(const std::string& text) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open((h.data_dir() / "tallywick.db").c_str(), &conn), SQLITE_OK);
    sqlite3_busy_timeout(conn, 5000);
    char* err = nullptr;
    const int rc = sqlite3_exec(conn, text.c_str(), nullptr, nullptr, &err);
    const std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(conn);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }

  ScopedEnv env;
  CommandHarness h;
};

TEST_F(ProcessingCommands, commands_process_meeting_runs_to_completed_with_every_step_as_an_event) {
  const int64_t id = recorded_meeting("meeting_1.wav");
  LogCapture logs;
  auto answer = h.ok("process_meeting", {{"meetingId", id}});
  EXPECT_EQ(answer["status"], "completed");
  EXPECT_EQ(answer["id"], id);
  EXPECT_FALSE(answer["transcript"].is_null());
  auto steps = progress(id);
  ASSERT_EQ(steps.size(), 6u);
  // The last message carries the run's seconds, which depend on the machine.
  EXPECT_TRUE(steps.back().starts_with("done|5|5|Processing complete (")) << steps.back();
  steps.pop_back();
  EXPECT_EQ(steps, (std::vector<std::string>{"transcribing|1|5|Transcribing audio...",
                                             "transcribing|1|5|Transcribing audio with Whisper...",
                                             "transcribing|1|5|Transcribing audio locally...",
                                             "summarizing|3|5|Generating meeting recap...",
                                             "generating-title|4|5|Generating meeting title..."}));
  // The answer is the meeting as stored at the end of the run.
  EXPECT_EQ(stored(id).status, "completed");
  EXPECT_EQ(answer["title"], stored(id).title);
  // What the flow logs on the blocking pool is still inside the command's span.
  bool in_span = false;
  for (const auto& e : logs.events())
    if (!e.spans.empty() && e.spans[0].name == "process_meeting" && e.target.find("pipeline") != std::string::npos)
      in_span = e.spans[0].fields.size() == 1 && e.spans[0].fields[0].key == "meeting_id" &&
                e.spans[0].fields[0].value == std::to_string(id);
  EXPECT_TRUE(in_span);
}

// After a failed run: the status written (or kept), the one "failed" event and the answer.
TEST_F(ProcessingCommands, commands_an_imported_file_is_heard_at_its_own_rate_and_channels) {
  struct Case {
    const char* file;
    int rate;
    int channels;
    double secs;
  };
  const std::vector<Case> cases = {
      {"phone.wav", 22050, 2, 14.0},
      {"dictation.wav", 8000, 1, 12.0},
      {"board.flac", 48000, 2, 11.0},
      {"call.wav", 16000, 1, 13.0},  // already the recogniser's form: given as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove(h.tmp.path() / "whisper_runs.jsonl");
    const auto source = make_tone(h.tmp.path(), c.file, c.rate, c.channels, 440, c.secs);
    const int64_t id = h.ok("import_audio", {{"filePath", source.string()}}).get<int64_t>();
    auto answer = h.ok("process_meeting", {{"meetingId", id}});
    ASSERT_EQ(answer["status"], "completed") << answer.dump();
    EXPECT_NEAR(answer["durationSecs"].get<double>(), c.secs, 1e-3);
    // The recogniser is given 16 kHz mono: the file's own rate and channels converted.
    const auto runs = read_whisper_runs(h.tmp.path() / "whisper_runs.jsonl");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].rate, 16000);
    EXPECT_EQ(runs[0].channels, 1);
    EXPECT_NEAR(static_cast<double>(runs[0].samples) / 16000.0, c.secs, 0.05);  // the resampler's delay
    // So the transcript's times are the file's times.
    double last_end = 0;
    for (const auto& s : answer["transcript"]["segments"]) last_end = std::max(last_end, s["endSecs"].get<double>());
    EXPECT_NEAR(last_end, c.secs, 0.05);
  }
}

TEST_F(ProcessingCommands, commands_process_meeting_failures_store_failed_then_send_failed_then_answer) {
  struct Case {
    std::string name;
    std::function<int64_t()> make;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"no meeting with the id", [] { return int64_t{999}; },
       "Pipeline step failed: load_meeting — Meeting not found: 999"},
      {"no audio path",
       [&] { return storage::create_meeting(db(), "Meeting x", "2024-05-02T10:00:00Z").value(); },
       "Meeting not in expected state for processing: Meeting has no audio file — cannot process"},
      // Only the exact text keeps the quality gate's status.
      {"a status that only resembles the quality gate's",
       [&] {
         auto id = storage::create_meeting(db(), "Meeting y", "2024-05-02T10:00:00Z").value();
         EXPECT_TRUE(storage::update_meeting_status(db(), id, "Transcription-failed", "old"));
         return id;
       },
       "Meeting not in expected state for processing: Meeting has no audio file — cannot process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.clear_events();
    const int64_t id = c.make();
    EXPECT_EQ(h.err("process_meeting", {{"meetingId", id}}), c.answer);
    EXPECT_EQ(progress(id), (std::vector<std::string>{"failed|0|0|Processing failed: " + c.answer}));
    auto row = storage::get_meeting_detail(db(), id);
    if (row) {
      EXPECT_EQ(row->status, "failed");
      EXPECT_EQ(row->error_msg, "Processing failed: " + c.answer);
    }
  }
  EXPECT_EQ(storage::get_meeting_detail(db(), 999).error().message(), "Meeting not found: 999");
}

// A run that ends without a transcript is a failure: the answer is the stored reason.
TEST_F(ProcessingCommands, commands_process_meeting_without_a_transcript_answers_the_stored_failure) {
  const int64_t id = recorded_meeting("meeting_nt.wav");
  env.set("FAKE_WHISPER_MODE", "fail");
  env.set("FAKE_WHISPER_STDERR", "decoder exploded");
  const std::string answer = h.err("process_meeting", {{"meetingId", id}});
  EXPECT_NE(answer.find("decoder exploded"), std::string::npos) << answer;
  EXPECT_EQ(stored(id).status, "failed");
  EXPECT_EQ(stored(id).error_msg, answer);
  // A failed run is reported as one last: "failed" follows the run's "done".
  auto steps = progress(id);
  ASSERT_GE(steps.size(), 2u);
  EXPECT_TRUE(steps[steps.size() - 2].starts_with("done|5|5|")) << steps[steps.size() - 2];
  EXPECT_EQ(steps.back(), "failed|0|0|Processing failed: " + answer);
}

// Re-transcription is the processing run told a language: the same events and answer as
// process_meeting, the chosen code given to the recogniser (another language than English
// with the multilingual model), none = the setting's language.
TEST_F(ProcessingCommands, commands_retranscribe_meeting_runs_the_processing_flow_in_the_chosen_language) {
  write_file(h.data_dir() / "models" / "ggml-small-q5_1.bin", "model");
  const int64_t reference = recorded_meeting("reference.wav");
  ASSERT_EQ(h.ok("process_meeting", {{"meetingId", reference}})["status"], "completed");
  auto without_done = [](std::vector<std::string> steps) {
    if (!steps.empty() && steps.back().starts_with("done|5|5|Processing complete (")) steps.pop_back();
    return steps;
  };
  const auto processing_steps = without_done(progress(reference));

  struct Case {
    nlohmann::json language;
    const char* told;
    const char* model;
  };
  const Case cases[] = {
      {"de", "de", "ggml-small-q5_1.bin"},
      {"en", "en", "ggml-small.en-q5_1.bin"},
      {nullptr, "en", "ggml-small.en-q5_1.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language.dump());
    const int64_t id = processed_meeting(40.0);
    fs::remove(h.tmp.path() / "whisper_runs.jsonl");
    h.clear_events();
    auto answer = h.ok("retranscribe_meeting", {{"meetingId", id}, {"languageOverride", c.language}});
    EXPECT_EQ(answer["id"], id);
    EXPECT_EQ(answer["status"], "completed");
    EXPECT_EQ(answer["title"], stored(id).title);
    EXPECT_NE(answer["transcript"]["content"], "We reviewed the launch plan and the budget.");
    EXPECT_NE(answer["recap"]["summary"], "Old summary.");
    const auto steps = progress(id);
    ASSERT_FALSE(steps.empty());
    EXPECT_TRUE(steps.back().starts_with("done|5|5|Processing complete (")) << steps.back();
    EXPECT_EQ(without_done(steps), processing_steps);
    const auto runs = read_whisper_runs(h.tmp.path() / "whisper_runs.jsonl");
    ASSERT_FALSE(runs.empty());
    for (const auto& r : runs) {
      EXPECT_EQ(r.language, c.told);
      EXPECT_EQ(r.model, c.model);
    }
  }
}

TEST_F(ProcessingCommands, commands_retranscribe_meeting_refuses_what_is_no_language_code_and_reports_failures) {
  const int64_t id = processed_meeting();
  for (const char* bad : {"", "e", "deutsch", "DE", "de -m x", "../en"}) {
    SCOPED_TRACE(bad);
    h.clear_events();
    EXPECT_EQ(h.err("retranscribe_meeting", {{"meetingId", id}, {"languageOverride", bad}}),
              fmt::format("Unsupported language code: \"{}\"", bad));
    EXPECT_TRUE(progress(id).empty());
    EXPECT_EQ(stored(id).status, "completed");
  }
  EXPECT_NE(h.err("retranscribe_meeting", {{"meetingId", id}, {"languageOverride", 7}}).find("invalid args `languageOverride`"),
            std::string::npos);

  // A run that fails outright sends one "failed" event, as processing does; the completed
  // meeting keeps its status, and its message tells of the failure.
  fs::remove(h.data_dir() / "bin" / "whisper-cli");
  h.clear_events();
  const std::string answer = h.err("retranscribe_meeting", {{"meetingId", id}, {"languageOverride", "fr"}});
  EXPECT_NE(answer.find("whisper-cli not found"), std::string::npos) << answer;
  EXPECT_EQ(stored(id).status, "completed");
  EXPECT_EQ(stored(id).error_msg, answer.substr(answer.find(pipeline::kFailedRerunNotice)));
  const auto steps = progress(id);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), "failed|0|0|Re-transcription failed: " + answer);

  // A meeting never transcribed has nothing to keep: it is marked "failed".
  const int64_t fresh = recorded_meeting("fresh.wav");
  const std::string failed = h.err("retranscribe_meeting", {{"meetingId", fresh}, {"languageOverride", "fr"}});
  EXPECT_EQ(stored(fresh).status, "failed");
  EXPECT_EQ(stored(fresh).error_msg, "Re-transcription failed: " + failed);
}

// A ten-hour FLAC of 130 KB decodes to 1.15 GB and its chunk files take 1.28 GB more: with
// a temporary folder of 50 MB both a processing run and a re-transcription are refused
// with the size and the folder, and nothing is written there. Its import stores its whole length.
TEST_F(ProcessingCommands, commands_a_recording_the_temporary_folder_has_no_room_for_is_refused) {
  const fs::path small = h.tmp.path() / "small-tmp";
  SmallDisk disk(small, 50 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "a small folder needs a tmpfs mount";
  env.set("TMPDIR", small.string());
  const auto flac = make_silent_flac(h.tmp.path() / "picked" / "all day.flac", 36000);
  ASSERT_LT(fs::file_size(flac), 140'000u);
  const int64_t id = h.ok("import_audio", {{"filePath", flac.string()}}).get<int64_t>();
  EXPECT_DOUBLE_EQ(stored(id).duration_secs, 36000.0);
  const std::string refusal = fmt::format(
      "Not enough free space to convert the recording for transcription: it needs 2431.7 MB with the chunk files cut "
      "from it and 345.6 MB must stay free, but the temporary folder {} has {:.1f} MB free.",
      small.string(), static_cast<double>(fs::space(small).available) / 1e6);
  for (const char* command : {"process_meeting", "retranscribe_meeting"}) {
    SCOPED_TRACE(command);
    const std::string answer = h.err(command, {{"meetingId", id}});
    EXPECT_NE(answer.find(refusal), std::string::npos) << answer;
    EXPECT_EQ(stored(id).status, "failed");
    EXPECT_TRUE(fs::is_empty(small));
  }
}

TEST_F(ProcessingCommands, commands_quality_gate_status_is_kept_by_process_meeting_and_overwritten_by_transcribe_with_ai) {
  const int64_t id = recorded_meeting("meeting_noise.wav");
  // Every segment the same subtitle credit: far below the hard quality gate.
  const auto script = h.tmp.path() / "whisper_script.json";
  write_file(script, nlohmann::json({{"meeting_noise.wav", {{"texts", {"Subtitles by amara.org", "Thanks for watching!"}}}}})
                         .dump());
  env.set("FAKE_WHISPER_SCRIPT", script.string());

  const std::string gate = h.err("process_meeting", {{"meetingId", id}});
  EXPECT_TRUE(gate.starts_with("Pipeline step failed: quality_gate — ")) << gate;
  auto after = stored(id);
  EXPECT_EQ(after.status, "transcription-failed");
  // The gate's own message, without the command's prefix; no "failed" event.
  EXPECT_EQ(after.error_msg, gate.substr(std::string("Pipeline step failed: quality_gate — ").size()));
  auto steps = progress(id);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), "done|5|5|Transcription quality too low — skipping summary");

  // The cloud-transcription command overwrites it (an own key passes its credential check).
  update_settings([](records::AppSettings& s) {
    s.use_custom_provider = true;
    s.openai_api_key = "sk-own";
    s.summary_mode = SummaryMode::LlmLocal;
  });
  h.clear_events();
  const std::string again = h.err("transcribe_with_ai", {{"meetingId", id}});
  EXPECT_TRUE(again.starts_with("Pipeline step failed: quality_gate — ")) << again;
  EXPECT_EQ(stored(id).status, "failed");
  EXPECT_EQ(stored(id).error_msg, "AI transcription failed: " + again);
  steps = progress(id);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), "failed|0|0|AI transcription failed: " + again);
}

// A re-run whose new transcript falls below the hard gate replaces nothing: the meeting keeps
// its transcript, recap, quality and status, and its message tells of the rejection after the
// warning it held; no "failed" is stored or sent. Each command that re-runs a meeting.
TEST_F(ProcessingCommands, commands_a_rejected_rerun_keeps_the_earlier_transcript_recap_and_status) {
  update_settings([](records::AppSettings& s) {
    s.use_custom_provider = true;
    s.openai_api_key = "sk-own";
    s.summary_mode = SummaryMode::LlmLocal;
  });
  const std::string gate_prefix = "Pipeline step failed: quality_gate — ";
  const std::string warning = "Low confidence transcript (quality score 0.45). Review before sharing.";
  for (const std::string command : {"process_meeting", "retranscribe_meeting", "transcribe_with_ai"}) {
    SCOPED_TRACE(command);
    const std::string file = command + ".wav";
    const int64_t id = recorded_meeting(file, 10.0);
    records::TranscriptSegment seg{0, 5, "We reviewed the launch plan and the budget.", "You", std::nullopt};
    ASSERT_TRUE(storage::insert_transcript(db(), id, {"en", seg.text, {seg}, "smallen"}));
    records::GeneratedRecap old;
    old.summary = "Old summary.";
    old.source = "rule-based";
    ASSERT_TRUE(storage::insert_recap(db(), id, old, "en"));
    ASSERT_TRUE(storage::set_meeting_quality(db(), id, 0.45, "low", "en"));
    ASSERT_TRUE(storage::update_meeting_status(db(), id, "completed", warning));
    const auto script = h.tmp.path() / "whisper_script.json";
    write_file(script, nlohmann::json({{file, {{"texts", {"Subtitles by amara.org", "Thanks for watching!"}}}}}).dump());
    env.set("FAKE_WHISPER_SCRIPT", script.string());
    h.clear_events();

    const std::string answer = h.err(command, {{"meetingId", id}});
    ASSERT_TRUE(answer.starts_with(gate_prefix + std::string(pipeline::kRejectedRunNotice) + "Quality score 0."))
        << answer;
    const auto after = stored(id);
    EXPECT_EQ(after.status, "completed");
    EXPECT_EQ(after.error_msg, warning + "\n\n" + answer.substr(gate_prefix.size()));
    ASSERT_TRUE(after.transcript);
    EXPECT_EQ(after.transcript->content, seg.text);
    ASSERT_TRUE(after.recap);
    EXPECT_EQ(after.recap->summary, "Old summary.");
    EXPECT_EQ(after.quality_score, 0.45);
    EXPECT_EQ(after.quality_tier, "low");
    const auto steps = progress(id);
    ASSERT_FALSE(steps.empty());
    EXPECT_TRUE(steps.back().starts_with("done|5|5|Transcription quality too low")) << steps.back();
    EXPECT_TRUE(std::none_of(steps.begin(), steps.end(), [](const std::string& s) { return s.starts_with("failed|"); }));
  }
}

// A new recap replaces only the items an earlier recap made that nobody touched: the ticked,
// the edited and the hand-added ones stay, and a new item saying what a kept one says (case
// and spaces aside) is not added beside it.
TEST_F(ProcessingCommands, commands_a_new_recap_keeps_the_action_items_the_user_added_edited_or_ticked) {
  install_local_llm();
  const int64_t id = processed_meeting();
  auto recap_with = [&](const nlohmann::json& items) {
    write_file(h.data_dir() / "bin" / "llama_stdout.txt",
               nlohmann::json{{"summary", "Budget review."}, {"key_points", nlohmann::json::array()},
                              {"action_items", items}, {"decisions", nlohmann::json::array()},
                              {"open_questions", nlohmann::json::array()}}
                   .dump());
    return h.ok("regenerate_recap", {{"meetingId", id}});
  };
  auto first = recap_with({"Send the budget", "Book the room", "Update the roadmap"});
  ASSERT_EQ(first["actionItems"].size(), 3u);
  std::map<std::string, int64_t> ids;
  for (const auto& item : first["actionItems"]) ids[item["text"].get<std::string>()] = item["id"].get<int64_t>();
  h.ok("toggle_action_item", {{"actionItemId", ids.at("Send the budget")}});
  h.ok("update_action_item", {{"actionItemId", ids.at("Book the room")}, {"text", "Book the big room"}});
  h.ok("create_action_item", {{"meetingId", id}, {"text", "Call the caterer"}});

  auto second = recap_with({"Send the budget", "call the  Caterer", "Draft the agenda"});
  std::map<std::string, std::string> items;
  for (const auto& item : second["actionItems"])
    EXPECT_TRUE(items.emplace(item["text"].get<std::string>(), item["status"].get<std::string>()).second)
        << item["text"];
  EXPECT_EQ(items, (std::map<std::string, std::string>{{"Book the big room", "open"},
                                                       {"Call the caterer", "open"},
                                                       {"Draft the agenda", "open"},
                                                       {"Send the budget", "done"}}));
}

// Regeneration leaves a meeting whose transcript the quality gate rejected as it is, and says
// why: a recap of a recogniser's loop would mark the meeting done.
TEST_F(ProcessingCommands, commands_regenerate_recap_refuses_a_transcript_the_quality_gate_rejected) {
  const int64_t id = recorded_meeting("meeting_loop.wav");
  const auto script = h.tmp.path() / "whisper_script.json";
  write_file(script, nlohmann::json({{"meeting_loop.wav", {{"texts", {"Subtitles by amara.org", "Thanks for watching!"}}}}})
                         .dump());
  env.set("FAKE_WHISPER_SCRIPT", script.string());
  (void)h.err("process_meeting", {{"meetingId", id}});
  const auto rejected = stored(id);
  ASSERT_EQ(rejected.status, "transcription-failed");
  h.clear_events();

  const std::string answer = h.err("regenerate_recap", {{"meetingId", id}});
  EXPECT_EQ(answer, "Meeting not in expected state for processing: The meeting's transcript failed the quality check (" +
                        rejected.error_msg.value_or("") + ") — use Retry or Re-transcribe to make a new one");
  const auto after = stored(id);
  EXPECT_EQ(after.status, "transcription-failed");
  EXPECT_EQ(after.error_msg, rejected.error_msg);
  EXPECT_FALSE(after.recap);
  EXPECT_EQ(after.quality_tier, std::nullopt);
}

TEST_F(ProcessingCommands, commands_transcribe_with_ai_events_status_and_answer) {
  install_local_llm();
  update_settings([](records::AppSettings& s) {
    s.use_custom_provider = true;
    s.openai_api_key = "sk-own";
  });
  const int64_t id = recorded_meeting("meeting_ai.wav");
  auto answer = h.ok("transcribe_with_ai", {{"meetingId", id}});
  EXPECT_EQ(answer["status"], "completed");
  EXPECT_EQ(stored(id).status, "completed");
  auto steps = progress(id);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(totals(id), (std::set<int>{5}));
  EXPECT_TRUE(steps.back().starts_with("done|5|5|")) << steps.back();

  // An own provider without a key fails the credential check: "failed" is stored whatever
  // the status was, then the event, then the flow's text alone.
  update_settings([](records::AppSettings& s) { s.openai_api_key = ""; });
  h.clear_events();
  const std::string text = h.err("transcribe_with_ai", {{"meetingId", id}});
  EXPECT_TRUE(text.starts_with("Pipeline step failed: validate_credentials — ")) << text;
  EXPECT_EQ(stored(id).status, "failed");
  EXPECT_EQ(stored(id).error_msg, "AI transcription failed: " + text);
  EXPECT_EQ(progress(id), (std::vector<std::string>{"failed|0|0|AI transcription failed: " + text}));

  // A missing id never reaches the flow.
  h.clear_events();
  EXPECT_EQ(h.err("transcribe_with_ai"),
            "invalid args `meetingId` for command `transcribe_with_ai`: command transcribe_with_ai missing required key "
            "meetingId");
  EXPECT_TRUE(h.events().empty());
}

TEST_F(ProcessingCommands, commands_regenerate_recap_events_have_three_steps_and_failures_store_nothing) {
  install_local_llm();
  const int64_t id = processed_meeting();
  auto answer = h.ok("regenerate_recap", {{"meetingId", id}});
  EXPECT_EQ(answer["recap"]["summary"], "Local recap of the budget review.");
  EXPECT_EQ(answer["status"], "completed");
  auto steps = progress(id);
  ASSERT_GE(steps.size(), 2u);
  EXPECT_TRUE(steps.front().starts_with("summarizing|1|3|")) << steps.front();
  EXPECT_TRUE(steps.back().starts_with("done|3|3|")) << steps.back();
  EXPECT_EQ(totals(id), (std::set<int>{3}));

  // The local model fails: the flow puts back "completed"; the command adds only the event.
  install_local_llm(1);
  h.clear_events();
  const std::string failed = h.err("regenerate_recap", {{"meetingId", id}});
  EXPECT_TRUE(failed.starts_with("Pipeline step failed: local_llm_recap — Local AI summary failed: ")) << failed;
  EXPECT_EQ(stored(id).status, "completed");
  EXPECT_EQ(stored(id).error_msg, std::nullopt);
  EXPECT_EQ(progress(id).back(), "failed|0|0|AI summary failed: " + failed);

  // No transcript: refused before any change.
  auto bare = storage::create_meeting(db(), "Meeting z", "2024-05-02T10:00:00Z").value();
  ASSERT_TRUE(storage::update_meeting_status(db(), bare, "captured", std::nullopt));
  h.clear_events();
  const std::string none = h.err("regenerate_recap", {{"meetingId", bare}});
  EXPECT_EQ(none, "Meeting not in expected state for processing: Meeting has no transcript — use Re-process first");
  EXPECT_EQ(stored(bare).status, "captured");
  EXPECT_EQ(progress(bare), (std::vector<std::string>{"failed|0|0|AI summary failed: " + none}));
}

// A second run of a meeting that is still being processed is refused and changes nothing:
// the first run keeps its status and its job on the page.
TEST_F(ProcessingCommands, commands_second_run_of_a_meeting_in_processing_is_refused_without_side_effects) {
  env.set("FAKE_WHISPER_MODE", "sleep");
  env.set("FAKE_WHISPER_SLEEP_MS", "1500");
  const int64_t id = recorded_meeting("meeting_busy.wav");
  auto first = std::async(std::launch::async, [&] { return h.call("process_meeting", {{"meetingId", id}}); });
  // Wait until the first run has set "processing".
  for (int i = 0; i < 200 && stored(id).status != "processing"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(stored(id).status, "processing");
  const std::string refused = h.err("process_meeting", {{"meetingId", id}});
  EXPECT_NE(refused.find(std::to_string(id)), std::string::npos) << refused;
  EXPECT_EQ(stored(id).status, "processing");
  for (const auto& e : h.events("processing-progress")) EXPECT_NE(e.payload["step"], "failed");
  first.wait();
}

// A run that fails while the store refuses every write (its disk full) still ends
// "failed" with its own error once the store takes writes again: the failure status is
// tried again until it holds, so the meeting is not left "processing", which the page
// offers no way out of.
TEST_F(ProcessingCommands, commands_a_failure_status_the_store_refuses_at_first_is_stored_once_it_can_be) {
  const int64_t id = recorded_meeting("meeting_full.wav");
  sql("CREATE TRIGGER full_t BEFORE INSERT ON transcripts BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"
      "CREATE TRIGGER full_m BEFORE UPDATE OF status ON meetings WHEN NEW.status <> 'processing' "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  LogCapture logs;
  auto run = std::async(std::launch::async, [&] { return h.call("process_meeting", {{"meetingId", id}}); });
  // The space comes back once the failure status has been refused.
  while (!logs.contains(log::Level::Warn, "Could not store the meeting's status, trying again") &&
         run.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
  }
  sql("DROP TRIGGER full_t; DROP TRIGGER full_m;");
  const auto answer = run.get();
  const std::string error = "Pipeline step failed: save_transcript — Database error: database or disk is full";
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), error);
  EXPECT_EQ(stored(id).status, "failed");
  EXPECT_EQ(stored(id).error_msg, "Processing failed: " + error);
  EXPECT_EQ(progress(id).back(), "failed|0|0|Processing failed: " + error);
}

// Another program holds the store's write lock (a second connection's BEGIN EXCLUSIVE)
// while a run fails, for longer than the status is tried again. Every command answers the
// run's own failure and reports it last; the log names the status not stored; the true
// outcome is stored once the lock goes: by the handle's own later try while the program
// runs, else by the next start, never as "interrupted".
TEST_F(ProcessingCommands, commands_an_outcome_the_locked_store_refuses_is_answered_and_stored_later) {
  struct Case {
    std::string command;
    nlohmann::json extra;
    std::function<int64_t()> make;  // the meeting, with the run begun before the lock came
    std::string prefix;             // of the last report
    std::string locked_status;      // what the store holds while it is locked
    std::string status;             // stored in the end
    bool message_is_the_answer;     // else: no message
  };
  auto failing_recogniser = [&](const std::string& name) {
    env.set("FAKE_WHISPER_MODE", "fail");
    env.set("FAKE_WHISPER_STDERR", "decoder exploded");
    const int64_t id = recorded_meeting(name);
    EXPECT_TRUE(storage::begin_processing_run(db(), id, storage::RunKind::Processing, "captured", std::nullopt));
    return id;
  };
  const std::vector<Case> cases = {
      {"process_meeting", {}, [&] { return failing_recogniser("locked_p.wav"); }, "Processing failed: ", "processing", "failed", true},
      {"retranscribe_meeting", {{"languageOverride", "en"}}, [&] { return failing_recogniser("locked_r.wav"); },
       "Re-transcription failed: ", "processing", "failed", true},
      {"transcribe_with_ai", {},
       [&] {
         update_settings([](records::AppSettings& s) { s.use_custom_provider = true; s.openai_api_key.reset(); });
         const int64_t id = recorded_meeting("locked_c.wav");
         EXPECT_TRUE(storage::begin_processing_run(db(), id, storage::RunKind::Processing, "captured", std::nullopt));
         return id;
       },
       "AI transcription failed: ", "processing", "failed", false},
      {"regenerate_recap", {},
       [&] {
         // The flow reads the status to put back before it marks the meeting; that mark is
         // refused here, and the status to put back is kept.
         install_local_llm(1);
         return processed_meeting();
       },
       "AI summary failed: ", "completed", "completed", false},
  };
  ASSERT_TRUE(storage::lock_connection(db())->execute_batch("PRAGMA busy_timeout=20"));
  for (const bool next_start : {false, true}) {
    // While the program runs its own later try stores the outcome; for the next start that
    // try does not come in time.
    db().set_status_retry({2, std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                           next_start ? std::chrono::hours(1) : std::chrono::milliseconds(1)});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command + (next_start ? " (next start)" : " (while running)"));
      env.unset("FAKE_WHISPER_MODE");
      update_settings([](records::AppSettings& s) { s.use_custom_provider = false; s.summary_mode = SummaryMode::RuleBased; });
      const int64_t id = c.make();
      h.clear_events();
      LogCapture logs;
      sqlite3* other = nullptr;
      ASSERT_EQ(sqlite3_open((h.data_dir() / "tallywick.db").c_str(), &other), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

      nlohmann::json args = c.extra.is_null() ? nlohmann::json::object() : c.extra;
      args["meetingId"] = id;
      const std::string answer = h.err(c.command, args);
      SCOPED_TRACE(answer);
      if (c.command.ends_with("meeting")) EXPECT_NE(answer.find("decoder exploded"), std::string::npos) << answer;
      ASSERT_FALSE(progress(id).empty());
      EXPECT_EQ(progress(id).back(), "failed|0|0|" + c.prefix + answer);
      EXPECT_TRUE(logs.contains(log::Level::Error, "it is kept and stored once the store takes writes again"));
      EXPECT_TRUE(logs.any_text_contains(c.status));
      // The store holds the run's earlier status; every read shows the outcome meanwhile.
      {
        auto row = storage::lock_connection(db())->query_row(fmt::format("SELECT status FROM meetings WHERE id = {}", id));
        ASSERT_TRUE(row);
        EXPECT_EQ(row->get_text(0).value(), c.locked_status);
      }
      EXPECT_EQ(stored(id).status, c.status);
      EXPECT_EQ(storage::kept_status(db(), id).value().status, c.status);

      ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(other);
      if (next_start) {
        ASSERT_TRUE(storage::recover_stale_processing(db()));
      } else {
        while (storage::kept_status(db(), id)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_EQ(stored(id).status, c.status);
      const std::optional<std::string> message =
          c.message_is_the_answer ? std::optional(answer)
          : c.status == "failed"  ? std::optional(c.prefix + answer)
                                  : std::nullopt;
      EXPECT_EQ(stored(id).error_msg, message);
      EXPECT_FALSE(storage::kept_status(db(), id));
    }
  }
}

// The program quits while a finished meeting is transcribed again: the run stored nothing,
// so the next start gives the meeting back its status and message, with its transcript
// and recap as they were.
TEST_F(ProcessingCommands, commands_a_quit_before_a_rerun_stored_anything_leaves_the_meeting_as_it_was) {
  env.set("FAKE_WHISPER_MODE", "sleep");
  env.set("FAKE_WHISPER_SLEEP_MS", "1000");
  const std::string warning = "Low confidence transcript (quality score 0.40). Review before sharing.";
  struct Case {
    std::string command;
    nlohmann::json extra;
  };
  const std::vector<Case> cases = {{"process_meeting", {}}, {"retranscribe_meeting", {{"languageOverride", "en"}}}};
  std::vector<std::pair<int64_t, std::future<core::CommandReply>>> runs;
  for (const auto& c : cases) {
    const int64_t id = processed_meeting();
    ASSERT_TRUE(storage::update_meeting_status(db(), id, "completed", warning));
    nlohmann::json args = c.extra.is_null() ? nlohmann::json::object() : c.extra;
    args["meetingId"] = id;
    runs.emplace_back(id, std::async(std::launch::async, [&, args] { return h.call(c.command, args); }));
    while (stored(id).status != "processing") std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The quit is for good: this test's process ends after it.
  common::request_quit();
  for (auto& [id, run] : runs) {
    const auto answer = run.get();
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("cancelled"), std::string::npos) << answer.error();
  }
  ASSERT_TRUE(storage::recover_stale_processing(db()));
  for (auto& [id, run] : runs) {
    const auto meeting = stored(id);
    EXPECT_EQ(meeting.status, "completed");
    EXPECT_EQ(meeting.error_msg, warning);
    ASSERT_TRUE(meeting.transcript);
    EXPECT_EQ(meeting.transcript->content, "We reviewed the launch plan and the budget.");
    ASSERT_TRUE(meeting.recap);
    EXPECT_EQ(meeting.recap->summary, "Old summary.");
  }
}

// A run holds its meeting from its first step to its last, also while it writes the
// recap after the stored transcript ("transcribed"): delete is refused meanwhile, and
// accepted once the run let go.
TEST_F(ProcessingCommands, commands_delete_is_refused_while_a_run_holds_the_meeting) {
  const int64_t id = processed_meeting();
  ASSERT_TRUE(storage::update_meeting_status(db(), id, "transcribed", std::nullopt));
  {
    auto claim = pipeline::MeetingRunClaim::take(*h.state, id);
    ASSERT_TRUE(claim);
    EXPECT_EQ(h.err("delete_meeting", {{"id", id}}),
              "Cannot delete a meeting while it is being processed. Wait for processing to finish or restart the app.");
    EXPECT_TRUE(storage::get_meeting_detail(db(), id));
  }
  EXPECT_TRUE(h.call("delete_meeting", {{"id", id}}));
  EXPECT_FALSE(storage::get_meeting_detail(db(), id));
}

// ---- Cancelling a run ---------------------------------------------------------------------

// A run is cancelled in the middle of what it does: its children are gone when the cancel
// answers 1, the command that started it answers the cancelled text and last reports
// "cancelled", and the meeting reads exactly as before the run, also when the run had
// already replaced its transcript and removed its recap.
TEST_F(ProcessingCommands, commands_cancel_processing_stops_the_run_and_puts_the_meeting_back) {
  struct Case {
    std::string name;
    std::string command;
    nlohmann::json extra;
    bool processed;      // else a meeting never processed ("captured")
    double secs;
    std::string child;   // what runs when the cancel comes
    std::size_t children;
  };
  const std::vector<Case> cases = {
      {"a captured meeting, two chunks of four under way", "process_meeting", {}, false, 900.0, "whisper-cli", 2},
      {"a completed meeting transcribed again, two chunks of four under way", "retranscribe_meeting",
       {{"languageOverride", "en"}}, true, 900.0, "whisper-cli", 2},
      {"a completed meeting processed again, while the local model writes the recap", "process_meeting", {}, true,
       40.0, "llama-cli", 1},
      {"a recap written anew", "regenerate_recap", {}, true, 40.0, "llama-cli", 1},
  };
  // The first two chunks are recognised at once, the last two run until they are ended.
  update_settings([](records::AppSettings& s) { s.parallel_chunks = 2; });
  const fs::path script = h.tmp.path() / "chunks.json";
  write_file(script, R"({"chunk_2.wav": {"mode": "sleep"}, "chunk_3.wav": {"mode": "sleep"}})");
  env.set("FAKE_WHISPER_SCRIPT", script.string());
  env.set("FAKE_WHISPER_SLEEP_MS", "120000");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(h.tmp.path() / "whisper_runs.jsonl");
    if (c.child == "llama-cli") {
      install_local_llm();
      write_file(h.data_dir() / "bin" / "llama_sleep_ms", "120000");
    } else {
      update_settings([](records::AppSettings& s) { s.summary_mode = SummaryMode::RuleBased; });
    }
    const int64_t id = c.processed ? processed_meeting(c.secs) : recorded_meeting("captured.wav", c.secs);
    if (c.processed) {
      // The recap's action item beside one of the user's, the quality and a message.
      ASSERT_TRUE(storage::replace_meeting_action_items(db(), id, {{"Send the budget", "Ana", std::nullopt}}));
      ASSERT_TRUE(storage::insert_action_item(db(), id, {"Book the room", std::nullopt, std::nullopt}));
      ASSERT_TRUE(storage::set_meeting_quality(db(), id, 0.8, "high", "en"));
      ASSERT_TRUE(storage::update_meeting_status(db(), id, "completed", "Part of the recording is missing: 1:00–2:00."));
    }
    const std::string before = as_read(id);
    h.clear_events();
    nlohmann::json args = c.extra.is_null() ? nlohmann::json::object() : c.extra;
    args["meetingId"] = id;
    auto run = std::async(std::launch::async, [&, args] { return h.call(c.command, args); });
    if (c.child == "whisper-cli") {
      // Chunks 1 and 2 are done before 3 and 4 begin.
      const fs::path runs = h.tmp.path() / "whisper_runs.jsonl";
      for (int i = 0; i < 2000 && read_whisper_runs(runs).size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(read_whisper_runs(runs).size(), 2u);
    }
    ASSERT_TRUE(wait_children(c.child, c.children));
    if (c.child == "llama-cli" && c.command == "process_meeting") {
      // The new transcript has replaced the earlier one, and the recap is gone with it.
      EXPECT_EQ(stored(id).status, "transcribed");
      EXPECT_FALSE(stored(id).recap);
    }

    EXPECT_EQ(h.ok("cancel_processing", {{"meetingId", id}}), 1);
    EXPECT_TRUE(children_named(c.child).empty());
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto answer = run.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Processing was cancelled.");
    EXPECT_EQ(as_read(id), before);
    EXPECT_FALSE(storage::status_before_run(db(), id).value());  // no run left to recover
    const auto steps = progress(id);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), "cancelled|0|0|Processing was cancelled.");
    for (const auto& step : steps) EXPECT_FALSE(step.starts_with("done|") || step.starts_with("failed|")) << step;
    // Nothing runs for it any more.
    EXPECT_EQ(h.ok("cancel_processing", {{"meetingId", id}}), 0);
    ASSERT_TRUE(h.call("delete_meeting", {{"id", id}}));
  }
}

// A cloud transcription is cancelled while the service has not answered its upload yet:
// the transfer ends at once, is not tried again, and nothing of the run stays.
TEST_F(ProcessingCommands, commands_cancel_processing_ends_a_cloud_transcription_in_flight) {
  FakeHttpServer cloud;
  std::promise<void> arrived;
  std::atomic<bool> answered{false};
  std::atomic<int> uploads{0};
  cloud.handle("POST", "/openai/deployments/whisper/audio/transcriptions", [&](const RecordedRequest&) {
    if (uploads.fetch_add(1) == 0) arrived.set_value();
    // A service slow to answer: until the case ends.
    for (int i = 0; i < 6000 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ScriptedResponse::json(200, R"({"text":"Too late.","segments":[]})");
  });
  struct Release {
    std::atomic<bool>& answered;
    ~Release() { answered = true; }
  } release{answered};
  // No local model: the cloud transcribes, with the own key at the deployment's address.
  fs::remove(h.data_dir() / "models" / "ggml-small.en-q5_1.bin");
  update_settings([&](records::AppSettings& s) {
    s.use_custom_provider = true;
    s.openai_api_key = "sk-own";
    s.openai_endpoint = cloud.base_url();
    s.azure_whisper_deployment = "whisper";
    s.summary_mode = SummaryMode::RuleBased;
  });
  const int64_t id = recorded_meeting("cloud.wav");
  const std::string before = as_read(id);
  auto run = std::async(std::launch::async, [&] { return h.call("transcribe_with_ai", {{"meetingId", id}}); });
  ASSERT_EQ(arrived.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

  EXPECT_EQ(h.ok("cancel_processing", {{"meetingId", id}}), 1);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto answer = run.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Processing was cancelled.");
  EXPECT_EQ(as_read(id), before);
  EXPECT_EQ(progress(id).back(), "cancelled|0|0|Processing was cancelled.");
  EXPECT_EQ(uploads.load(), 1);
}

// A cancel answers 0 when nothing runs for the meeting, and stops only the meeting's own run:
// another meeting's run, whose language model works meanwhile, goes on to its end.
TEST_F(ProcessingCommands, commands_cancel_processing_of_one_meeting_leaves_other_runs_alone) {
  EXPECT_EQ(h.ok("cancel_processing", {{"meetingId", 999}}), 0);
  const int64_t other = processed_meeting();
  EXPECT_EQ(h.ok("cancel_processing", {{"meetingId", other}}), 0);
  install_local_llm();
  write_file(h.data_dir() / "bin" / "llama_sleep_ms", "3000");
  const fs::path script = h.tmp.path() / "slow.json";
  write_file(script, R"({"cancelled.wav": {"mode": "sleep"}})");
  env.set("FAKE_WHISPER_SCRIPT", script.string());
  env.set("FAKE_WHISPER_SLEEP_MS", "120000");
  const int64_t cancelled = recorded_meeting("cancelled.wav");
  const std::string before = as_read(cancelled);
  auto first = std::async(std::launch::async, [&] { return h.call("process_meeting", {{"meetingId", cancelled}}); });
  auto second = std::async(std::launch::async, [&] { return h.call("regenerate_recap", {{"meetingId", other}}); });
  ASSERT_TRUE(wait_children("whisper-cli", 1));
  ASSERT_TRUE(wait_children("llama-cli", 1));

  EXPECT_EQ(h.ok("cancel_processing", {{"meetingId", cancelled}}), 1);
  EXPECT_TRUE(children_named("whisper-cli").empty());
  const auto stopped = first.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Processing was cancelled.");
  EXPECT_EQ(as_read(cancelled), before);
  // The other run's model was not ended: its recap is the one stored.
  const auto finished = second.get();
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(stored(other).status, "completed");
  EXPECT_EQ(stored(other).recap->summary, "Local recap of the budget review.");
  EXPECT_TRUE(progress(other).back().starts_with("done|3|3|")) << progress(other).back();
  EXPECT_EQ(h.ok("cancel_processing", {{"meetingId", other}}), 0);
}

}  // namespace
// Another program holds the store's write lock (a second connection's BEGIN EXCLUSIVE) while
// the run stores its recap. The recap is tried again as the status is: a lock that goes within
// the retry window lets it in and the meeting ends "completed"; one held past it leaves the
// meeting "transcribed", and the answer and the stored message say the recap was not stored.
TEST_F(ProcessingCommands, commands_a_recap_the_locked_store_refuses_is_tried_again_then_told_as_not_stored) {
  install_local_llm();
  write_file(h.data_dir() / "bin" / "llama_sleep_ms", "600");
  ASSERT_TRUE(storage::lock_connection(db())->execute_batch("PRAGMA busy_timeout=20"));
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "lock released within the window" : "lock held past the window");
    using std::chrono::milliseconds;
    db().set_status_retry(released ? storage::StatusRetry{40, milliseconds(50), milliseconds(100), milliseconds(50)}
                                   : storage::StatusRetry{3, milliseconds(5), milliseconds(5), std::chrono::hours(1)});
    const int64_t id = recorded_meeting(released ? "recap_lock_a.wav" : "recap_lock_b.wav");
    h.clear_events();
    LogCapture logs;
    auto run = std::async(std::launch::async, [&] { return h.call("process_meeting", {{"meetingId", id}}); });
    // The language model is at work: the transcript is stored, the recap is next.
    auto at_recap = [&] {
      const auto steps = progress(id);
      return std::find(steps.begin(), steps.end(), "summarizing|3|5|Generating recap with local AI...") != steps.end();
    };
    while (!at_recap() && run.wait_for(milliseconds(5)) != std::future_status::ready) {
    }
    if (!at_recap()) {
      auto r = run.get();
      for (auto& p : progress(id)) ADD_FAILURE() << p;
      FAIL() << (r ? *r : r.error());
    }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((h.data_dir() / "tallywick.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    if (released) {
      while (!logs.contains(log::Level::Warn, "Could not store the recap, trying again")) {
        ASSERT_NE(run.wait_for(milliseconds(5)), std::future_status::ready);
      }
      std::this_thread::sleep_for(milliseconds(500));
      ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    const auto answer = run.get();
    if (!released) ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    ASSERT_TRUE(answer) << answer.error();
    const auto detail = nlohmann::json::parse(*answer);
    if (released) {
      EXPECT_EQ(detail["status"], "completed");
      EXPECT_EQ(detail["recap"]["summary"], "Local recap of the budget review.");
      ASSERT_TRUE(stored(id).recap);
      EXPECT_EQ(stored(id).status, "completed");
      continue;
    }
    const std::string notice = "The recap could not be stored: Database error: database is locked.";
    EXPECT_EQ(detail["status"], "transcribed");
    EXPECT_TRUE(detail["recap"].is_null());
    ASSERT_TRUE(detail["errorMsg"].is_string());
    EXPECT_TRUE(detail["errorMsg"].get<std::string>().ends_with(notice)) << detail["errorMsg"];
    // The store took the message once the lock went (the status kept until then).
    EXPECT_EQ(storage::store_kept_statuses(db()), 0u);
    EXPECT_FALSE(stored(id).recap);
    EXPECT_EQ(stored(id).status, "transcribed");
    EXPECT_TRUE(stored(id).error_msg.value_or("").ends_with(notice)) << stored(id).error_msg.value_or("");
  }
}

// A re-run that fails before it makes a transcript (the recogniser fails) leaves a finished
// meeting as it was: its status, its message (a missing part's notice) followed by what
// happened, its transcript, recap and processing time; the page is told the run failed. A
// second failure does not repeat the notice.
TEST_F(ProcessingCommands, commands_a_failed_rerun_keeps_the_earlier_status_message_and_processing_time) {
  env.set("FAKE_WHISPER_MODE", "fail");
  env.set("FAKE_WHISPER_STDERR", "decoder exploded");
  const std::string missing = "Part of the recording is missing from the transcript: 14:00–18:00.";
  struct Case {
    std::string command;
    nlohmann::json extra;
    std::string prefix;
  };
  const std::vector<Case> cases = {{"process_meeting", {}, "Processing failed: "},
                                   {"retranscribe_meeting", {{"languageOverride", "en"}}, "Re-transcription failed: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const int64_t id = processed_meeting();
    ASSERT_TRUE(storage::update_meeting_status(db(), id, "completed", missing));
    ASSERT_TRUE(storage::set_processing_time(db(), id, 42.0));
    const auto before = stored(id);
    nlohmann::json args = c.extra.is_null() ? nlohmann::json::object() : c.extra;
    args["meetingId"] = id;
    for (int round = 0; round < 2; ++round) {
      h.clear_events();
      const std::string answer = h.err(c.command, args);
      SCOPED_TRACE(answer);
      const std::string notice_start = std::string(pipeline::kFailedRerunNotice);
      const std::size_t at = answer.find(notice_start);
      ASSERT_NE(at, std::string::npos);
      const std::string notice = answer.substr(at);
      EXPECT_NE(notice.find("decoder exploded"), std::string::npos);
      EXPECT_TRUE(notice.ends_with(". The earlier transcript and recap are kept.")) << notice;
      const auto after = stored(id);
      EXPECT_EQ(after.status, "completed");
      EXPECT_EQ(after.error_msg, missing + "\n\n" + notice);
      EXPECT_EQ(after.processing_time_secs, 42.0);
      ASSERT_TRUE(after.transcript);
      EXPECT_EQ(after.transcript->content, before.transcript->content);
      ASSERT_TRUE(after.recap);
      EXPECT_EQ(after.recap->summary, "Old summary.");
      ASSERT_FALSE(progress(id).empty());
      EXPECT_EQ(progress(id).back(), "failed|0|0|" + c.prefix + answer);
    }
  }
}

// A failed regeneration puts back the meeting's status with its message (here a missing part's
// notice), and its recap stays.
TEST_F(ProcessingCommands, commands_a_failed_cloud_regeneration_keeps_the_missing_part_notice) {
  FakeHttpServer cloud;  // answers nothing it was not told: every request fails
  update_settings([&](records::AppSettings& s) {
    s.use_custom_provider = true;
    s.openai_api_key = "sk-own";
    s.openai_endpoint = cloud.base_url();
    s.summary_mode = SummaryMode::LlmCloud;
  });
  const std::string missing = "Part of the recording is missing from the transcript: 14:00–18:00.";
  const int64_t id = processed_meeting();
  ASSERT_TRUE(storage::update_meeting_status(db(), id, "completed", missing));
  const std::string answer = h.err("regenerate_recap", {{"meetingId", id}});
  EXPECT_TRUE(answer.starts_with("Pipeline step failed: llm_recap — AI summary failed: ")) << answer;
  const auto after = stored(id);
  EXPECT_EQ(after.status, "completed");
  EXPECT_EQ(after.error_msg, missing);
  ASSERT_TRUE(after.recap);
  EXPECT_EQ(after.recap->summary, "Old summary.");
  EXPECT_EQ(progress(id).back(), "failed|0|0|AI summary failed: " + answer);
}

// Generate Summary after a refused re-transcription recaps the transcript the meeting kept,
// never the rejected loop; and a meeting whose stored transcript the gate rejected is refused
// whatever status a failed re-run of it left.
TEST_F(ProcessingCommands, commands_regenerate_after_a_rejected_rerun_recaps_the_kept_transcript_only) {
  install_local_llm();
  const auto script = h.tmp.path() / "whisper_script.json";
  write_file(script, nlohmann::json({{"done.wav", {{"texts", {"Subtitles by amara.org", "Thanks for watching!"}}}},
                                     {"loop.wav", {{"texts", {"Subtitles by amara.org", "Thanks for watching!"}}}}})
                         .dump());
  env.set("FAKE_WHISPER_SCRIPT", script.string());
  const int64_t id = processed_meeting();
  const std::string rejected = h.err("retranscribe_meeting", {{"meetingId", id}, {"languageOverride", "en"}});
  ASSERT_NE(rejected.find(pipeline::kRejectedRunNotice), std::string::npos) << rejected;
  auto answer = h.ok("regenerate_recap", {{"meetingId", id}});
  EXPECT_EQ(answer["status"], "completed");
  const std::string prompt = read_file(h.data_dir() / "bin" / "llama_prompt.txt");
  EXPECT_NE(prompt.find("We reviewed the launch plan and the budget."), std::string::npos);
  EXPECT_EQ(prompt.find("Subtitles by amara.org"), std::string::npos);

  // The loop was stored (no earlier transcript); a failed re-run of it keeps its status.
  const int64_t loop = recorded_meeting("loop.wav");
  (void)h.err("process_meeting", {{"meetingId", loop}});
  ASSERT_EQ(stored(loop).status, "transcription-failed");
  env.set("FAKE_WHISPER_MODE", "fail");
  (void)h.err("process_meeting", {{"meetingId", loop}});
  EXPECT_EQ(stored(loop).status, "transcription-failed");
  // Whatever status is stored, the quality mark refuses the recap.
  ASSERT_TRUE(storage::update_meeting_status(db(), loop, "failed", "Processing failed: crashed"));
  const std::string refused = h.err("regenerate_recap", {{"meetingId", loop}});
  EXPECT_NE(refused.find("failed the quality check"), std::string::npos) << refused;
  EXPECT_FALSE(stored(loop).recap);
  EXPECT_EQ(stored(loop).status, "failed");
}

}  // namespace tw::test

namespace tw::test {
namespace {

// The recogniser fails while the disk under the data folder is full: neither the store nor
// the kept file take the failure. The command still fails with the run's own failure and
// reports it last, the meeting reads "failed" with it meanwhile, and the failure is stored
// once the disk takes writes again: never "processing" for good, never "captured" at a start.
TEST(ProcessingCommandsFullDisk, commands_a_run_failing_on_a_full_data_disk_answers_its_failure_and_stores_it_later) {
  CommandHarness h(CommandHarness::Options{.manage_state = false});
  SmallDisk disk(h.data_dir(), 24u << 20);
  if (!disk.mounted()) GTEST_SKIP() << "a full disk needs a tmpfs mount";
  h.manage_state();
  ScopedEnv env;
  env.set("FAKE_WHISPER_LOG", (h.tmp.path() / "whisper_runs.jsonl").string());
  env.set("FAKE_WHISPER_STDERR", "decoder exploded");
  env.set("OSTREVIN_API_BASE", "http://127.0.0.1:9/api");
  // The recogniser waits, while it runs, until the test has filled the disk, then fails.
  const fs::path gather = h.tmp.path() / "gather";
  env.set("FAKE_WHISPER_GATHER_DIR", gather.string());
  const fs::path script = h.tmp.path() / "whisper_script.json";
  write_file(script, nlohmann::json({{"full.wav", {{"mode", "fail"}, {"gather", {{"group", "g"}, {"count", 2}}}}}}).dump());
  env.set("FAKE_WHISPER_SCRIPT", script.string());
  fs::create_directories(h.data_dir() / "audio");
  fs::create_symlink(FAKE_WHISPER_CLI, h.data_dir() / "bin" / "whisper-cli");
  write_file(h.data_dir() / "models" / "ggml-small.en-q5_1.bin", "model");
  storage::Database& db = *h.state->db;
  db.set_status_retry({2, std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(20)});
  const fs::path wav = h.data_dir() / "audio" / "full.wav";
  write_two_source_meeting(wav, 20.0);
  const int64_t id = storage::create_meeting(db, "Meeting 2024-05-02 10:00", "2024-05-02T10:00:00Z").value();
  ASSERT_TRUE(storage::finish_meeting(db, id, "2024-05-02T10:30:00Z", 20.0, wav.string()));
  // The run's first write ("processing") still finds room; the disk is full from then on.
  std::atomic<bool> filled = false;
  std::thread filler([&] {
    std::error_code ec;
    while (!fs::exists(gather / "g", ec) || fs::is_empty(gather / "g", ec))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
      std::ofstream out(h.data_dir() / "filler", std::ios::binary);
      const std::string block(1 << 20, 'x');
      while (out.write(block.data(), block.size())) {}
    }
    {
      std::ofstream out(h.data_dir() / "filler2", std::ios::binary);
      while (out.put('x')) {}
    }
    filled = true;
    write_file(gather / "g" / "test", "");
  });
  const std::string answer = h.err("process_meeting", {{"meetingId", id}});
  filler.join();
  ASSERT_TRUE(filled);
  EXPECT_NE(answer.find("decoder exploded"), std::string::npos) << answer;
  std::vector<std::string> steps;
  for (const auto& e : h.events("processing-progress"))
    if (e.payload["meetingId"] == id) steps.push_back(e.payload["step"].get<std::string>() + "|" + e.payload["message"].get<std::string>());
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), "failed|Processing failed: " + answer);
  const auto shown = h.ok("get_meeting", {{"id", id}});
  EXPECT_EQ(shown["status"], "failed");
  EXPECT_EQ(shown["errorMsg"], answer);
  // A crash now still leaves the failure for the next start: the place the run reserved
  // beside the store when it began holds it.
  const auto on_disk = nlohmann::json::parse(read_file(h.data_dir() / "kept-statuses" / fmt::format("{}.json", id)));
  EXPECT_EQ(on_disk["status"], "failed");
  EXPECT_EQ(on_disk["errorMsg"], answer);

  fs::remove(h.data_dir() / "filler");
  fs::remove(h.data_dir() / "filler2");
  for (int i = 0; i < 500 && storage::kept_status(db, id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(storage::kept_status(db, id));
  ASSERT_TRUE(storage::recover_stale_processing(db));
  const auto stored = storage::get_meeting_detail(db, id).value();
  EXPECT_EQ(stored.status, "failed");
  EXPECT_EQ(stored.error_msg, answer);
}

}  // namespace
}  // namespace tw::test
namespace tw::test {
namespace {

// A self-hosted OpenAI-compatible server started with an API key (as llama-server and
// whisper-server are): it answers only "Authorization: Bearer <its key>", the transcription
// with its text alone, and refuses anything else with its own error object.
class KeyedServer {
 public:
  explicit KeyedServer(std::string key) : key_(std::move(key)) {
    serve("/v1/audio/transcriptions", R"({"text":"We reviewed the launch plan and the budget for the next quarter."})");
    serve("/v1/chat/completions",
          R"({"choices":[{"finish_reason":"stop","message":{"content":"{\"summary\":\"Launch plan and budget.\",)"
          R"(\"key_points\":[],\"action_items\":[],\"decisions\":[]}"}}]})");
  }
  FakeHttpServer server;

 private:
  void serve(const std::string& path, std::string answer) {
    server.handle("POST", path, [this, answer](const RecordedRequest& r) {
      if (r.header("Authorization") != "Bearer " + key_ || r.header("api-key"))
        return ScriptedResponse::json(401, R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})");
      return ScriptedResponse::json(200, answer);
    });
  }
  std::string key_;
};

// With no Azure deployment set, the own endpoint is spoken to in the OpenAI form: the run
// transcribes (keeping a text that came without segments) and recaps through it; with a
// wrong key the meeting's message holds the server's own sentence once.
TEST_F(ProcessingCommands, commands_a_self_hosted_server_with_a_key_transcribes_and_recaps) {
  KeyedServer keyed("sk-own-key-0123456789");
  fs::remove(h.data_dir() / "models" / "ggml-small.en-q5_1.bin");
  update_settings([&](records::AppSettings& s) {
    s.use_custom_provider = true;
    s.openai_api_key = "sk-own-key-0123456789";
    s.openai_endpoint = keyed.server.base_url();
    s.cloud_transcription_model = "whisper-large-v3-turbo";
    s.cloud_chat_model = "llama-3.3";
    s.summary_mode = SummaryMode::LlmCloud;
  });
  const int64_t id = recorded_meeting("keyed.wav");
  auto answer = h.call("transcribe_with_ai", {{"meetingId", id}});
  ASSERT_TRUE(answer) << answer.error();
  const auto done = stored(id);
  EXPECT_EQ(done.status, "completed");
  ASSERT_TRUE(done.transcript);
  EXPECT_NE(done.transcript->content.find("We reviewed the launch plan and the budget"), std::string::npos);
  ASSERT_FALSE(done.transcript->segments.empty());
  ASSERT_TRUE(done.recap);
  EXPECT_EQ(done.recap->summary, "Launch plan and budget.");
  const auto uploads = keyed.server.requests_to("/v1/audio/transcriptions");
  ASSERT_FALSE(uploads.empty());
  EXPECT_EQ(uploads[0].part("model")->content, "whisper-large-v3-turbo");
  const auto chats = keyed.server.requests_to("/v1/chat/completions");
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(chats[0].body)["model"], "llama-3.3");
  EXPECT_EQ(keyed.server.request_count(), uploads.size() + chats.size());

  update_settings([](records::AppSettings& s) { s.openai_api_key = "sk-wrong-key-0123456789"; });
  const int64_t refused = recorded_meeting("refused.wav");
  const std::string error = h.err("transcribe_with_ai", {{"meetingId", refused}});
  const auto failed = stored(refused);
  EXPECT_EQ(failed.status, "failed");
  ASSERT_TRUE(failed.error_msg);
  for (const std::string& text : {error, *failed.error_msg, progress(refused).back()}) {
    const auto at = text.find("401 Unauthorized: Invalid API Key");
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find("Invalid API Key", at + 30), std::string::npos) << text;
    EXPECT_EQ(text.find('{'), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tw::test
