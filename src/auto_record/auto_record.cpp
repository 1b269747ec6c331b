// The automatic recording: detector events, the end and cycling of automatic recordings,
// their files and checks, the resume after a manual capture, the event loop and the
// processing tasks.
#include "auto_record/auto_record.hpp"

#include "auto_record/detail/finish.hpp"
#include "audio/meeting_detector.hpp"
#include "audio/session.hpp"
#include "common/log.hpp"
#include "common/run_stop.hpp"
#include "core/blocking.hpp"
#include "pipeline/flows.hpp"
#include "recorder/recorder.hpp"
#include "recording_files/recording_files.hpp"
#include "records/json.hpp"
#include "storage/meetings.hpp"
#include "storage/settings_repo.hpp"
#include "storage/telemetry_repo.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace tw::auto_record {

namespace fs = std::filesystem;
namespace ev = audio::detector_event;

namespace {

constexpr const char* kAutoDetectTarget = "tallywick_lib::pipeline::auto_detect";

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
  auto st = app.state();
  if (!st) return;
  // Registered while it waits for a blocking worker, so that a cancel reaches it there:
  // then it begins nothing.
  auto run = std::make_shared<pipeline::MeetingRun>(*st, meeting_id);
  common::InRun in_run(run->stop());
  core::spawn_blocking(app, [&app, meeting_id, options, cycled, run] {
    if (cycled) auto_process_cycled_meeting(app, meeting_id, options);
    else auto_process_meeting(app, meeting_id, options);
  });
}

}  // namespace

// --- judging and storing a stopped automatic recording ----------------------------------

namespace detail {

void finish_ended_recording(core::Application& app, core::AppState& st, const std::string& app_name,
                            records::CaptureResult result, const AutoDetectOptions& options) {
  const double duration_secs = result.duration_secs;
  const recorder::Stored stored = st.recorder.store(
      *st.db, std::move(result),
      recorder::StoreRequest{recorder::Context::MeetingEnded, true, fmt::format("{} Meeting", app_name), app_name});
  if (std::holds_alternative<recorder::Discard>(stored.judgement)) {
    emit_discarded(app, app_name, duration_secs, *stored.error);
    return;
  }
  emit_stopped(app, app_name, std::nullopt);
  if (!stored.meeting_id) return;
  record_usage(st, storage::TelemetryEvent::MeetingRecorded, fmt::format("meeting_id={}", *stored.meeting_id));
  log::info(kAutoDetectTarget, "Auto-recording stopped and meeting saved",
            {{"app", app_name}, {"meeting_id", *stored.meeting_id}});
  emit_stopped(app, app_name, *stored.meeting_id);
  spawn_processing(app, *stored.meeting_id, options, false);
}

void finish_cycled_recording(core::Application& app, core::AppState& st, const std::string& app_name,
                             records::CaptureResult old, const AutoDetectOptions& options) {
  emit_stopped(app, app_name, std::nullopt, std::nullopt, true);
  const recorder::Stored stored = st.recorder.store(
      *st.db, std::move(old),
      recorder::StoreRequest{recorder::Context::Cycle, true, fmt::format("{} Meeting", app_name), app_name});
  if (!stored.meeting_id) return;
  log::info(kAutoDetectTarget, "cycle_auto_capture: old meeting saved", {{"meeting_id", *stored.meeting_id}});
  record_usage(st, storage::TelemetryEvent::MeetingRecorded, fmt::format("meeting_id={} (cycled)", *stored.meeting_id));
  emit_stopped(app, app_name, *stored.meeting_id, std::nullopt, true);
  spawn_processing(app, *stored.meeting_id, options, true);
}

}  // namespace detail

// --- the events --------------------------------------------------------------------------

namespace {

// Starts meeting detection's recording (a warm-up when `warmup`) for `app_name`; a
// failure is logged by `start_error_format`.
std::optional<records::CaptureStarted> start_automatic(core::AppState& st, const records::CaptureConfig& config,
                                                       std::string_view app_name, std::uint32_t pid, bool warmup,
                                                       std::string_view start_error_format) {
  auto started = st.recorder.start_automatic(config, app_name, pid, warmup);
  if (!started) {
    log::error(kAutoDetectTarget, fmt::format(fmt::runtime(start_error_format), started.error().message()));
    return std::nullopt;
  }
  return *started;
}

void on_warmup_started(core::Application& app, core::AppState& st, const ev::WarmupStarted& e) {
  switch (st.recorder.kind()) {
    case recorder::Kind::Warmup:
    case recorder::Kind::Automatic:
      return;
    case recorder::Kind::Manual:
      log::info(kAutoDetectTarget, "Auto-detect: warmup started but manual recording active — saving as pending",
                {{"app", e.app}, {"pid", e.pid}});
      with_slot(st.pending_auto_start, [&](auto& slot) { slot = core::PendingAutoStart{e.app, e.pid}; });
      return;
    case recorder::Kind::Nothing:
      break;
  }
  auto config = build_auto_capture_config(*st.db, e.pid);
  if (!config) {
    log::error(kAutoDetectTarget, fmt::format("Auto-detect: failed to build warmup capture config: {}", config.error()));
    return;
  }
  auto started = start_automatic(st, *config, e.app, e.pid, true, "Auto-detect: failed to start warmup capture: {}");
  if (!started) return;
  log::info(kAutoDetectTarget, "Auto-detect warmup capture started", {{"app", e.app}, {"session", started->session_id}});
}

void on_warmup_cancelled(core::Application& app, core::AppState& st, const ev::WarmupCancelled& e) {
  with_slot(st.pending_auto_start, [](auto& slot) { slot.reset(); });
  if (st.recorder.warmup_running()) cancel_provisional_capture(app, e.app, "start debounce cancelled");
}

void cycle_auto_capture(core::Application& app, core::AppState& st, const std::string& app_name, std::uint32_t pid,
                        const AutoDetectOptions& options) {
  auto old = st.recorder.stop_own(false);
  if (!old) {
    // The session it belonged to is gone (the user stopped it): the flags went with it.
    log::error(kAutoDetectTarget, fmt::format("cycle_auto_capture: failed to stop old capture: {}",
                                    records::AudioError::no_active_session().message()));
    return;
  }
  detail::finish_cycled_recording(app, st, app_name, std::move(*old), options);

  auto settings = storage::load_settings(*st.db);
  if (!settings) {
    log::error(kAutoDetectTarget, fmt::format("cycle_auto_capture: failed to load settings: {}", settings.error().message()));
    return;
  }
  auto config = auto_capture_config(*st.db, *settings, pid);
  auto started = start_automatic(st, config, app_name, pid, false, "cycle_auto_capture: failed to start new capture: {}");
  if (!started) return;
  log::info(kAutoDetectTarget, "cycle_auto_capture: new auto-recording started",
            {{"app", app_name}, {"session", started->session_id}});
  emit_auto_recording_started(app, app_name, *started, pid);
  record_usage(st, storage::TelemetryEvent::AutoDetectTriggered, fmt::format("{} (cycled)", app_name));
}

void on_meeting_started(core::Application& app, core::AppState& st, const ev::MeetingStarted& e,
                        const AutoDetectOptions& options) {
  switch (st.recorder.kind()) {
    case recorder::Kind::Warmup: {
      // Promotion, whatever the mode: the warm-up capture becomes the recording.
      const std::optional<records::CaptureStarted> promoted = st.recorder.confirm_warmup();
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
    case recorder::Kind::Automatic:
      log::info(kAutoDetectTarget, "Auto-detect: new meeting started during auto-recording — cycling capture",
                {{"app", e.app}, {"pid", e.pid}});
      cycle_auto_capture(app, st, e.app, e.pid, options);
      return;
    case recorder::Kind::Manual:
      log::info(kAutoDetectTarget, "Auto-detect: meeting started but manual recording active — saving as pending",
                {{"app", e.app}, {"pid", e.pid}});
      with_slot(st.pending_auto_start, [&](auto& slot) { slot = core::PendingAutoStart{e.app, e.pid}; });
      return;
    case recorder::Kind::Nothing:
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
  auto started = start_automatic(st, *config, e.app, e.pid, false, "Auto-detect: failed to start capture: {}");
  if (!started) return;
  log::info(kAutoDetectTarget, "Auto-recording started", {{"app", e.app}, {"session", started->session_id}});
  emit_auto_recording_started(app, e.app, *started, e.pid);
  record_usage(st, storage::TelemetryEvent::AutoDetectTriggered, e.app);
}

void on_meeting_ended(core::Application& app, core::AppState& st, const ev::MeetingEnded& e,
                      const AutoDetectOptions& options) {
  with_slot(st.pending_auto_start, [](auto& slot) { slot.reset(); });
  with_slot(st.pending_auto_prompt, [](auto& slot) { slot.reset(); });

  switch (st.recorder.kind()) {
    case recorder::Kind::Warmup:
      cancel_provisional_capture(app, e.app, "meeting ended before start debounce completed");
      return;
    case recorder::Kind::Manual: {
      // The meeting is over, so is its recording: the user's own is stopped too, and
      // stored as the user's stop would store it. What the user started is never judged
      // a false alarm: however short, it becomes a meeting.
      log::info(kAutoDetectTarget, "Auto-detect: meeting ended during a manual recording — stopping it", {{"app", e.app}});
      auto result = st.recorder.stop_running();
      if (!result) {
        log::info(kAutoDetectTarget, "Auto-detect: meeting ended but not recording, skipping");
        return;
      }
      emit_stopped(app, e.app, std::nullopt);
      const recorder::Stored stored = st.recorder.store(
          *st.db, std::move(*result),
          recorder::StoreRequest{recorder::Context::MeetingEnded, false, fmt::format("{} Meeting", e.app), e.app});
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
    case recorder::Kind::Nothing:
      log::info(kAutoDetectTarget, "Auto-detect: meeting ended but not recording, skipping");
      return;
    case recorder::Kind::Automatic:
      break;
  }

  auto result = st.recorder.stop_own(false);
  if (!result) {
    // Stopped by the user in the meantime; stop_capture deals with that recording.
    std::string error = records::AudioError::no_active_session().message();
    log::error(kAutoDetectTarget, fmt::format("Auto-detect: failed to stop capture: {}", error));
    emit_stopped(app, e.app, std::nullopt, error);
    return;
  }
  detail::finish_ended_recording(app, st, e.app, std::move(*result), options);
}

void run_processing_task(core::Application& app, std::int64_t meeting_id, const AutoDetectOptions& options,
                         std::string_view error_format) {
  auto st = app.state();
  if (!st) return;
  // The run spawn_processing registered for the meeting, or one of its own for a direct call.
  std::optional<pipeline::MeetingRun> own;
  if (!common::current_run()) own.emplace(*st, meeting_id);
  common::InRun in_run(own ? own->stop() : common::current_run());
  core::ProgressCallback progress = [&app](records::ProcessingProgress p) {
    auto payload = records::serialize_processing_progress("processing-progress", p);
    (void)app.emit(payload.event, payload.payload);
  };
  // A run cancelled while it waited for a worker begins nothing.
  auto result = common::run_stop_requested() ? pipeline::FlowResult(std::unexpected(records::PipelineError::run_cancelled()))
                : options.process_flow           ? options.process_flow(*st, meeting_id, progress)
                                                 : pipeline::process_meeting_flow(*st, meeting_id, progress);
  auto ended = pipeline::end_run(*st->db, meeting_id, std::move(result),
                                 {"Processing failed: ", pipeline::FailedRunStatus::Failed}, progress);
  if (ended) return;
  log::error(kAutoDetectTarget, fmt::format(fmt::runtime(error_format), ended.error()), {{"meeting_id", meeting_id}});
}

}  // namespace

// --- files and checks ----------------------------------------------------------------------

std::expected<records::CaptureConfig, std::string> build_auto_capture_config(storage::Database& db,
                                                                             std::uint32_t pid) {
  auto settings = storage::load_settings(db);
  if (!settings) return std::unexpected(settings.error().message());
  return auto_capture_config(db, *settings, pid);
}

void cancel_provisional_capture(core::Application& app, std::string_view app_name, std::string_view reason) {
  auto st = app.state();
  if (!st) return;
  st->recorder.cancel_warmup(app_name, reason);
}

void stop_meeting_detection(core::AppState& st, audio::DetectorControl& control) {
  audio::stop_meeting_detector(control);
  // The thread has ended: no further warm-up can be announced, and the one it announced
  // (if any) has no detector left to confirm or call it off.
  st.recorder.cancel_warmup("", "meeting detection stopped");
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
  const std::chrono::duration<double> elapsed = records::utc_now() - started.started_at;
  w.key("elapsedSecs");
  w.value(std::max(0.0, elapsed.count()));
  w.end_object();
  emit_json(app, "auto-recording-started", w);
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
  if (audio::is_capturing(st.recorder.session())) {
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
  auto started = start_automatic(st, config, app_name, pid, false, "try_resume_auto_detect: failed to start capture: {}");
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
