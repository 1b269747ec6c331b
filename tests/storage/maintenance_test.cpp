// Start-up maintenance: stale runs and the audio retention with the companions of a
// recording.
#include "storage/meetings.hpp"
#include "recording_files/recording_files.hpp"
#include "storage/settings_repo.hpp"
#include "storage_fixture.hpp"

namespace tw::test {
namespace {

using MaintenanceTest = AudioFolderTest;

TEST_F(MaintenanceTest, StaleProcessingBecomesFailedWithoutTouchingUpdatedAt) {
  auto a = meeting("processing", "datetime('now')", std::nullopt);
  meeting("completed", "datetime('now')", std::nullopt);
  exec(fmt::format("UPDATE meetings SET updated_at = 'kept' WHERE id = {}", a));
  EXPECT_EQ(storage::recover_stale_processing(db()).value(), 1u);
  EXPECT_EQ(scalar_text(fmt::format("SELECT status FROM meetings WHERE id = {}", a)), "failed");
  EXPECT_EQ(scalar_text(fmt::format("SELECT error_msg FROM meetings WHERE id = {}", a)),
            "Processing was interrupted (app restart). Click Retry to re-run.");
  EXPECT_EQ(scalar_text(fmt::format("SELECT updated_at FROM meetings WHERE id = {}", a)), "kept");
  EXPECT_EQ(storage::recover_stale_processing(db()).value(), 0u);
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
  const int64_t ended = meeting("transcribed", "datetime('now')", std::nullopt);
  ASSERT_TRUE(storage::begin_processing_run(db(), ended, RunKind::Processing, "captured", std::nullopt));
  ASSERT_TRUE(storage::update_meeting_status(db(), ended, "transcribed", std::nullopt));
  ASSERT_TRUE(storage::end_processing_run(db(), ended));

  EXPECT_EQ(storage::recover_stale_processing(db()).value(), 3u);
  EXPECT_EQ(status_of(regenerated), "completed|Low confidence");
  EXPECT_EQ(status_of(recap_phase), "transcribed|" + std::string(storage::kRecapInterruptedMessage));
  EXPECT_EQ(status_of(transcribing), "completed|Part missing");
  EXPECT_EQ(status_of(ended), "transcribed|NULL");
  EXPECT_EQ(storage::recover_stale_processing(db()).value(), 0u);
}

TEST_F(MaintenanceTest, RetentionDeletesOldRecordingsWithCompanionsAndMarker) {
  auto wav = recording("meeting_1.wav", 100);
  recording("meeting_1_mic.wav", 100);
  recording("meeting_1_lb.wav", 100);
  write_file(recording_files::marker_path(wav), "");
  auto keep_wav = recording("meeting_2.wav", 100);
  auto old_done = meeting("completed", "datetime('now', '-31 days')", wav.string());
  auto old_captured = meeting("captured", "datetime('now', '-31 days')", keep_wav.string());
  auto recent = meeting("failed", "datetime('now', '-29 days')", keep_wav.string());
  auto gone = meeting("transcription-failed", "datetime('now', '-40 days')", audio("missing.wav").string());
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

TEST_F(MaintenanceTest, RecordingThatCannotBeDeletedKeepsItsPath) {
  // A folder that is not empty stands where the recording should be: removing it fails.
  auto blocker = audio("meeting_3.wav");
  write_file(blocker / "inside", "x");
  auto id = meeting("completed", "datetime('now', '-31 days')", blocker.string());
  LogCapture logs;
  EXPECT_EQ(storage::cleanup_expired_audio(db(), 30).value(), 0u);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Failed to delete audio file: "));
  EXPECT_EQ(scalar_text(fmt::format("SELECT audio_path FROM meetings WHERE id = {}", id)), blocker.string());
}

}  // namespace
}  // namespace tw::test
