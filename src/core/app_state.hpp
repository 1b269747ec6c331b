// The one application state of the process, built by the start-up hook and handed to
// every command: the store connection, the data folder, the recorder, the engine locks,
// the detector's channel and control, meeting detection's pending slots, and the
// background workers' stop signals.
#pragma once

#include "audio/detector_types.hpp"
#include "common/channel.hpp"
#include "common/poison_mutex.hpp"
#include "common/run_stop.hpp"
#include "common/watch.hpp"
#include "core/download_sources.hpp"
#include "recorder/recorder.hpp"
#include "records/capture.hpp"
#include "records/errors.hpp"
#include "storage/database.hpp"
#include "telemetry/cloud.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Types of subsystems that fill their slots in when they are built.
namespace tw::audio {
class MeetingScanner;
}  // namespace tw::audio
namespace tw::transcription {
struct WhisperEngine;
}
namespace tw::translation {
class TranslationEngine;
}

namespace tw::core {

// The record of the running cloud telemetry sender.
using CloudTelemetry = telemetry::CloudTelemetry;
// The shutdown signal of a background loop (the sync loop, the telemetry sender).
using LoopStopSender = common::Watch<bool>::Sender;
using LoopStopReceiver = common::Watch<bool>::Receiver;

template <typename T>
using Lock = common::PoisonMutex<T>;

// A meeting reported while a manual recording ran.
struct PendingAutoStart {
  std::string app;
  std::uint32_t pid = 0;

  bool operator==(const PendingAutoStart&) const = default;
};

// The meeting the user is being asked about (prompt mode).
struct PendingAutoPrompt {
  std::string prompt_id;  // version-4 UUID, hyphenated lower case
  std::string app;
  std::chrono::sys_time<std::chrono::nanoseconds> detected_at{};
  std::uint32_t pid = 0;

  bool operator==(const PendingAutoPrompt&) const = default;
};

// Why a meeting prompt no longer stands.
enum class PromptClosed { MeetingEnded, Replaced, Dismissed, Accepted, DetectionStopped };

// What meeting detection keeps of its prompts besides the open one: the meeting whose
// prompt the user dismissed (neither asked about again nor recorded until it ends), and how
// the latest prompts were closed, so that a late answer to one is told why it no longer
// stands.
struct PromptHistory {
  std::optional<std::string> dismissed_app;
  std::vector<std::pair<std::string, PromptClosed>> closed;  // prompt id and why; newest last
};

// The outcome of the one check, made in the background at start, whether the account
// service answers at all. The page asks for a sign-in only where signing in is possible;
// an unreachable service never locks the user out of the local library.
class ServiceCheck {
 public:
  void set(bool answered) {
    {
      std::lock_guard lock(mutex_);
      answered_ = answered;
    }
    done_.notify_all();
  }
  // The outcome, waiting at most `limit` for a check still under way; false when none came.
  bool wait_for(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, limit, [this] { return answered_.has_value(); });
    return answered_.value_or(false);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable done_;
  std::optional<bool> answered_;
};

// The processing runs of meetings, under way or waiting for a worker, each with its stop
// signal: pipeline::MeetingRun registers one for its life, cancel_processing stops them.
// Shared, so that a run still queued when the state goes can let go of its entry.
struct MeetingRuns {
  std::mutex mutex;
  std::multimap<std::int64_t, std::shared_ptr<common::RunStop>> runs;
};

struct AppState {
  storage::DatabasePtr db;
  std::filesystem::path data_dir;
  std::optional<CloudTelemetry> cloud_telemetry;
  common::Sender<audio::DetectorEvent> detector_events_tx;
  // The one capture session and what becomes of it; quitting stops it first so its files
  // are finalised.
  recorder::Recorder recorder;
  // The local recogniser's state; its folders are models_dir and bin_dir.
  Lock<std::shared_ptr<transcription::WhisperEngine>> transcription_engine{nullptr};
  Lock<std::shared_ptr<translation::TranslationEngine>> translation_engine{nullptr};
  // Meetings a processing flow runs for now: each flow claims its meeting for the whole run.
  Lock<std::set<std::int64_t>> meetings_in_processing{{}};
  // Meetings an Ask AI answer is being written for: one question at a time per meeting.
  Lock<std::set<std::int64_t>> meetings_in_chat{{}};
  std::shared_ptr<MeetingRuns> meeting_runs = std::make_shared<MeetingRuns>();
  Lock<audio::DetectorControl> detector_control{audio::DetectorControl{}};
  // Meeting detection's slots: a meeting reported while a manual recording ran, the
  // meeting the user is being asked about, and the prompts answered or closed.
  Lock<std::optional<PendingAutoStart>> pending_auto_start{std::nullopt};
  Lock<std::optional<PendingAutoPrompt>> pending_auto_prompt{std::nullopt};
  Lock<PromptHistory> prompt_history{PromptHistory{}};
  // Held while one detector event is handled and while the user's answer to a prompt (or
  // the resume after a manual capture) runs: an answer never meets a meeting's end or a
  // newer prompt half-way; an end that comes after an accepted answer stops its recording.
  std::mutex meeting_events;
  std::optional<LoopStopSender> telemetry_stop;
  std::optional<LoopStopSender> sync_stop;
  std::optional<std::thread> sync_thread;
  bool portable = false;
  // The audio-session scan of meeting detection; null means the system's.
  std::shared_ptr<audio::MeetingScanner> meeting_scanner;
  // The auto-detect event loop's thread (started once by the start-up hook).
  std::optional<std::thread> auto_detect_thread;

  // Whether the account service answered the check at start (see ServiceCheck).
  std::shared_ptr<ServiceCheck> account_service = std::make_shared<ServiceCheck>();

  // The exclusive lock on the data folder, held while the state lives.
  std::shared_ptr<void> data_folder_lock;

  // The transcription of the running recording as it grows (pipeline/live_transcript.hpp);
  // ended before the rest of the state goes.
  std::shared_ptr<void> live_transcription;

  std::filesystem::path models_dir;  // data folder / "models"
  std::filesystem::path bin_dir;     // data folder / "bin"
  // Where model, tool and sidecar downloads come from (tests point it at a loopback hub).
  DownloadSources downloads = builtin_download_sources();

  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();
};

struct AppStateOptions {
  // The executable's path; nothing when it cannot be found.
  std::function<std::optional<std::filesystem::path>()> exe_path;
  // Builds the recogniser's state for the transcription-engine slot (set once the speech
  // engines are linked in).
  std::function<std::shared_ptr<transcription::WhisperEngine>(const std::filesystem::path& models_dir,
                                                              const std::filesystem::path& bin_dir)>
      make_whisper_engine;
};

struct NewAppState {
  std::unique_ptr<AppState> state;
  common::Receiver<audio::DetectorEvent> detector_events_rx;
};

// Opens the database in `data_dir` (its only failure), makes "models" and "bin", resets
// interrupted processing runs and creates the detector-event channel.
std::expected<NewAppState, records::StorageError> new_app_state(const std::filesystem::path& data_dir,
                                                                const AppStateOptions& options);

// True when an entry ".portable" lies next to the executable.
bool portable_marker_present(const std::optional<std::filesystem::path>& exe_path);

// The error of a poisoned transcription-engine lock: releases the guard (the lock stays
// poisoned) and answers "Pipeline step failed: transcription — engine mutex poisoned".
records::PipelineError engine_poisoned_error(Lock<std::shared_ptr<transcription::WhisperEngine>>::Guard guard);

// The progress reporter of the full processing flow for one meeting.
using ProgressCallback = std::function<void(records::ProcessingProgress)>;

class PipelineProgress {
 public:
  PipelineProgress(const ProgressCallback* callback, std::int64_t meeting_id)
      : callback_(callback), meeting_id_(meeting_id) {}
  // Calls the callback once with a new record; does nothing without a callback.
  void operator()(std::string_view step, std::uint32_t step_number, std::uint32_t total_steps,
                  std::string_view message) const;

 private:
  const ProgressCallback* callback_;
  std::int64_t meeting_id_;
};

inline PipelineProgress emit_pipeline_progress(const ProgressCallback* callback, std::int64_t meeting_id) {
  return PipelineProgress(callback, meeting_id);
}

}  // namespace tw::core
