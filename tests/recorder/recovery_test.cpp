// The start-up recovery of recordings no meeting points to: orphans of chosen sizes (also
// under another time zone), marked warm-ups, mended headers, references and failed inserts.
#include "recorder/recorder.hpp"
#include "recording_files/recording_files.hpp"
#include "support/storage_fixture.hpp"
#include "support/time_zone.hpp"
#include "support/wav_bytes.hpp"

#include <sys/stat.h>

namespace tw::test {
namespace {

using OrphanRecovery = AudioFolderTest;

TEST_F(OrphanRecovery, MissingAudioFolderRecoversNothingSilently) {
  db();
  std::filesystem::remove_all(db().audio_dir());
  LogCapture logs;
  EXPECT_EQ(recorder::recover_orphaned_audio(db()), 0u);
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(OrphanRecovery, SmallAndNonRecordingFilesAreNeverRegistered) {
  recording("meeting_1700000000000.wav", 500);
  recording("meeting_1700000000001.wav", 5'000);
  for (auto name : {"meeting_1700000000000_mic.wav", "meeting_1700000000000_lb.wav", "Meeting_1.wav",
                    "meeting_1.WAV", "other.wav"})
    recording(name, 50'000);
  LogCapture logs;
  EXPECT_EQ(recorder::recover_orphaned_audio(db()), 0u);
  auto warnings = logs.find(log::Level::Warn, "recover_orphaned_audio: skipping small audio file");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message,
            "recover_orphaned_audio: skipping small audio file (5000 bytes < 10 KB threshold) — file preserved on disk");
  EXPECT_EQ(warnings[0].field("file_size"), "5000");
  EXPECT_TRUE(std::filesystem::exists(audio("meeting_1700000000000.wav")));
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM meetings"), 0);
}

TEST_F(OrphanRecovery, ShortMarkedOrphanIsDeletedWithItsCompanions) {
  auto wav = recording("meeting_1700000000000.wav", 100'044);
  recording("meeting_1700000000000_mic.wav", 100);
  recording("meeting_1700000000000_lb.wav", 100);
  write_file(recording_files::marker_path(wav), "");
  EXPECT_EQ(recorder::recover_orphaned_audio(db()), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(db().audio_dir()));
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM meetings"), 0);
}

TEST_F(OrphanRecovery, UnmarkedShortOrphanIsRegisteredWithItsTimesInUtc) {
  ScopedTimeZone tz("America/Los_Angeles");
  auto wav = recording("meeting_1700000000000.wav", 100'044);
  LogCapture logs;
  EXPECT_EQ(recorder::recover_orphaned_audio(db()), 1u);
  EXPECT_EQ(scalar_text("SELECT title FROM meetings"), "Recovered Meeting 2023-11-14 22:13");
  EXPECT_EQ(scalar_text("SELECT started_at FROM meetings"), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(scalar_text("SELECT ended_at FROM meetings"), "2023-11-14T22:13:23+00:00");
  EXPECT_EQ(scalar_text("SELECT CAST(duration_sec AS TEXT) FROM meetings"), "3.125");
  EXPECT_EQ(scalar_text("SELECT status FROM meetings"), "captured");
  EXPECT_EQ(scalar_text("SELECT audio_path FROM meetings"), wav.string());
  EXPECT_TRUE(logs.contains(log::Level::Info, "Recovered orphaned audio file as meeting"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Orphaned audio recovery complete"));
  // The next start finds it referenced.
  EXPECT_EQ(recorder::recover_orphaned_audio(db()), 0u);
}

TEST_F(OrphanRecovery, LongMarkedOrphanIsRegisteredAndLosesOnlyItsMarker) {
  auto wav = recording("meeting_1700000000000.wav", 1'600'044);
  recording("meeting_1700000000000_mic.wav", 100);
  write_file(recording_files::marker_path(wav), "");
  EXPECT_EQ(recorder::recover_orphaned_audio(db()), 1u);
  EXPECT_FALSE(std::filesystem::exists(recording_files::marker_path(wav)));
  EXPECT_TRUE(std::filesystem::exists(audio("meeting_1700000000000_mic.wav")));
  EXPECT_EQ(scalar_int("SELECT duration_sec FROM meetings"), 50);
}

// A recording cut off by kill -9 keeps zero sizes; recovery mends its header so that
// players other than our own readers take it.
TEST_F(OrphanRecovery, RecoveredOrphanGetsItsHeaderSizesRepaired) {
  const std::string header = wav_header({}, 0, kUnfinishedSizes);
  // The mixed recording and both per-source files, as a killed recording leaves them.
  const std::pair<const char*, std::size_t> files[] = {
      {"meeting_1700000000000.wav", 20'000}, {"meeting_1700000000000_mic.wav", 20'002}, {"meeting_1700000000000_lb.wav", 19'998}};
  for (const auto& [name, data] : files) write_file(audio(name), header + std::string(data, '\x01'));
  EXPECT_EQ(recorder::recover_orphaned_audio(db()), 1u);
  for (const auto& [name, data] : files) {
    SCOPED_TRACE(name);
    auto bytes = read_file(audio(name));
    ASSERT_EQ(bytes.size(), data + 44);
    EXPECT_EQ(u32_at(bytes, 4), data + 36);
    EXPECT_EQ(u32_at(bytes, 40), data);
  }
}

// A link in the recordings' folder is never written through: the user's file it points to
// keeps its header, whichever recording's name the link has.
TEST_F(OrphanRecovery, AHeaderIsNeverRepairedThroughALink) {
  const std::string header = wav_header({}, 0, kUnfinishedSizes);
  const std::string users = header + std::string(20'000, '\x01');
  const auto elsewhere = write_file(db().audio_dir().parent_path() / "users-own.wav", users);
  for (auto name : {"meeting_1700000000000.wav", "meeting_1700000000000_mic.wav", "meeting_1700000000000_lb.wav"})
    std::filesystem::create_symlink(elsewhere, audio(name));
  recorder::recover_orphaned_audio(db());
  EXPECT_EQ(read_file(elsewhere), users);
}

TEST_F(OrphanRecovery, NamesWithoutATimeStartNow) {
  recording("meeting_abc.wav", 20'000);
  recording("meeting_.wav", 20'000);
  EXPECT_EQ(recorder::recover_orphaned_audio(db()), 2u);
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM meetings WHERE abs(strftime('%s', started_at) - strftime('%s', 'now')) "
                       "< 60"),
            2);
}

TEST_F(OrphanRecovery, PathThatDiffersInSlashesOrCaseCountsAsReferenced) {
  auto wav = recording("meeting_1700000000000.wav", 20'000);
  std::string other = wav.string();
  for (auto& c : other) c = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  meeting("completed", "datetime('now')", other);
  EXPECT_EQ(recorder::recover_orphaned_audio(db()), 0u);
}

TEST_F(OrphanRecovery, FailedInsertKeepsTheFileAndLogs) {
  recording("meeting_1700000000000.wav", 20'000);
  exec("CREATE TRIGGER refuse BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  LogCapture logs;
  EXPECT_EQ(recorder::recover_orphaned_audio(db()), 0u);
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to create meeting record for orphan: disk full"));
  EXPECT_TRUE(std::filesystem::exists(audio("meeting_1700000000000.wav")));
}

// Only the program's own recordings are recovered: a link in the audio folder to a WAV
// elsewhere (or to a device or a FIFO), a FIFO itself and a file with a second name outside
// are neither read, mended nor registered, and stay as they are.
TEST_F(OrphanRecovery, WhatIsNotTheProgramsOwnFileIsNeitherRecoveredNorTouched) {
  const std::string header = wav_header({}, 0, kUnfinishedSizes);
  const auto outside = write_file(dir_ / "elsewhere" / "talk.wav", header + std::string(40'000, '\x01'));
  const auto twin = write_file(dir_ / "elsewhere" / "twin.wav", header + std::string(40'000, '\x01'));
  db();
  std::filesystem::create_symlink(outside, audio("meeting_1700000000000.wav"));
  std::filesystem::create_symlink("/dev/zero", audio("meeting_1700000000001.wav"));
  ASSERT_EQ(::mkfifo(audio("meeting_1700000000002.wav").c_str(), 0600), 0);
  std::filesystem::create_hard_link(twin, audio("meeting_1700000000003.wav"));
  // A recording of its own whose per-source file is a link outside: the recording is
  // recovered, the file behind the link is not mended.
  write_file(audio("meeting_1700000000004.wav"), header + std::string(20'000, '\x01'));
  std::filesystem::create_symlink(outside, audio("meeting_1700000000004_mic.wav"));
  EXPECT_EQ(recorder::recover_orphaned_audio(db()), 1u);
  EXPECT_EQ(scalar_text("SELECT audio_path FROM meetings"), audio("meeting_1700000000004.wav").string());
  EXPECT_EQ(read_file(outside), header + std::string(40'000, '\x01'));
  EXPECT_EQ(read_file(twin), header + std::string(40'000, '\x01'));
  EXPECT_TRUE(std::filesystem::is_symlink(audio("meeting_1700000000000.wav")));
}

}  // namespace
}  // namespace tw::test
