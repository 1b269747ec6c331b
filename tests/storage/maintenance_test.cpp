// Start-up maintenance: stale runs, orphaned recordings of chosen sizes (also under another
// time zone) and the audio retention with the companions of a recording.
#include "storage/meetings.hpp"
#include "recording_files/recording_files.hpp"
#include "storage/settings_repo.hpp"
#include "storage_fixture.hpp"

namespace tw::test {
namespace {

class MaintenanceTest : public StorageTest {
 protected:
  std::filesystem::path audio(std::string_view name) { return db().audio_dir() / name; }
  std::filesystem::path recording(std::string_view name, size_t size) {
    return write_file(audio(name), std::string(size, '\0'));
  }
  int64_t meeting(std::string_view status, std::string_view created_at, std::optional<std::string> path) {
    auto id = storage::create_meeting(db(), "m", "2024-01-01T10:00:00+00:00").value();
    exec(fmt::format("UPDATE meetings SET status = '{}', created_at = {}, audio_path = {} WHERE id = {}", status,
                     created_at, path ? "'" + *path + "'" : "NULL", id));
    return id;
  }
};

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
// off: a recap regeneration gets the status and message from before it back, a full run
// that had stored its transcript keeps it and is named, one cut off earlier fails as
// interrupted, and a run that ended leaves nothing behind.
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
  ASSERT_TRUE(storage::begin_processing_run(db(), transcribing, RunKind::Processing, "completed", std::nullopt));
  const int64_t ended = meeting("transcribed", "datetime('now')", std::nullopt);
  ASSERT_TRUE(storage::begin_processing_run(db(), ended, RunKind::Processing, "captured", std::nullopt));
  ASSERT_TRUE(storage::update_meeting_status(db(), ended, "transcribed", std::nullopt));
  ASSERT_TRUE(storage::end_processing_run(db(), ended));

  EXPECT_EQ(storage::recover_stale_processing(db()).value(), 3u);
  EXPECT_EQ(status_of(regenerated), "completed|Low confidence");
  EXPECT_EQ(status_of(recap_phase), "transcribed|" + std::string(storage::kRecapInterruptedMessage));
  EXPECT_EQ(status_of(transcribing), "failed|" + std::string(storage::kInterruptedMessage));
  EXPECT_EQ(status_of(ended), "transcribed|NULL");
  EXPECT_EQ(storage::recover_stale_processing(db()).value(), 0u);
}

TEST_F(MaintenanceTest, MissingAudioFolderRecoversNothingSilently) {
  db();
  std::filesystem::remove_all(db().audio_dir());
  LogCapture logs;
  EXPECT_EQ(storage::recover_orphaned_audio(db()), 0u);
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(MaintenanceTest, SmallAndNonRecordingFilesAreNeverRegistered) {
  recording("meeting_1700000000000.wav", 500);
  recording("meeting_1700000000001.wav", 5'000);
  for (auto name : {"meeting_1700000000000_mic.wav", "meeting_1700000000000_lb.wav", "Meeting_1.wav",
                    "meeting_1.WAV", "other.wav"})
    recording(name, 50'000);
  LogCapture logs;
  EXPECT_EQ(storage::recover_orphaned_audio(db()), 0u);
  auto warnings = logs.find(log::Level::Warn, "recover_orphaned_audio: skipping small audio file");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message,
            "recover_orphaned_audio: skipping small audio file (5000 bytes < 10 KB threshold) — file preserved on disk");
  EXPECT_EQ(warnings[0].field("file_size"), "5000");
  EXPECT_TRUE(std::filesystem::exists(audio("meeting_1700000000000.wav")));
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM meetings"), 0);
}

TEST_F(MaintenanceTest, ShortMarkedOrphanIsDeletedWithItsCompanions) {
  auto wav = recording("meeting_1700000000000.wav", 100'044);
  recording("meeting_1700000000000_mic.wav", 100);
  recording("meeting_1700000000000_lb.wav", 100);
  write_file(recording_files::marker_path(wav), "");
  EXPECT_EQ(storage::recover_orphaned_audio(db()), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(db().audio_dir()));
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM meetings"), 0);
}

TEST_F(MaintenanceTest, UnmarkedShortOrphanIsRegisteredWithItsTimesInUtc) {
  ScopedTimeZone tz("America/Los_Angeles");
  auto wav = recording("meeting_1700000000000.wav", 100'044);
  LogCapture logs;
  EXPECT_EQ(storage::recover_orphaned_audio(db()), 1u);
  EXPECT_EQ(scalar_text("SELECT title FROM meetings"), "Recovered Meeting 2023-11-14 22:13");
  EXPECT_EQ(scalar_text("SELECT started_at FROM meetings"), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(scalar_text("SELECT ended_at FROM meetings"), "2023-11-14T22:13:23+00:00");
  EXPECT_EQ(scalar_text("SELECT CAST(duration_sec AS TEXT) FROM meetings"), "3.125");
  EXPECT_EQ(scalar_text("SELECT status FROM meetings"), "captured");
  EXPECT_EQ(scalar_text("SELECT audio_path FROM meetings"), wav.string());
  EXPECT_TRUE(logs.contains(log::Level::Info, "Recovered orphaned audio file as meeting"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Orphaned audio recovery complete"));
  // The next start finds it referenced.
  EXPECT_EQ(storage::recover_orphaned_audio(db()), 0u);
}

TEST_F(MaintenanceTest, LongMarkedOrphanIsRegisteredAndLosesOnlyItsMarker) {
  auto wav = recording("meeting_1700000000000.wav", 1'600'044);
  recording("meeting_1700000000000_mic.wav", 100);
  write_file(recording_files::marker_path(wav), "");
  EXPECT_EQ(storage::recover_orphaned_audio(db()), 1u);
  EXPECT_FALSE(std::filesystem::exists(recording_files::marker_path(wav)));
  EXPECT_TRUE(std::filesystem::exists(audio("meeting_1700000000000_mic.wav")));
  EXPECT_EQ(scalar_int("SELECT duration_sec FROM meetings"), 50);
}

// A recording cut off by kill -9 keeps zero sizes; recovery mends its header so that
// players other than our own readers take it.
TEST_F(MaintenanceTest, RecoveredOrphanGetsItsHeaderSizesRepaired) {
  std::string header(44, '\0');
  header.replace(0, 4, "RIFF");
  header.replace(8, 8, "WAVEfmt ");
  header.replace(36, 4, "data");
  // The mixed recording and both per-source files, as a killed recording leaves them.
  const std::pair<const char*, std::size_t> files[] = {
      {"meeting_1700000000000.wav", 20'000}, {"meeting_1700000000000_mic.wav", 20'002}, {"meeting_1700000000000_lb.wav", 19'998}};
  for (const auto& [name, data] : files) write_file(audio(name), header + std::string(data, '\x01'));
  EXPECT_EQ(storage::recover_orphaned_audio(db()), 1u);
  for (const auto& [name, data] : files) {
    SCOPED_TRACE(name);
    auto bytes = read_file(audio(name));
    ASSERT_EQ(bytes.size(), data + 44);
    auto le32 = [&](size_t at) {
      uint32_t v = 0;
      for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
      return v;
    };
    EXPECT_EQ(le32(4), data + 36);
    EXPECT_EQ(le32(40), data);
  }
}

TEST_F(MaintenanceTest, NamesWithoutATimeStartNow) {
  recording("meeting_abc.wav", 20'000);
  recording("meeting_.wav", 20'000);
  EXPECT_EQ(storage::recover_orphaned_audio(db()), 2u);
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM meetings WHERE abs(strftime('%s', started_at) - strftime('%s', 'now')) "
                       "< 60"),
            2);
}

TEST_F(MaintenanceTest, PathThatDiffersInSlashesOrCaseCountsAsReferenced) {
  auto wav = recording("meeting_1700000000000.wav", 20'000);
  std::string other = wav.string();
  for (auto& c : other) c = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  meeting("completed", "datetime('now')", other);
  EXPECT_EQ(storage::recover_orphaned_audio(db()), 0u);
}

TEST_F(MaintenanceTest, FailedInsertKeepsTheFileAndLogs) {
  recording("meeting_1700000000000.wav", 20'000);
  exec("CREATE TRIGGER refuse BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  LogCapture logs;
  EXPECT_EQ(storage::recover_orphaned_audio(db()), 0u);
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to create meeting record for orphan: disk full"));
  EXPECT_TRUE(std::filesystem::exists(audio("meeting_1700000000000.wav")));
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
