// The automatic recording: detector events, the end and cycling of automatic recordings,
// their files and checks, the resume after a manual capture, the event loop and the
// processing tasks.
#include "auto_record/auto_record.hpp"

#include "audio/meeting_detector.hpp"
#include "audio/session.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/blocking.hpp"
#include "pipeline/attribution.hpp"
#include "auto_record/detail/finish.hpp"
#include "pipeline/flows.hpp"
#include "recording_files/recording_files.hpp"
#include "records/json.hpp"
#include "storage/meetings.hpp"
#include "storage/settings_repo.hpp"
#include "storage/telemetry_repo.hpp"
#include "wav/wav.hpp"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tw::auto_record {

namespace fs = std::filesystem;
namespace ev = audio::detector_event;

namespace {

constexpr const char* kAutoDetectTarget = "tallywick_lib::pipeline::auto_detect";

// A stopped recording is worth storing only from this size on (the cycle wants more).
constexpr std::uintmax_t kMinRecordingBytes = 1000;
constexpr double kMinMeetingSecs = 45.0;
// The loopback speech check: one-second windows at 16 kHz, RMS on the 16-bit scale.
constexpr std::size_t kSpeechWindowSamples = wav::kSampleRate;
constexpr double kSpeechRms = 150.0;
constexpr std::size_t kSpeechMinWindows = 3;

constexpr std::string_view kReasonTooShort = "Too short — likely a notification sound, not a meeting";
constexpr std::string_view kReasonNoSpeech =
    "No sustained speech in system audio — likely a notification or device event";

// The length of a file; 0 when it cannot be read.
std::uintmax_t file_len(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string path_text(const fs::path& p) { return text::utf8_lossy(p.string()); }

// A store or clear on a pending slot: skipped without a message when the slot's lock was
// poisoned by an earlier holder.
template <typename T, typename F>
void with_slot(core::Lock<T>& slot, F f) {
  auto guard = slot.lock();
  if (guard.was_poisoned()) return;
  f(*guard);
}

void emit_json(core::Application& app, std::string_view event, const records::JsonWriter& w) {
  (void)app.emit(event, w.str());
}

// "auto-recording-stopped" {appName, meetingId[, error][, cycled]}.
void emit_stopped(core::Application& app, std::string_view app_name, std::optional<std::int64_t> meeting_id,
                  std::optional<std::string_view> error = std::nullopt, bool cycled = false) {
  records::JsonWriter w;
  w.begin_object();
  w.key("appName");
  w.value(app_name);
  w.key("meetingId");
  if (meeting_id) w.value(*meeting_id);
  else w.null();
  if (error) {
    w.key("error");
    w.value(*error);
  }
  if (cycled) {
    w.key("cycled");
    w.value(true);
  }
  w.end_object();
  emit_json(app, "auto-recording-stopped", w);
}

void emit_discarded(core::Application& app, std::string_view app_name, double duration_secs, std::string_view reason) {
  records::JsonWriter w;
  w.begin_object();
  w.key("appName");
  w.value(app_name);
  w.key("durationSecs");
  w.value(duration_secs);
  w.key("reason");
  w.value(reason);
  w.end_object();
  emit_json(app, "auto-recording-discarded", w);
}

// --- ownership -------------------------------------------------------------------------
// Lock order: the owner record first, then (inside) the capture-session slot.

void set_flags(core::AppState& st, bool provisional) {
  st.provisional_capture_active.store(provisional);
  st.auto_recording_active.store(!provisional);
}

void clear_flags(core::AppState& st) {
  st.auto_recording_active.store(false);
  st.provisional_capture_active.store(false);
}

void clear_owner(core::AppState& st, std::optional<core::AutoCaptureOwner>& owner) {
  owner.reset();
  clear_flags(st);
}

void adopt(core::AppState& st, const std::string& session_id, bool provisional) {
  auto owner = st.auto_capture_owner.lock();
  *owner = core::AutoCaptureOwner{session_id, provisional};
  set_flags(st, provisional);
}

// Takes the automatic recording's own session out of the slot (a warm-up only when
// `provisional`), clearing the owner record and the flags whatever it finds.
std::optional<audio::CaptureSession> take_own_session(core::AppState& st, bool provisional) {
  auto owner = st.auto_capture_owner.lock();
  std::optional<core::AutoCaptureOwner> mine = *owner;
  clear_owner(st, *owner);
  if (!mine || mine->provisional != provisional) return std::nullopt;
  return audio::take_capture_session(st.capture_session, mine->session_id);
}

void park(core::AppState& st, records::CaptureResult result) {
  auto stack = st.pending_auto_stops.lock();
  if (stack.was_poisoned()) return;  // dropped; the files wait for the start-up recovery
  result.meeting_id.reset();
  stack->push_back(std::move(result));
}

void record_usage(core::AppState& st, storage::TelemetryEvent event, const std::string& metadata) {
  storage::record_telemetry_event(*st.db, event, metadata);
}

records::CaptureConfig auto_capture_config(const storage::Database& db, const records::AppSettings& settings,
                                           std::uint32_t pid) {
  const fs::path audio_dir = db.audio_dir();
  std::error_code ec;
  fs::create_directories(audio_dir, ec);
  records::CaptureConfig c;
  // Two recordings begun within one millisecond (a cycle) must not share a file: the
  // later one would overwrite the stored meeting's audio.
  c.output_path = recording_files::free_timed_path(audio_dir, recording_files::unix_ms_now());
  c.enable_vad = settings.enable_vad;
  c.vad_threshold = settings.vad_threshold;
  c.source = settings.capture_source;
  c.target_pid = pid;
  c.prefer_process_loopback = false;
  return c;
}

void spawn_processing(core::Application& app, std::int64_t meeting_id, const AutoDetectOptions& options,
                      bool cycled) {
  core::spawn_blocking(app, [&app, meeting_id, options, cycled] {
    if (cycled) auto_process_cycled_meeting(app, meeting_id, options);
    else auto_process_meeting(app, meeting_id, options);
  });
}

}  // namespace

// --- storing a stopped recording the user started ----------------------------------------

namespace {

constexpr double kTooQuickSecs = 2.0;
constexpr const char* kTooQuickText =
    "Recording stopped too quickly — no audio was captured. Let the recording run for at least a few seconds before "
    "stopping.";
constexpr const char* kNoAudioText =
    "Recording failed — no audio was captured. The audio device may have disconnected or no sound was playing during "
    "the recording.";
constexpr const char* kCreateFailedText =
    "Recording saved to disk but database write failed: {}. Restart the app to recover the meeting.";
constexpr const char* kFinishFailedText =
    "Recording saved to disk but could not be finalized: {}. Restart the app to recover the meeting.";
constexpr const char* kFailedEmptyText = "Recording failed: {}. No audio was captured.";
constexpr const char* kEndedEarlyText = "Recording stopped early: {}. The audio recorded until then was kept.";

}  // namespace

bool recording_has_audio(const fs::path& audio_path) {
  return file_exists(audio_path) && file_len(audio_path) >= kMinRecordingBytes;
}

std::expected<std::int64_t, std::string> write_recording_row(core::AppState& st, const records::CaptureResult& r,
                                                             const std::string& title, bool recovery) {
  auto id = storage::store_finished_capture(*st.db, title, r);
  if (id) return *id;
  const std::string e = id.error().error.message();
  if (id.error().step == storage::CaptureRowError::Step::Create) {
    if (recovery) {
      log::error(kAutoDetectTarget, fmt::format("Failed to recover orphaned meeting: {}", e));
    } else {
      log::error(kAutoDetectTarget, fmt::format("stop_capture: create_meeting failed: {} — storing for recovery", e),
                 {{"audio_path", r.audio_path.string()}, {"duration_secs", r.duration_secs}});
    }
    return std::unexpected(fmt::format(fmt::runtime(kCreateFailedText), e));
  }
  const std::int64_t stub = id.error().meeting_id;
  if (recovery) {
    log::error(kAutoDetectTarget, fmt::format("Recovery: finish_meeting failed: {} — deleting stub", e), {{"meeting_id", stub}});
  } else {
    log::error(kAutoDetectTarget,
               fmt::format("stop_capture: finish_meeting failed: {} — deleting stub row, storing for recovery", e),
               {{"meeting_id", stub}});
  }
  return std::unexpected(fmt::format(fmt::runtime(kFinishFailedText), e));
}

StoredRecording store_stopped_recording(core::AppState& st, const records::CaptureResult& result,
                                        const std::string& title) {
  const fs::path& path = result.audio_path;
  StoredRecording out;
  if (!recording_has_audio(path)) {
    log::warn(kAutoDetectTarget, "stop_capture: audio file missing or empty — skipping meeting creation",
              {{"audio_path", path.string()}, {"duration_secs", result.duration_secs}, {"file_size_bytes", file_len(path)}});
    recording_files::remove_recording(path, recording_files::Removal::Empty);
    if (result.failure) out.error = fmt::format(fmt::runtime(kFailedEmptyText), *result.failure);
    else out.error = result.duration_secs < kTooQuickSecs ? kTooQuickText : kNoAudioText;
    return out;
  }
  auto id = write_recording_row(st, result, title, false);
  if (!id) {
    // The row's failure is what the user must hear first, also after a recording that
    // ended early: the audio waits on disk and in the parked list for a later stop.
    park(st, result);
    out.parked = true;
    out.error = id.error();
    return out;
  }
  recording_files::remove_marker(path);
  out.meeting_id = *id;
  // A recording that ended on its own before this stop is stored with what reached the
  // file, and the stop says why it ended.
  if (result.failure) out.error = fmt::format(fmt::runtime(kEndedEarlyText), *result.failure);
  return out;
}

// --- judging and storing a stopped automatic recording ----------------------------------

namespace detail {

void finish_ended_recording(core::Application& app, core::AppState& st, const std::string& app_name,
                            records::CaptureResult result, const AutoDetectOptions& options) {
  const fs::path& path = result.audio_path;
  const std::uintmax_t size = file_len(path);
  if (!file_exists(path) || size < kMinRecordingBytes) {
    log::warn(kAutoDetectTarget, "Auto-detect: audio file missing or empty — skipping meeting creation",
              {{"app", app_name},
               {"audio_path", path_text(path)},
               {"duration_secs", result.duration_secs},
               {"file_size_bytes", size}});
    recording_files::remove_recording(path, recording_files::Removal::Empty);
    emit_stopped(app, app_name, std::nullopt);
    return;
  }
  if (result.duration_secs < kMinMeetingSecs) {
    log::info(kAutoDetectTarget,
              fmt::format("Auto-detect: skipping short capture ({:.0f}s < {:.0f}s minimum)", result.duration_secs,
                          kMinMeetingSecs),
              {{"app", app_name}, {"duration_secs", result.duration_secs}, {"audio_path", path_text(path)}});
    cleanup_provisional_capture(path, "short capture");
    emit_discarded(app, app_name, result.duration_secs, kReasonTooShort);
    return;
  }
  if (!loopback_has_speech(path)) {
    log::info(kAutoDetectTarget, "Auto-detect: loopback has no sustained speech — discarding",
              {{"app", app_name}, {"duration_secs", result.duration_secs}, {"audio_path", path_text(path)}});
    cleanup_provisional_capture(path, "no loopback speech");
    emit_discarded(app, app_name, result.duration_secs, kReasonNoSpeech);
    return;
  }
  emit_stopped(app, app_name, std::nullopt);

  auto id = storage::store_finished_capture(*st.db, fmt::format("{} Meeting", app_name), result);
  if (!id) {
    const std::string e = id.error().error.message();
    if (id.error().step == storage::CaptureRowError::Step::Create) {
      log::error(kAutoDetectTarget, fmt::format("Auto-detect: failed to create meeting record: {} — audio file preserved", e),
                 {{"app", app_name}, {"audio_path", path_text(path)}, {"duration_secs", result.duration_secs}});
    } else {
      log::error(kAutoDetectTarget,
                 fmt::format("Auto-detect: failed to finish meeting: {} — deleting stub row, storing for recovery", e),
                 {{"meeting_id", id.error().meeting_id}});
    }
    park(st, std::move(result));
    return;
  }
  recording_files::remove_marker(path);
  record_usage(st, storage::TelemetryEvent::MeetingRecorded, fmt::format("meeting_id={}", *id));
  log::info(kAutoDetectTarget, "Auto-recording stopped and meeting saved", {{"app", app_name}, {"meeting_id", *id}});
  emit_stopped(app, app_name, *id);
  spawn_processing(app, *id, options, false);
}

void finish_cycled_recording(core::Application& app, core::AppState& st, const std::string& app_name,
                             records::CaptureResult old, const AutoDetectOptions& options) {
  emit_stopped(app, app_name, std::nullopt, std::nullopt, true);

  const fs::path& path = old.audio_path;
  if (!file_exists(path) || file_len(path) <= kMinRecordingBytes) {
    log::warn(kAutoDetectTarget, "cycle_auto_capture: old audio file missing/empty — skipping");
    recording_files::remove_recording(path, recording_files::Removal::Empty);
  } else if (old.duration_secs < kMinMeetingSecs || !loopback_has_speech(path)) {
    log::info(kAutoDetectTarget, fmt::format("cycle_auto_capture: skipping short/no-speech capture ({:.0f}s)", old.duration_secs),
              {{"duration_secs", old.duration_secs}});
    cleanup_provisional_capture(path, "cycle: short or no-speech");
  } else {
    auto id = storage::store_finished_capture(*st.db, fmt::format("{} Meeting", app_name), old);
    if (!id) {
      const std::string e = id.error().error.message();
      if (id.error().step == storage::CaptureRowError::Step::Create) {
        log::error(kAutoDetectTarget, fmt::format("cycle_auto_capture: create_meeting failed: {} — audio preserved", e));
      } else {
        log::error(kAutoDetectTarget, fmt::format("cycle_auto_capture: finish_meeting failed: {}", e),
                   {{"meeting_id", id.error().meeting_id}});
      }
      park(st, old);
    } else {
      recording_files::remove_marker(path);
      log::info(kAutoDetectTarget, "cycle_auto_capture: old meeting saved", {{"meeting_id", *id}});
      record_usage(st, storage::TelemetryEvent::MeetingRecorded, fmt::format("meeting_id={} (cycled)", *id));
      emit_stopped(app, app_name, *id, std::nullopt, true);
      spawn_processing(app, *id, options, true);
    }
  }
}

}  // namespace detail

// --- the events --------------------------------------------------------------------------

namespace {

void on_warmup_started(core::Application& app, core::AppState& st, const ev::WarmupStarted& e) {
  switch (current_recording_kind(st)) {
    case RecordingKind::Warmup:
    case RecordingKind::Automatic:
      return;
    case RecordingKind::Manual:
      log::info(kAutoDetectTarget, "Auto-detect: warmup started but manual recording active — saving as pending",
                {{"app", e.app}, {"pid", e.pid}});
      with_slot(st.pending_auto_start, [&](auto& slot) { slot = core::PendingAutoStart{e.app, e.pid}; });
      return;
    case RecordingKind::Nothing:
      break;
  }
  auto config = build_auto_capture_config(*st.db, e.pid);
  if (!config) {
    log::error(kAutoDetectTarget, fmt::format("Auto-detect: failed to build warmup capture config: {}", config.error()));
    return;
  }
  auto started = audio::start_capture_session(st.capture_session, *config, st.capture_options);
  if (!started) {
    log::error(kAutoDetectTarget, fmt::format("Auto-detect: failed to start warmup capture: {}", started.error().message()));
    return;
  }
  recording_files::write_marker(config->output_path, e.app, e.pid);
  adopt(st, started->session_id, true);
  log::info(kAutoDetectTarget, "Auto-detect warmup capture started", {{"app", e.app}, {"session", started->session_id}});
}

void on_warmup_cancelled(core::Application& app, core::AppState& st, const ev::WarmupCancelled& e) {
  with_slot(st.pending_auto_start, [](auto& slot) { slot.reset(); });
  if (st.provisional_capture_active.load()) cancel_provisional_capture(app, e.app, "start debounce cancelled");
}

// Starts an automatic recording for `app_name`: the capture, its marker, the flags.
std::optional<records::CaptureStarted> start_automatic(core::AppState& st, const records::CaptureConfig& config,
                                                       std::string_view app_name, std::uint32_t pid,
                                                       std::string_view start_error_format) {
  auto started = audio::start_capture_session(st.capture_session, config, st.capture_options);
  if (!started) {
    log::error(kAutoDetectTarget, fmt::format(fmt::runtime(start_error_format), started.error().message()));
    return std::nullopt;
  }
  recording_files::write_marker(config.output_path, app_name, pid);
  adopt(st, started->session_id, false);
  return *started;
}

void cycle_auto_capture(core::Application& app, core::AppState& st, const std::string& app_name, std::uint32_t pid,
                        const AutoDetectOptions& options) {
  auto taken = take_own_session(st, false);
  if (!taken) {
    // The session it belonged to is gone (the user stopped it): the flags went with it.
    log::error(kAutoDetectTarget, fmt::format("cycle_auto_capture: failed to stop old capture: {}",
                                    records::AudioError::no_active_session().message()));
    return;
  }
  detail::finish_cycled_recording(app, st, app_name, audio::finish_capture_session(std::move(*taken)), options);

  auto settings = storage::load_settings(*st.db);
  if (!settings) {
    log::error(kAutoDetectTarget, fmt::format("cycle_auto_capture: failed to load settings: {}", settings.error().message()));
    st.auto_recording_active.store(false);
    return;
  }
  auto config = auto_capture_config(*st.db, *settings, pid);
  auto started = start_automatic(st, config, app_name, pid, "cycle_auto_capture: failed to start new capture: {}");
  if (!started) return;
  log::info(kAutoDetectTarget, "cycle_auto_capture: new auto-recording started",
            {{"app", app_name}, {"session", started->session_id}});
  emit_auto_recording_started(app, app_name, *started, pid);
  record_usage(st, storage::TelemetryEvent::AutoDetectTriggered, fmt::format("{} (cycled)", app_name));
}

void on_meeting_started(core::Application& app, core::AppState& st, const ev::MeetingStarted& e,
                        const AutoDetectOptions& options) {
  switch (current_recording_kind(st)) {
    case RecordingKind::Warmup: {
      // Promotion, whatever the mode: the warm-up capture becomes the recording.
      std::optional<records::CaptureStarted> promoted;
      {
        auto owner = st.auto_capture_owner.lock();
        auto info = audio::current_capture_info(st.capture_session);
        if (*owner && (*owner)->provisional && info && info->session_id == (*owner)->session_id) {
          (*owner)->provisional = false;
          set_flags(st, false);
          promoted = info;
        } else {
          // Its session is gone (or was taken over by the user): the flags go with it.
          clear_owner(st, *owner);
        }
      }
      if (!promoted) {
        log::error(kAutoDetectTarget, "Auto-detect: warmup capture missing session metadata", {{"app", e.app}});
        return;
      }
      log::info(kAutoDetectTarget, "Auto-recording confirmed — promoting warmup capture",
                {{"app", e.app}, {"session", promoted->session_id}});
      emit_auto_recording_started(app, e.app, *promoted, e.pid);
      record_usage(st, storage::TelemetryEvent::AutoDetectTriggered, e.app);
      return;
    }
    case RecordingKind::Automatic:
      log::info(kAutoDetectTarget, "Auto-detect: new meeting started during auto-recording — cycling capture",
                {{"app", e.app}, {"pid", e.pid}});
      cycle_auto_capture(app, st, e.app, e.pid, options);
      return;
    case RecordingKind::Manual:
      log::info(kAutoDetectTarget, "Auto-detect: meeting started but manual recording active — saving as pending",
                {{"app", e.app}, {"pid", e.pid}});
      with_slot(st.pending_auto_start, [&](auto& slot) { slot = core::PendingAutoStart{e.app, e.pid}; });
      return;
    case RecordingKind::Nothing:
      break;
  }

  auto settings = storage::load_settings(*st.db);
  if (!settings) {
    log::warn(kAutoDetectTarget, "Auto-detect: failed to load settings, defaulting to auto-start",
              {{"error", settings.error().message()}});
    settings = records::default_app_settings();
  }
  if (settings->auto_detect_action == records::AutoDetectAction::Prompt) {
    core::PendingAutoPrompt prompt{storage::new_uuid_string(), e.app, records::utc_now(), e.pid};
    with_slot(st.pending_auto_prompt, [&](auto& slot) { slot = prompt; });
    log::info(kAutoDetectTarget, "Auto-detect: meeting detected — prompting user before recording",
              {{"app", e.app}, {"pid", e.pid}, {"prompt_id", prompt.prompt_id}});
    records::JsonWriter w;
    w.begin_object();
    w.key("promptId");
    w.value(prompt.prompt_id);
    w.key("appName");
    w.value(e.app);
    w.key("detectedAt");
    w.value(records::format_rfc3339_offset(prompt.detected_at));
    w.end_object();
    emit_json(app, "auto-recording-prompt", w);
    return;
  }

  auto config = build_auto_capture_config(*st.db, e.pid);
  if (!config) {
    log::error(kAutoDetectTarget, fmt::format("Auto-detect: failed to build capture config: {}", config.error()));
    return;
  }
  auto started = start_automatic(st, *config, e.app, e.pid, "Auto-detect: failed to start capture: {}");
  if (!started) return;
  log::info(kAutoDetectTarget, "Auto-recording started", {{"app", e.app}, {"session", started->session_id}});
  emit_auto_recording_started(app, e.app, *started, e.pid);
  record_usage(st, storage::TelemetryEvent::AutoDetectTriggered, e.app);
}

void on_meeting_ended(core::Application& app, core::AppState& st, const ev::MeetingEnded& e,
                      const AutoDetectOptions& options) {
  with_slot(st.pending_auto_start, [](auto& slot) { slot.reset(); });
  with_slot(st.pending_auto_prompt, [](auto& slot) { slot.reset(); });

  switch (current_recording_kind(st)) {
    case RecordingKind::Warmup:
      cancel_provisional_capture(app, e.app, "meeting ended before start debounce completed");
      return;
    case RecordingKind::Manual: {
      // The meeting is over, so is its recording: the user's own is stopped too, and
      // stored as the user's stop would store it. What the user started is never judged
      // a false alarm: however short, it becomes a meeting.
      clear_flags(st);
      log::info(kAutoDetectTarget, "Auto-detect: meeting ended during a manual recording — stopping it", {{"app", e.app}});
      auto taken = audio::take_capture_session(st.capture_session);
      if (!taken) {
        log::info(kAutoDetectTarget, "Auto-detect: meeting ended but not recording, skipping");
        return;
      }
      records::CaptureResult result = audio::finish_capture_session(std::move(*taken));
      emit_stopped(app, e.app, std::nullopt);
      const StoredRecording stored = store_stopped_recording(st, result, fmt::format("{} Meeting", e.app));
      if (!stored.meeting_id) {
        emit_stopped(app, e.app, std::nullopt, stored.error);
        return;
      }
      if (stored.error) log::warn(kAutoDetectTarget, *stored.error, {{"meeting_id", *stored.meeting_id}});
      log::info(kAutoDetectTarget, "Manual recording stopped at the meeting's end and saved",
                {{"app", e.app}, {"meeting_id", *stored.meeting_id}});
      emit_stopped(app, e.app, *stored.meeting_id);
      spawn_processing(app, *stored.meeting_id, options, false);
      return;
    }
    case RecordingKind::Nothing:
      clear_flags(st);
      log::info(kAutoDetectTarget, "Auto-detect: meeting ended but not recording, skipping");
      return;
    case RecordingKind::Automatic:
      break;
  }

  auto taken = take_own_session(st, false);
  if (!taken) {
    // Stopped by the user in the meantime; stop_capture deals with that recording.
    std::string error = records::AudioError::no_active_session().message();
    log::error(kAutoDetectTarget, fmt::format("Auto-detect: failed to stop capture: {}", error));
    emit_stopped(app, e.app, std::nullopt, error);
    return;
  }
  detail::finish_ended_recording(app, st, e.app, audio::finish_capture_session(std::move(*taken)), options);
}

void run_processing_task(core::Application& app, std::int64_t meeting_id, const AutoDetectOptions& options,
                         std::string_view error_format) {
  auto st = app.state();
  if (!st) return;
  core::ProgressCallback progress = [&app](records::ProcessingProgress p) {
    auto payload = records::serialize_processing_progress("processing-progress", p);
    (void)app.emit(payload.event, payload.payload);
  };
  auto result = options.process_flow ? options.process_flow(*st, meeting_id, progress)
                                     : pipeline::process_meeting_flow(*st, meeting_id, progress);
  if (result) return;
  const std::string text = result.error().message();
  log::error(kAutoDetectTarget, fmt::format(fmt::runtime(error_format), text), {{"meeting_id", meeting_id}});
  // Another run owns the meeting (the user started processing it): its status is that
  // run's to set.
  if (pipeline::is_meeting_busy_error(result.error())) return;
  // Cut short by the quit: left as a crash would leave it, for the next start to name.
  if (result.error().is_cancelled()) return;
  const std::string message = fmt::format("Processing failed: {}", text);
  (void)storage::store_status_retrying(*st->db, meeting_id, "failed", message);
  progress(records::ProcessingProgress{meeting_id, "failed", 0, 0, message});
}

}  // namespace

// --- files and checks ----------------------------------------------------------------------

std::expected<records::CaptureConfig, std::string> build_auto_capture_config(storage::Database& db,
                                                                             std::uint32_t pid) {
  auto settings = storage::load_settings(db);
  if (!settings) return std::unexpected(settings.error().message());
  return auto_capture_config(db, *settings, pid);
}

void cleanup_provisional_capture(const fs::path& audio_path, std::string_view reason) {
  const std::uintmax_t size = file_len(audio_path);
  if (size == 0) {
    log::debug(kAutoDetectTarget, "Provisional cleanup: file missing/empty",
               {{"audio_path", path_text(audio_path)}, {"reason", reason}});
    // Nothing of the recording is worth keeping: its companions and marker go too.
    recording_files::remove_recording(audio_path, recording_files::Removal::Empty);
    return;
  }
  if (size < kProvisionalDeleteCapBytes) {
    log::info(kAutoDetectTarget, "Provisional cleanup: deleting auto-detect false-positive capture",
              {{"audio_path", path_text(audio_path)}, {"file_size", size}, {"reason", reason}});
    recording_files::remove_recording(audio_path, recording_files::Removal::FalseAlarm);
    return;
  }
  log::warn(kAutoDetectTarget,
            fmt::format("Provisional cleanup: refusing to delete large file ({} bytes ≥ {} cap) — preserving as orphan",
                        size, kProvisionalDeleteCapBytes),
            {{"audio_path", path_text(audio_path)}, {"file_size", size}, {"reason", reason}});
}

bool loopback_has_speech(const fs::path& audio_path) {
  // A path without a stem or a folder has no companions to judge.
  if (!audio_path.has_stem() || !audio_path.has_parent_path()) return true;
  const fs::path lb = recording_files::source_files(audio_path).lb;
  if (!file_exists(lb)) return true;
  auto samples = wav::read_i16_samples(lb);
  if (!samples) {
    log::warn(kAutoDetectTarget, "Failed to read loopback WAV for speech check — allowing", {{"error", samples.error()}});
    return true;
  }
  if (samples->empty()) {
    log::info(kAutoDetectTarget, "Loopback channel is empty — no speech content");
    return false;
  }
  std::size_t windows = 0;
  std::size_t speech = 0;
  for (std::size_t begin = 0; begin < samples->size(); begin += kSpeechWindowSamples) {
    const std::size_t end = std::min(samples->size(), begin + kSpeechWindowSamples);
    double sum = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
      const double v = (*samples)[i];
      sum += v * v;
    }
    ++windows;
    if (std::sqrt(sum / static_cast<double>(end - begin)) >= kSpeechRms) ++speech;
  }
  if (speech >= kSpeechMinWindows) {
    log::debug(kAutoDetectTarget, "Loopback speech content validated", {{"speech_secs", speech}, {"total_secs", windows}});
    return true;
  }
  log::info(kAutoDetectTarget, "Auto-detect: loopback lacks sustained speech — treating as notification/noise",
            {{"speech_secs", speech}, {"total_secs", windows}, {"threshold", 3.0}});
  return false;
}

namespace {

void cancel_warmup(core::AppState& st, std::string_view app_name, std::string_view reason) {
  // One cancellation at a time: switching detection off may meet the detector's own
  // WarmupCancelled on the event loop, and must not answer before that one has removed
  // the files.
  static std::mutex cancelling;
  std::lock_guard lock(cancelling);
  // Only the warm-up session itself is taken: a recording the user promoted meanwhile
  // is no longer the warm-up's and keeps running.
  auto taken = take_own_session(st, true);
  if (!taken) {
    log::debug(kAutoDetectTarget, "Warmup capture already gone", {{"app", app_name}, {"reason", reason}});
    return;
  }
  records::CaptureResult result = audio::finish_capture_session(std::move(*taken));
  // The false-alarm rule: a warm-up that grew past the cap is kept (with a WARN) rather
  // than deleted unseen.
  cleanup_provisional_capture(result.audio_path, reason);
  log::info(kAutoDetectTarget, "Cancelled provisional auto-detect capture",
            {{"app", app_name}, {"reason", reason}, {"duration_secs", result.duration_secs}});
}

}  // namespace

void cancel_provisional_capture(core::Application& app, std::string_view app_name, std::string_view reason) {
  auto st = app.state();
  if (!st) return;
  cancel_warmup(*st, app_name, reason);
}

void stop_meeting_detection(core::AppState& st, audio::DetectorControl& control) {
  audio::stop_meeting_detector(control);
  // The thread has ended: no further warm-up can be announced, and the one it announced
  // (if any) has no detector left to confirm or call it off.
  cancel_warmup(st, "", "meeting detection stopped");
}

void stop_meeting_detection(core::AppState& st) {
  auto control = st.detector_control.lock();
  stop_meeting_detection(st, *control);
}

void emit_auto_recording_started(core::Application& app, std::string_view app_name,
                                 const records::CaptureStarted& started, std::uint32_t pid) {
  records::JsonWriter w;
  w.begin_object();
  w.key("appName");
  w.value(app_name);
  w.key("pid");
  w.value(pid);
  w.key("sessionId");
  w.value(started.session_id);
  w.key("startedAt");
  w.value(records::format_rfc3339_offset(started.started_at));
  w.end_object();
  emit_json(app, "auto-recording-started", w);
}

// --- ownership ------------------------------------------------------------------------------

RecordingKind current_recording_kind(core::AppState& state) {
  auto owner = state.auto_capture_owner.lock();
  auto info = audio::current_capture_info(state.capture_session);
  if (*owner && (!info || info->session_id != (*owner)->session_id)) {
    // The session the flags belonged to is gone.
    clear_owner(state, *owner);
  }
  if (!info) {
    clear_flags(state);
    return RecordingKind::Nothing;
  }
  if (!*owner) return RecordingKind::Manual;
  return (*owner)->provisional ? RecordingKind::Warmup : RecordingKind::Automatic;
}

std::optional<records::CaptureStarted> promote_provisional_capture(core::AppState& state) {
  std::optional<records::CaptureStarted> info;
  fs::path recording;
  {
    auto owner = state.auto_capture_owner.lock();
    if (!*owner) return std::nullopt;
    {
      auto slot = audio::lock_capture_session(state.capture_session);
      if (slot.session && slot.session->session_id == (*owner)->session_id) {
        info = records::CaptureStarted{slot.session->session_id, slot.session->started_at};
        recording = slot.session->output_path;
      }
    }
    if (!info) {
      clear_owner(state, *owner);
      return std::nullopt;
    }
    if (!(*owner)->provisional) return std::nullopt;
    clear_owner(state, *owner);
  }
  log::info(kAutoDetectTarget, "Promoting provisional auto-detect capture to manual capture", {{"session", info->session_id}});
  // The recording is the user's from now on: nothing may judge it by the false-alarm
  // rules any more, the start-up recovery after a quit or a crash included, which deletes
  // a short recording that still carries the marker.
  recording_files::remove_marker(recording);
  return info;
}

bool release_auto_capture(core::AppState& state, std::string_view session_id) {
  auto owner = state.auto_capture_owner.lock();
  if (!*owner) {
    clear_flags(state);
    return false;
  }
  const bool mine = (*owner)->session_id == session_id;
  auto info = audio::current_capture_info(state.capture_session);
  if (mine || !info || info->session_id != (*owner)->session_id) clear_owner(state, *owner);
  return mine;
}

void adopt_auto_capture(core::AppState& state, const std::string& session_id, bool provisional) {
  adopt(state, session_id, provisional);
}

// --- the automatic recording ------------------------------------------------------------------

void handle_meeting_event(core::Application& app, audio::DetectorEvent event, const AutoDetectOptions& options) {
  auto st = app.state();
  if (!st) return;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::WarmupStarted>) on_warmup_started(app, *st, e);
        else if constexpr (std::is_same_v<T, ev::WarmupCancelled>) on_warmup_cancelled(app, *st, e);
        else if constexpr (std::is_same_v<T, ev::MeetingStarted>) on_meeting_started(app, *st, e, options);
        else on_meeting_ended(app, *st, e, options);
      },
      event);
}

void try_resume_auto_detect(core::Application& app, core::AppState& st) {
  std::optional<core::PendingAutoStart> pending;
  {
    auto slot = st.pending_auto_start.lock();
    if (slot.was_poisoned()) return;
    pending = std::exchange(*slot, std::nullopt);
  }
  if (!pending) return;
  if (audio::is_capturing(st.capture_session)) {
    log::debug(kAutoDetectTarget, "try_resume_auto_detect: capture already active, skipping");
    return;
  }
  auto scanner = st.meeting_scanner ? st.meeting_scanner : audio::system_meeting_scanner();
  auto found = scanner->find_active_meeting_audio();
  if (!found) {
    log::info(kAutoDetectTarget, "try_resume_auto_detect: no meeting audio active — nothing to resume");
    return;
  }
  const auto& [app_name, pid] = *found;
  log::info(kAutoDetectTarget, "try_resume_auto_detect: meeting still active — auto-starting capture",
            {{"app", app_name}, {"pid", pid}});
  auto settings = storage::load_settings(*st.db);
  if (!settings) {
    log::error(kAutoDetectTarget, fmt::format("try_resume_auto_detect: failed to load settings: {}", settings.error().message()));
    return;
  }
  auto config = auto_capture_config(*st.db, *settings, pid);
  auto started = start_automatic(st, config, app_name, pid, "try_resume_auto_detect: failed to start capture: {}");
  if (!started) return;
  log::info(kAutoDetectTarget, "Auto-recording resumed after manual capture", {{"app", app_name}, {"session", started->session_id}});
  emit_auto_recording_started(app, app_name, *started, pid);
  record_usage(st, storage::TelemetryEvent::AutoDetectTriggered, fmt::format("{} (resumed)", app_name));
}

void auto_process_meeting(core::Application& app, std::int64_t meeting_id, const AutoDetectOptions& options) {
  run_processing_task(app, meeting_id, options, "Auto-detect: processing failed: {}");
}

void auto_process_cycled_meeting(core::Application& app, std::int64_t meeting_id, const AutoDetectOptions& options) {
  run_processing_task(app, meeting_id, options, "cycle_auto_capture: processing failed: {}");
}

void auto_detect_event_loop(core::Application& app, common::Receiver<audio::DetectorEvent> events,
                            const AutoDetectOptions& options) {
  std::weak_ptr<core::AppState> state = app.state();
  while (auto event = events.recv()) {
    if (state.expired()) break;
    handle_meeting_event(app, std::move(*event), options);
  }
}

void start_auto_detect_event_loop(core::Application& app, common::Receiver<audio::DetectorEvent> events,
                                  AutoDetectOptions options) {
  auto st = app.state();
  if (!st) return;
  st->auto_detect_thread.emplace([&app, events = std::move(events), options = std::move(options)]() mutable {
    // Linux caps thread names at 15 bytes.
    pthread_setname_np(pthread_self(), "tw-auto-detect");
    auto_detect_event_loop(app, std::move(events), options);
  });
}

}  // namespace tw::auto_record
