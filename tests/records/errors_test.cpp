// Display texts of every error kind, and the automatic conversions between them.
#include "records/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <expected>

using namespace tw::records;

TEST(RecordsErrors, EveryKindDisplaysItsText) {
  IoError own = IoError::custom(IoError::Kind::AlreadyExists, "A capture session is already active");
  struct Case { std::string got; const char* want; };
  const Case cases[] = {
      {StorageError(SqliteError::no_rows()).message(), "Database error: Query returned no rows"},
      {StorageError::meeting_not_found(-7).message(), "Meeting not found: -7"},
      {StorageError::not_found("Speaker with id 4 not found").message(), "Not found: Speaker with id 4 not found"},
      {StorageError(IoError::custom(IoError::Kind::NotFound, "Source file not found: /x.wav")).message(),
       "Storage I/O error: Source file not found: /x.wav"},
      {SyncError::not_logged_in().message(), "Not logged in \u2014 link an account in Settings"},
      {SyncError::auth("bad token").message(), "Auth failed: bad token"},
      {SyncError::network("timed out").message(), "Network error: timed out"},
      {SyncError::server(502, "").message(), "Server error (502): "},
      {SyncError(StorageError::meeting_not_found(12)).message(), "Sync storage error: Meeting not found: 12"},
      {SyncError::serialization("eof").message(), "Serialization error: eof"},
      {AudioError::no_output_device().message(), "No audio output device found"},
      {AudioError::device_disconnected().message(), "Audio device disconnected during capture"},
      {AudioError::vad_model("x").message(), "Failed to load VAD model: x"},
      {AudioError::no_active_session().message(), "No active capture session"},
      {AudioError(own).message(), "Audio I/O error: A capture session is already active"},
      {AudioError::other("plain").message(), "plain"},
      {AudioError::process_loopback_unsupported(19045).message(),
       "Process-specific loopback requires Windows 10 Build 20348 or later (current: 19045)"},
      {AudioError::process_loopback_activation(42, "denied").message(),
       "Process loopback activation failed for PID 42: denied"},
      {AudioError::process_loopback_no_frames(42).message(),
       "Process loopback for PID 42 produced no audio frames within the probe window \u2014 likely capturing "
       "the wrong process tree"},
      {TranscriptionError::model_not_loaded().message(), "Whisper model not loaded"},
      {TranscriptionError::model_file_not_found("m.bin").message(), "Whisper model file not found: m.bin"},
      {TranscriptionError::failed("x").message(), "Transcription failed: x"},
      {TranscriptionError::audio_file_not_found("a.wav").message(), "Audio file not found: a.wav"},
      {TranscriptionError(IoError::custom(IoError::Kind::Other, "disk")).message(), "Transcription I/O error: disk"},
      {TranscriptionError::quality_check_failed(0.3, "too short").message(),
       "Transcription quality check failed (score 0.30): too short"},
      {TranscriptionError::quality_check_failed(0.456, "m").message(), "Transcription quality check failed (score 0.46): m"},
      {TranscriptionError::cancelled().message(), "Transcription cancelled: the program is quitting"},
      {SummaryError::empty_transcript().message(), "Empty transcript \u2014 nothing to summarize"},
      {SummaryError::generation_failed("x").message(), "Summary generation failed: x"},
      {SummaryError::cancelled().message(), "Summary generation cancelled: the program is quitting"},
      {PipelineError::step_failed("quality_gate", "score too low").message(),
       "Pipeline step failed: quality_gate \u2014 score too low"},
      {PipelineError::invalid_state("captured").message(), "Meeting not in expected state for processing: captured"},
      {PipelineError::cancelled("speakers").message(), "Pipeline step cancelled: speakers \u2014 the program is quitting"},
      {TranslationError::sidecar_not_found().message(), "Translation sidecar not found"},
      {TranslationError::sidecar_crashed("sig").message(), "Sidecar process crashed: sig"},
      {TranslationError::language_pack_not_installed("en", "de").message(), "Language pack not installed: en \u2192 de"},
      {TranslationError::failed("x").message(), "Translation failed: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RecordsErrors, SystemIoErrorsShowTheSystemsTextAndKeepTheirKind) {
  IoError e = IoError::from_errno(ENOENT);
  EXPECT_EQ(e.kind, IoError::Kind::NotFound);
  EXPECT_EQ(StorageError(e).message(), "Storage I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(IoError::from_error_code(std::make_error_code(std::errc::file_exists)).kind, IoError::Kind::AlreadyExists);
}

TEST(RecordsErrors, LowerFailuresConvertUpwardUnchanged) {
  auto store = []() -> std::expected<int, StorageError> { return std::unexpected(SqliteError{1, "near x"}); };
  auto sync = [&]() -> std::expected<int, SyncError> {
    auto r = store();
    if (!r) return std::unexpected(r.error());
    return *r;
  };
  auto r = sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SyncError::Kind::Storage);
  EXPECT_EQ(r.error().storage.kind, StorageError::Kind::Sqlite);
  EXPECT_EQ(r.error().storage.sqlite.code, 1);
  EXPECT_EQ(fmt::format("{}", r.error()), "Sync storage error: Database error: near x");
  std::string sink = "prefix ";
  storage_error_message(StorageError::meeting_not_found(3), sink);
  EXPECT_EQ(sink, "prefix Meeting not found: 3");
}
