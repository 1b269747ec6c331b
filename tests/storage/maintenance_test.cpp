// Start-up maintenance: stale runs and the audio retention with the companions of a
// recording.
#include "storage/meetings.hpp"
#include "recording_files/recording_files.hpp"
#include "storage/settings_repo.hpp"
#include "storage/transcripts.hpp"
#include "support/storage_fixture.hpp"

#include <functional>

namespace tw::test {
namespace {

class MaintenanceTest : public AudioFolderTest {
 protected:
  // A meeting created `created_at`, with a transcript of `source` ("none" is the placeholder
  // of a meeting no speech model could transcribe).
  int64_t transcribed(std::string_view status, std::string_view created_at, std::optional<std::string> path,
                      std::string source = "small") {
    const int64_t id = meeting(status, created_at, std::move(path));
    EXPECT_TRUE(storage::insert_transcript(db(), id, {"en", "We agreed on the plan.", {}, std::move(source)}));
    return id;
  }

  // A meeting made over the path of its own recording, and whether the retention of 30
  // days deletes that recording.
  struct RetentionCase {
    std::string name;
    std::function<int64_t(const std::string& path)> make;
    bool deleted;
  };
  // One retention run over every case: its count, and each recording deleted (its path
  // cleared) or kept (with its path) as the case says.
  void expect_retention(const std::vector<RetentionCase>& cases, int first_name) {
    std::vector<std::pair<int64_t, std::filesystem::path>> made;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto wav = recording(fmt::format("meeting_{}.wav", first_name + static_cast<int>(i)), 100);
      made.emplace_back(cases[i].make(wav.string()), wav);
    }
    uint32_t expected = 0;
    for (const auto& c : cases) expected += c.deleted ? 1 : 0;
    EXPECT_EQ(storage::cleanup_expired_audio(db(), 30).value(), expected);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      const auto& [id, wav] = made[i];
      EXPECT_EQ(std::filesystem::exists(wav), !cases[i].deleted);
      EXPECT_EQ(scalar_text(fmt::format("SELECT audio_path FROM meetings WHERE id = {}", id)),
                cases[i].deleted ? std::nullopt : std::optional<std::string>(wav.string()));
    }
  }
};

TEST_F(MaintenanceTest, StaleProcessingBecomesFailedWithoutTouchingUpdatedAt) {
  auto a = meeting("processing", "datetime('now')", std::nullopt);
  meeting("completed", "datetime('now')", std::nullopt);
  exec(fmt::format("UPDATE meetings SET updated_at = 'kept' WHERE id = {}", a));
  LogCapture logs;
  auto recovered = storage::recover_stale_processing(db()).value();
  EXPECT_EQ(recovered.failed, 1u);
  EXPECT_EQ(recovered.total(), 1u);
  EXPECT_EQ(scalar_text(fmt::format("SELECT status FROM meetings WHERE id = {}", a)), "failed");
  EXPECT_EQ(scalar_text(fmt::format("SELECT error_msg FROM meetings WHERE id = {}", a)),
            "Processing was interrupted (app restart). Click Retry to re-run.");
  EXPECT_EQ(scalar_text(fmt::format("SELECT updated_at FROM meetings WHERE id = {}", a)), "kept");
  auto told = logs.find(log::Level::Warn, "Startup: 1 meeting(s) still processing from an earlier run marked 'failed'");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].field("count"), "1");
  logs.clear();
  EXPECT_EQ(storage::recover_stale_processing(db()).value().total(), 0u);
  EXPECT_FALSE(logs.contains("Startup:"));
}

// The record a run keeps beside "processing" tells the start what a crash or a quit cut
// off: a run that stored nothing (a recap regeneration, or a full run cut off before its
// transcript) gives the meeting its status and message from before it back, a full run
// that had stored its transcript keeps it and is named, and a run that ended leaves
// nothing behind.
TEST_F(MaintenanceTest, InterruptedRunsAreRecoveredByTheirRecord) {
  using storage::RunKind;
  auto status_of = [&](int64_t id) {
    return scalar_text(fmt::format("SELECT status || '|' || COALESCE(error_msg, 'NULL') FROM meetings WHERE id = {}", id));
  };
  const int64_t regenerated = meeting("completed", "datetime('now')", std::nullopt);
  ASSERT_TRUE(storage::begin_processing_run(db(), regenerated, RunKind::Regeneration, "completed", "Low confidence"));
  EXPECT_EQ(status_of(regenerated), "processing|NULL");
  const int64_t recap_phase = meeting("captured", "datetime('now')", std::nullopt);
  ASSERT_TRUE(storage::begin_processing_run(db(), recap_phase, RunKind::Processing, "captured", std::nullopt));
  ASSERT_TRUE(storage::update_meeting_status(db(), recap_phase, "transcribed", std::nullopt));
  const int64_t transcribing = meeting("completed", "datetime('now')", std::nullopt);
  ASSERT_TRUE(storage::begin_processing_run(db(), transcribing, RunKind::Processing, "completed", "Part missing"));
  // A full run of a meeting that was "transcribed" already, cut off before it stored
  // anything: it is "transcribed" again as it was, and no recap was being written.
  const int64_t rerun = meeting("transcribed", "datetime('now')", std::nullopt);
  ASSERT_TRUE(storage::begin_processing_run(db(), rerun, RunKind::Processing, "transcribed", "Low confidence"));
  const int64_t ended = meeting("transcribed", "datetime('now')", std::nullopt);
  ASSERT_TRUE(storage::begin_processing_run(db(), ended, RunKind::Processing, "captured", std::nullopt));
  ASSERT_TRUE(storage::update_meeting_status(db(), ended, "transcribed", std::nullopt));
  ASSERT_TRUE(storage::end_processing_run(db(), ended));
  const int64_t unrecorded = meeting("processing", "datetime('now')", std::nullopt);

  LogCapture logs;
  auto recovered = storage::recover_stale_processing(db()).value();
  EXPECT_EQ(recovered.restored, 3u);
  EXPECT_EQ(recovered.recap_interrupted, 1u);
  EXPECT_EQ(recovered.failed, 1u);
  EXPECT_EQ(status_of(regenerated), "completed|Low confidence");
  EXPECT_EQ(status_of(recap_phase), "transcribed|" + std::string(storage::kRecapInterruptedMessage));
  EXPECT_EQ(status_of(transcribing), "completed|Part missing");
  EXPECT_EQ(status_of(rerun), "transcribed|Low confidence");
  EXPECT_EQ(status_of(ended), "transcribed|NULL");
  EXPECT_EQ(status_of(unrecorded), "failed|" + std::string(storage::kInterruptedMessage));
  // The log tells each outcome with its own count.
  EXPECT_EQ(logs.find(log::Level::Info, "Startup: 3 interrupted run(s) had stored nothing; their meeting(s) read as before the run").size(), 1u);
  EXPECT_EQ(logs.find(log::Level::Warn, "Startup: 1 run(s) were interrupted while the recap was being written; the transcript is kept").size(), 1u);
  EXPECT_EQ(logs.find(log::Level::Warn, "Startup: 1 meeting(s) still processing from an earlier run marked 'failed'").size(), 1u);
  EXPECT_EQ(storage::recover_stale_processing(db()).value().total(), 0u);
}

TEST_F(MaintenanceTest, RetentionDeletesOldRecordingsWithCompanionsAndMarker) {
  auto wav = recording("meeting_1.wav", 100);
  recording("meeting_1_mic.wav", 100);
  recording("meeting_1_lb.wav", 100);
  write_file(recording_files::marker_path(wav), "");
  auto keep_wav = recording("meeting_2.wav", 100);
  auto old_done = transcribed("completed", "datetime('now', '-31 days')", wav.string());
  auto old_captured = meeting("captured", "datetime('now', '-31 days')", keep_wav.string());
  auto recent = transcribed("completed", "datetime('now', '-29 days')", keep_wav.string());
  auto gone = transcribed("transcribed", "datetime('now', '-40 days')", audio("missing.wav").string());
  LogCapture logs;
  EXPECT_EQ(storage::cleanup_expired_audio(db(), 30).value(), 2u);
  for (auto name : {"meeting_1.wav", "meeting_1_mic.wav", "meeting_1_lb.wav", "meeting_1.wav.autodetect"})
    EXPECT_FALSE(std::filesystem::exists(audio(name))) << name;
  EXPECT_TRUE(std::filesystem::exists(keep_wav));
  auto path_of = [&](int64_t id) { return scalar_text(fmt::format("SELECT audio_path FROM meetings WHERE id = {}", id)); };
  EXPECT_EQ(path_of(old_done), std::nullopt);
  EXPECT_EQ(path_of(gone), std::nullopt);
  EXPECT_EQ(path_of(old_captured), keep_wav.string());
  EXPECT_EQ(path_of(recent), keep_wav.string());
  EXPECT_EQ(logs.find(log::Level::Info, "Deleted expired audio file").size(), 1u);
  auto done = logs.find(log::Level::Info, "Audio retention cleanup complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("cleaned"), "2");
  EXPECT_EQ(done[0].field("retention_days"), "30");
}

// Audio goes only when its meeting holds a transcript that passed the quality gate: the
// recording of a meeting never transcribed, failed, rejected or under way is what its Retry
// runs on, however old.
TEST_F(MaintenanceTest, RetentionKeepsTheOnlyAudioOfMeetingsNeverTranscribed) {
  const std::string old = "datetime('now', '-31 days')";
  const std::vector<RetentionCase> cases = {
      {"completed", [&](const std::string& p) { return transcribed("completed", old, p); }, true},
      {"transcribed", [&](const std::string& p) { return transcribed("transcribed", old, p); }, true},
      {"captured", [&](const std::string& p) { return meeting("captured", old, p); }, false},
      {"failed without transcript", [&](const std::string& p) { return meeting("failed", old, p); }, false},
      {"failed with the earlier transcript", [&](const std::string& p) { return transcribed("failed", old, p); }, false},
      {"transcription-failed", [&](const std::string& p) { return transcribed("transcription-failed", old, p); }, false},
      {"processing", [&](const std::string& p) { return transcribed("processing", old, p); }, false},
      {"completed without transcript", [&](const std::string& p) { return meeting("completed", old, p); }, false},
      {"placeholder only", [&](const std::string& p) { return transcribed("completed", old, p, "none"); }, false},
      {"recap of a rejected transcript",
       [&](const std::string& p) {
         const int64_t id = transcribed("completed", old, p);
         EXPECT_TRUE(storage::set_meeting_quality(db(), id, 0.12, std::nullopt, "en"));
         return id;
       },
       false},
  };
  expect_retention(cases, 10);
}

// A transcript that misses a part (a chunk the recogniser could not transcribe) has its
// only copy of those minutes in the recording: the notice over the part in the transcript
// or the meeting's message keeps the audio, however old, until a whole transcript replaces
// that one.
TEST_F(MaintenanceTest, RetentionKeepsTheAudioOfAPartMissingFromTheTranscript) {
  const std::string old = "datetime('now', '-40 days')";
  const std::string message = "Part of the recording is missing from the transcript: 9:30\u201313:30.";
  const std::string notice =
      "We agreed. \u26A0\uFE0F [Transcription missing 9:30\u201313:30 \u2014 chunk 3 could not be transcribed: "
      "whisper-cli exited with code 1] Then the budget.";
  auto with = [&](const std::string& path, std::string content, std::optional<std::string> error_msg) {
    const int64_t id = meeting("completed", old, path);
    EXPECT_TRUE(storage::insert_transcript(db(), id, {"en", std::move(content), {}, "small"}));
    EXPECT_TRUE(storage::update_meeting_status(db(), id, "completed", error_msg));
    return id;
  };
  const std::vector<RetentionCase> cases = {
      {"notice and message, as a run stores them", [&](const std::string& p) { return with(p, notice, message); }, false},
      {"message behind a low-confidence warning",
       [&](const std::string& p) {
         return with(p, "We agreed.", "Low confidence transcript (quality score 0.55): few words " + message);
       },
       false},
      {"message with a rejected re-run after it",
       [&](const std::string& p) {
         return with(p, "We agreed.", message + "\n\nThe new transcript was rejected, so the earlier transcript and "
                                                 "recap are kept. Quality score 0.12: Repeated segment x6");
       },
       false},
      {"notice only: the message was replaced", [&](const std::string& p) { return with(p, notice, std::nullopt); }, false},
      {"notice in a transcript still transcribed",
       [&](const std::string& p) {
         const int64_t id = with(p, notice, message);
         EXPECT_TRUE(storage::update_meeting_status(db(), id, "transcribed", message));
         return id;
       },
       false},
      {"a whole transcript replaced the one with the hole",
       [&](const std::string& p) {
         const int64_t id = with(p, notice, message);
         EXPECT_TRUE(storage::replace_meeting_transcript(db(), id, {"en", "We agreed. Then the budget.", {}, "small"}));
         EXPECT_TRUE(storage::update_meeting_status(db(), id, "completed", std::nullopt));
         return id;
       },
       true},
      {"whole transcript, other message", [&](const std::string& p) { return with(p, "We agreed.", "Low confidence"); }, true},
  };
  expect_retention(cases, 30);
  // Kept on every start, not only the first.
  EXPECT_EQ(storage::cleanup_expired_audio(db(), 30).value(), 0u);
}

TEST_F(MaintenanceTest, RecordingThatCannotBeDeletedKeepsItsPath) {
  // A folder that is not empty stands where the recording should be: removing it fails.
  auto blocker = audio("meeting_3.wav");
  write_file(blocker / "inside", "x");
  auto id = transcribed("completed", "datetime('now', '-31 days')", blocker.string());
  LogCapture logs;
  EXPECT_EQ(storage::cleanup_expired_audio(db(), 30).value(), 0u);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Failed to delete audio file: "));
  EXPECT_EQ(scalar_text(fmt::format("SELECT audio_path FROM meetings WHERE id = {}", id)), blocker.string());
}

}  // namespace
}  // namespace tw::test
