// The error types of the back end's modules: each a closed set of kinds (in their fixed
// order) with a payload and one display text, returned as std::expected failures.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace tw::records {

// An I/O failure: either one the operating system reported (its text, e.g. "No such file or
// directory (os error 2)") or one the program raised itself with a kind and its own text.
struct IoError {
  enum class Kind : uint8_t {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    InvalidInput,
    InvalidData,
    TimedOut,
    Interrupted,
    UnexpectedEof,
    BrokenPipe,
    Other,
  };
  Kind kind = Kind::Other;
  std::string text;
  int os_code = 0;  // errno when the system reported it; 0 when the program raised it

  static IoError from_errno(int err);
  static IoError from_error_code(const std::error_code& ec);
  static IoError custom(Kind kind, std::string text);

  // The system's text with its code, or the program's own text alone.
  std::string message() const;
  bool operator==(const IoError&) const = default;
};

// A failure reported by the SQLite layer; `text` is that layer's own description.
struct SqliteError {
  int code = 0;  // the SQLite result code; kNoRowsCode for a single-row query with no row
  std::string text;

  static constexpr int kNoRowsCode = -1;
  static SqliteError no_rows();  // "Query returned no rows"
  bool is_no_rows() const { return code == kNoRowsCode; }

  std::string message() const { return text; }
  bool operator==(const SqliteError&) const = default;
};

struct StorageError {
  enum class Kind : uint8_t { Sqlite, MeetingNotFound, NotFound, Io };
  Kind kind = Kind::Sqlite;
  SqliteError sqlite;      // Sqlite
  int64_t meeting_id = 0;  // MeetingNotFound
  std::string text;        // NotFound
  IoError io;              // Io

  StorageError() = default;
  StorageError(SqliteError e);  // NOLINT: the automatic conversion of SQLite failures
  StorageError(IoError e);      // NOLINT: the automatic conversion of I/O failures
  static StorageError meeting_not_found(int64_t id);
  static StorageError not_found(std::string text);

  // "Database error: {}", "Meeting not found: {}", "Not found: {}", "Storage I/O error: {}".
  std::string message() const;
  bool operator==(const StorageError&) const = default;
};

struct SyncError {
  enum class Kind : uint8_t { NotLoggedIn, Auth, Network, Server, Storage, Serialization };
  Kind kind = Kind::NotLoggedIn;
  std::string text;          // Auth, Network, Server (the message), Serialization
  uint16_t status_code = 0;  // Server
  StorageError storage;      // Storage

  SyncError() = default;
  SyncError(StorageError e);  // NOLINT: the automatic conversion of store failures
  static SyncError not_logged_in();
  static SyncError auth(std::string text);
  static SyncError network(std::string text);
  static SyncError server(uint16_t status_code, std::string message);
  static SyncError serialization(std::string text);

  std::string message() const;
  bool operator==(const SyncError&) const = default;
};

struct AudioError {
  enum class Kind : uint8_t {
    NoOutputDevice,
    DeviceDisconnected,
    VadModel,
    NoActiveSession,
    Io,
    Other,
    ProcessLoopbackUnsupported,
    ProcessLoopbackActivation,
    ProcessLoopbackNoFrames,
    NoSoundServer,
  };
  Kind kind = Kind::Other;
  std::string text;       // VadModel, Other, ProcessLoopbackActivation (the message), NoSoundServer (why)
  IoError io;             // Io
  uint32_t build = 0;     // ProcessLoopbackUnsupported: the system's build number
  uint32_t pid = 0;       // ProcessLoopbackActivation, ProcessLoopbackNoFrames

  AudioError() = default;
  AudioError(IoError e);  // NOLINT: the automatic conversion of I/O failures
  static AudioError no_output_device();
  // No device because no sound server answers; `reason` is the server's connection error.
  static AudioError no_sound_server(std::string reason);
  static AudioError device_disconnected();
  static AudioError vad_model(std::string text);
  static AudioError no_active_session();
  static AudioError other(std::string text);
  static AudioError process_loopback_unsupported(uint32_t build);
  static AudioError process_loopback_activation(uint32_t pid, std::string message);
  static AudioError process_loopback_no_frames(uint32_t pid);

  std::string message() const;
  bool operator==(const AudioError&) const = default;
};

struct TranscriptionError {
  enum class Kind : uint8_t {
    ModelNotLoaded,
    ModelFileNotFound,
    Failed,
    AudioFileNotFound,
    Io,
    QualityCheckFailed,
    // The program's quit or the stop of its run ended the recogniser: the run was cut
    // short, it did not fail.
    Cancelled,
  };
  Kind kind = Kind::Failed;
  std::string text;    // ModelFileNotFound, Failed, AudioFileNotFound, QualityCheckFailed, Cancelled (why)
  IoError io;          // Io
  double score = 0.0;  // QualityCheckFailed

  TranscriptionError() = default;
  TranscriptionError(IoError e);  // NOLINT: the automatic conversion of I/O failures
  static TranscriptionError model_not_loaded();
  static TranscriptionError model_file_not_found(std::string file);
  static TranscriptionError failed(std::string text);
  static TranscriptionError audio_file_not_found(std::string file);
  static TranscriptionError quality_check_failed(double score, std::string message);
  static TranscriptionError cancelled();

  std::string message() const;
  bool operator==(const TranscriptionError&) const = default;
};

struct SummaryError {
  // Cancelled: the program's quit or the stop of its run ended the language-model tool.
  enum class Kind : uint8_t { EmptyTranscript, GenerationFailed, Cancelled };
  Kind kind = Kind::GenerationFailed;
  std::string text;  // GenerationFailed, Cancelled (why)

  static SummaryError empty_transcript();
  static SummaryError generation_failed(std::string text);
  static SummaryError cancelled();

  std::string message() const;
  bool operator==(const SummaryError&) const = default;
};

// The text of a processing run that the user called off.
inline constexpr std::string_view kProcessingCancelled = "Processing was cancelled.";

struct PipelineError {
  // Cancelled: the program is quitting; the run stopped at `step` and stored nothing of
  // that step (the meeting is left as a crash would leave it). RunCancelled: the user
  // called the run off; the meeting has what it had before the run back
  // (kProcessingCancelled).
  enum class Kind : uint8_t { StepFailed, InvalidState, Cancelled, RunCancelled };
  Kind kind = Kind::StepFailed;
  std::string step;  // StepFailed, Cancelled
  std::string text;  // StepFailed (the message), InvalidState

  static PipelineError step_failed(std::string step, std::string message);
  static PipelineError invalid_state(std::string text);
  static PipelineError cancelled(std::string step);
  static PipelineError run_cancelled();
  // Either way a run was cut short: it failed in nothing.
  bool is_cancelled() const { return kind == Kind::Cancelled || kind == Kind::RunCancelled; }
  bool is_run_cancelled() const { return kind == Kind::RunCancelled; }

  std::string message() const;
  bool operator==(const PipelineError&) const = default;
};

struct TranslationError {
  enum class Kind : uint8_t { SidecarNotFound, SidecarCrashed, LanguagePackNotInstalled, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // SidecarCrashed, Failed
  std::string from;  // LanguagePackNotInstalled
  std::string to;    // LanguagePackNotInstalled

  static TranslationError sidecar_not_found();
  static TranslationError sidecar_crashed(std::string text);
  static TranslationError language_pack_not_installed(std::string from, std::string to);
  static TranslationError failed(std::string text);

  std::string message() const;
  bool operator==(const TranslationError&) const = default;
};

// Display operations: append the display text to `sink`.
void storage_error_message(const StorageError& e, std::string& sink);
void sync_error_message(const SyncError& e, std::string& sink);
void audio_error_message(const AudioError& e, std::string& sink);
void transcription_error_message(const TranscriptionError& e, std::string& sink);
void summary_error_message(const SummaryError& e, std::string& sink);
void pipeline_error_message(const PipelineError& e, std::string& sink);
void translation_error_message(const TranslationError& e, std::string& sink);

// Converting an error to a string yields its display text.
inline std::string to_string(const IoError& e) { return e.message(); }
inline std::string to_string(const SqliteError& e) { return e.message(); }
inline std::string to_string(const StorageError& e) { return e.message(); }
inline std::string to_string(const SyncError& e) { return e.message(); }
inline std::string to_string(const AudioError& e) { return e.message(); }
inline std::string to_string(const TranscriptionError& e) { return e.message(); }
inline std::string to_string(const SummaryError& e) { return e.message(); }
inline std::string to_string(const PipelineError& e) { return e.message(); }
inline std::string to_string(const TranslationError& e) { return e.message(); }

}  // namespace tw::records

// fmt prints every error as its display text: fmt::format("{}", err).
#define TW_RECORDS_ERROR_FORMATTER(T)                                         \
  template <>                                                                \
  struct fmt::formatter<tw::records::T> : fmt::formatter<std::string_view> { \
    template <typename Ctx>                                                  \
    auto format(const tw::records::T& e, Ctx& ctx) const {                   \
      std::string text = e.message();                                        \
      return fmt::formatter<std::string_view>::format(text, ctx);            \
    }                                                                        \
  };
TW_RECORDS_ERROR_FORMATTER(IoError)
TW_RECORDS_ERROR_FORMATTER(SqliteError)
TW_RECORDS_ERROR_FORMATTER(StorageError)
TW_RECORDS_ERROR_FORMATTER(SyncError)
TW_RECORDS_ERROR_FORMATTER(AudioError)
TW_RECORDS_ERROR_FORMATTER(TranscriptionError)
TW_RECORDS_ERROR_FORMATTER(SummaryError)
TW_RECORDS_ERROR_FORMATTER(PipelineError)
TW_RECORDS_ERROR_FORMATTER(TranslationError)
#undef TW_RECORDS_ERROR_FORMATTER
