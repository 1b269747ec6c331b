// Display texts and constructors of the module error types.
#include "records/errors.hpp"

#include "common/quit.hpp"
#include "common/run_stop.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace tw::records {

namespace {

IoError::Kind kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return IoError::Kind::NotFound;
    case EACCES:
    case EPERM: return IoError::Kind::PermissionDenied;
    case EEXIST: return IoError::Kind::AlreadyExists;
    case EINVAL: return IoError::Kind::InvalidInput;
    case ETIMEDOUT: return IoError::Kind::TimedOut;
    case EINTR: return IoError::Kind::Interrupted;
    case EPIPE: return IoError::Kind::BrokenPipe;
    default: return IoError::Kind::Other;
  }
}

}  // namespace

IoError IoError::from_errno(int err) {
  IoError e;
  e.kind = kind_of_errno(err);
  e.os_code = err;
  e.text = std::strerror(err);
  return e;
}

IoError IoError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return from_errno(ec.value());
  }
  IoError e;
  e.kind = Kind::Other;
  e.text = ec.message();
  return e;
}

IoError IoError::custom(Kind kind, std::string text) {
  IoError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

std::string IoError::message() const {
  if (os_code != 0) return fmt::format("{} (os error {})", text, os_code);
  return text;
}

SqliteError SqliteError::no_rows() { return SqliteError{kNoRowsCode, "Query returned no rows"}; }

// ---------------------------------------------------------------------------------------

StorageError::StorageError(SqliteError e) : kind(Kind::Sqlite), sqlite(std::move(e)) {}
StorageError::StorageError(IoError e) : kind(Kind::Io), io(std::move(e)) {}

StorageError StorageError::meeting_not_found(int64_t id) {
  StorageError e;
  e.kind = Kind::MeetingNotFound;
  e.meeting_id = id;
  return e;
}

StorageError StorageError::not_found(std::string text) {
  StorageError e;
  e.kind = Kind::NotFound;
  e.text = std::move(text);
  return e;
}

void storage_error_message(const StorageError& e, std::string& sink) {
  switch (e.kind) {
    case StorageError::Kind::Sqlite: sink += "Database error: "; sink += e.sqlite.message(); break;
    case StorageError::Kind::MeetingNotFound: sink += fmt::format("Meeting not found: {}", e.meeting_id); break;
    case StorageError::Kind::NotFound: sink += "Not found: "; sink += e.text; break;
    case StorageError::Kind::Io: sink += "Storage I/O error: "; sink += e.io.message(); break;
  }
}

std::string StorageError::message() const {
  std::string s;
  storage_error_message(*this, s);
  return s;
}

// ---------------------------------------------------------------------------------------

SyncError::SyncError(StorageError e) : kind(Kind::Storage), storage(std::move(e)) {}

SyncError SyncError::not_logged_in() { return SyncError{}; }

SyncError SyncError::auth(std::string text) {
  SyncError e;
  e.kind = Kind::Auth;
  e.text = std::move(text);
  return e;
}

SyncError SyncError::network(std::string text) {
  SyncError e;
  e.kind = Kind::Network;
  e.text = std::move(text);
  return e;
}

SyncError SyncError::server(uint16_t status_code, std::string message) {
  SyncError e;
  e.kind = Kind::Server;
  e.status_code = status_code;
  e.text = std::move(message);
  return e;
}

SyncError SyncError::serialization(std::string text) {
  SyncError e;
  e.kind = Kind::Serialization;
  e.text = std::move(text);
  return e;
}

void sync_error_message(const SyncError& e, std::string& sink) {
  switch (e.kind) {
    case SyncError::Kind::NotLoggedIn: sink += "Not logged in \u2014 link an account in Settings"; break;
    case SyncError::Kind::Auth: sink += "Auth failed: "; sink += e.text; break;
    case SyncError::Kind::Network: sink += "Network error: "; sink += e.text; break;
    case SyncError::Kind::Server: sink += fmt::format("Server error ({}): {}", e.status_code, e.text); break;
    case SyncError::Kind::Storage: sink += "Sync storage error: "; storage_error_message(e.storage, sink); break;
    case SyncError::Kind::Serialization: sink += "Serialization error: "; sink += e.text; break;
  }
}

std::string SyncError::message() const {
  std::string s;
  sync_error_message(*this, s);
  return s;
}

// ---------------------------------------------------------------------------------------

AudioError::AudioError(IoError e) : kind(Kind::Io), io(std::move(e)) {}

namespace {
AudioError audio(AudioError::Kind kind) {
  AudioError e;
  e.kind = kind;
  return e;
}
}  // namespace

AudioError AudioError::no_output_device() { return audio(Kind::NoOutputDevice); }
AudioError AudioError::no_sound_server(std::string reason) {
  AudioError e = audio(Kind::NoSoundServer);
  e.text = std::move(reason);
  return e;
}
AudioError AudioError::device_disconnected() { return audio(Kind::DeviceDisconnected); }
AudioError AudioError::vad_model(std::string text) {
  AudioError e = audio(Kind::VadModel);
  e.text = std::move(text);
  return e;
}
AudioError AudioError::no_active_session() { return audio(Kind::NoActiveSession); }
AudioError AudioError::other(std::string text) {
  AudioError e = audio(Kind::Other);
  e.text = std::move(text);
  return e;
}
AudioError AudioError::process_loopback_unsupported(uint32_t build) {
  AudioError e = audio(Kind::ProcessLoopbackUnsupported);
  e.build = build;
  return e;
}
AudioError AudioError::process_loopback_activation(uint32_t pid, std::string message) {
  AudioError e = audio(Kind::ProcessLoopbackActivation);
  e.pid = pid;
  e.text = std::move(message);
  return e;
}
AudioError AudioError::process_loopback_no_frames(uint32_t pid) {
  AudioError e = audio(Kind::ProcessLoopbackNoFrames);
  e.pid = pid;
  return e;
}

void audio_error_message(const AudioError& e, std::string& sink) {
  switch (e.kind) {
    case AudioError::Kind::NoOutputDevice: sink += "No audio output device found"; break;
    case AudioError::Kind::NoSoundServer:
      sink += "No sound server is running (PulseAudio or PipeWire did not answer: ";
      sink += e.text;
      sink += "). Start the sound server, then record again";
      break;
    case AudioError::Kind::DeviceDisconnected: sink += "Audio device disconnected during capture"; break;
    case AudioError::Kind::VadModel: sink += "Failed to load VAD model: "; sink += e.text; break;
    case AudioError::Kind::NoActiveSession: sink += "No active capture session"; break;
    case AudioError::Kind::Io: sink += "Audio I/O error: "; sink += e.io.message(); break;
    case AudioError::Kind::Other: sink += e.text; break;
    case AudioError::Kind::ProcessLoopbackUnsupported:
      sink += fmt::format("Process-specific loopback requires Windows 10 Build 20348 or later (current: {})",
                          e.build);
      break;
    case AudioError::Kind::ProcessLoopbackActivation:
      sink += fmt::format("Process loopback activation failed for PID {}: {}", e.pid, e.text);
      break;
    case AudioError::Kind::ProcessLoopbackNoFrames:
      sink += fmt::format(
          "Process loopback for PID {} produced no audio frames within the probe window \u2014 likely "
          "capturing the wrong process tree",
          e.pid);
      break;
  }
}

std::string AudioError::message() const {
  std::string s;
  audio_error_message(*this, s);
  return s;
}

// ---------------------------------------------------------------------------------------

TranscriptionError::TranscriptionError(IoError e) : kind(Kind::Io), io(std::move(e)) {}

namespace {
TranscriptionError transcription(TranscriptionError::Kind kind, std::string text = {}) {
  TranscriptionError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}
}  // namespace

TranscriptionError TranscriptionError::model_not_loaded() { return transcription(Kind::ModelNotLoaded); }
TranscriptionError TranscriptionError::model_file_not_found(std::string file) {
  return transcription(Kind::ModelFileNotFound, std::move(file));
}
TranscriptionError TranscriptionError::failed(std::string text) { return transcription(Kind::Failed, std::move(text)); }
TranscriptionError TranscriptionError::audio_file_not_found(std::string file) {
  return transcription(Kind::AudioFileNotFound, std::move(file));
}
TranscriptionError TranscriptionError::quality_check_failed(double score, std::string message) {
  TranscriptionError e = transcription(Kind::QualityCheckFailed, std::move(message));
  e.score = score;
  return e;
}

// The reason is the calling thread's: a stopped run's, else the quit's.
TranscriptionError TranscriptionError::cancelled() {
  return transcription(Kind::Cancelled, common::cancelled_by_stop("Transcription"));
}

void transcription_error_message(const TranscriptionError& e, std::string& sink) {
  switch (e.kind) {
    case TranscriptionError::Kind::ModelNotLoaded: sink += "Whisper model not loaded"; break;
    case TranscriptionError::Kind::ModelFileNotFound: sink += "Whisper model file not found: "; sink += e.text; break;
    case TranscriptionError::Kind::Failed: sink += "Transcription failed: "; sink += e.text; break;
    case TranscriptionError::Kind::AudioFileNotFound: sink += "Audio file not found: "; sink += e.text; break;
    case TranscriptionError::Kind::Io: sink += "Transcription I/O error: "; sink += e.io.message(); break;
    case TranscriptionError::Kind::QualityCheckFailed:
      sink += fmt::format("Transcription quality check failed (score {:.2f}): {}", e.score, e.text);
      break;
    case TranscriptionError::Kind::Cancelled: sink += e.text; break;
  }
}

std::string TranscriptionError::message() const {
  std::string s;
  transcription_error_message(*this, s);
  return s;
}

// ---------------------------------------------------------------------------------------

SummaryError SummaryError::empty_transcript() {
  SummaryError e;
  e.kind = Kind::EmptyTranscript;
  return e;
}

SummaryError SummaryError::generation_failed(std::string text) {
  SummaryError e;
  e.kind = Kind::GenerationFailed;
  e.text = std::move(text);
  return e;
}

SummaryError SummaryError::cancelled() {
  SummaryError e;
  e.kind = Kind::Cancelled;
  e.text = common::cancelled_by_stop("Summary generation");
  return e;
}

void summary_error_message(const SummaryError& e, std::string& sink) {
  switch (e.kind) {
    case SummaryError::Kind::EmptyTranscript: sink += "Empty transcript \u2014 nothing to summarize"; break;
    case SummaryError::Kind::GenerationFailed: sink += "Summary generation failed: "; sink += e.text; break;
    case SummaryError::Kind::Cancelled: sink += e.text; break;
  }
}

std::string SummaryError::message() const {
  std::string s;
  summary_error_message(*this, s);
  return s;
}

// ---------------------------------------------------------------------------------------

PipelineError PipelineError::step_failed(std::string step, std::string message) {
  PipelineError e;
  e.kind = Kind::StepFailed;
  e.step = std::move(step);
  e.text = std::move(message);
  return e;
}

PipelineError PipelineError::invalid_state(std::string text) {
  PipelineError e;
  e.kind = Kind::InvalidState;
  e.text = std::move(text);
  return e;
}

PipelineError PipelineError::cancelled(std::string step) {
  PipelineError e;
  e.kind = Kind::Cancelled;
  e.step = std::move(step);
  return e;
}

PipelineError PipelineError::run_cancelled() {
  PipelineError e;
  e.kind = Kind::RunCancelled;
  return e;
}

void pipeline_error_message(const PipelineError& e, std::string& sink) {
  switch (e.kind) {
    case PipelineError::Kind::StepFailed:
      sink += fmt::format("Pipeline step failed: {} \u2014 {}", e.step, e.text);
      break;
    case PipelineError::Kind::InvalidState:
      sink += "Meeting not in expected state for processing: ";
      sink += e.text;
      break;
    case PipelineError::Kind::Cancelled:
      sink += fmt::format("Pipeline step cancelled: {} \u2014 {}", e.step, common::kQuitting);
      break;
    case PipelineError::Kind::RunCancelled:
      sink += kProcessingCancelled;
      break;
  }
}

std::string PipelineError::message() const {
  std::string s;
  pipeline_error_message(*this, s);
  return s;
}

// ---------------------------------------------------------------------------------------

TranslationError TranslationError::sidecar_not_found() {
  TranslationError e;
  e.kind = Kind::SidecarNotFound;
  return e;
}

TranslationError TranslationError::sidecar_crashed(std::string text) {
  TranslationError e;
  e.kind = Kind::SidecarCrashed;
  e.text = std::move(text);
  return e;
}

TranslationError TranslationError::language_pack_not_installed(std::string from, std::string to) {
  TranslationError e;
  e.kind = Kind::LanguagePackNotInstalled;
  e.from = std::move(from);
  e.to = std::move(to);
  return e;
}

TranslationError TranslationError::failed(std::string text) {
  TranslationError e;
  e.kind = Kind::Failed;
  e.text = std::move(text);
  return e;
}

void translation_error_message(const TranslationError& e, std::string& sink) {
  switch (e.kind) {
    case TranslationError::Kind::SidecarNotFound: sink += "Translation sidecar not found"; break;
    case TranslationError::Kind::SidecarCrashed: sink += "Sidecar process crashed: "; sink += e.text; break;
    case TranslationError::Kind::LanguagePackNotInstalled:
      sink += fmt::format("Language pack not installed: {} \u2192 {}", e.from, e.to);
      break;
    case TranslationError::Kind::Failed: sink += "Translation failed: "; sink += e.text; break;
  }
}

std::string TranslationError::message() const {
  std::string s;
  translation_error_message(*this, s);
  return s;
}

}  // namespace tw::records
