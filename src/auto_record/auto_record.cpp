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
#include "pipeline/live_transcript.hpp"
#include "recorder/recorder.hpp"
#include "recording_files/recording_files.hpp"
#include "records/json.hpp"
#include "storage/meetings.hpp"
#include "storage/settings_repo.hpp"
#include "storage/telemetry_repo.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <mutex>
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

namespace {

// Starts meeting detection's recording (a warm-up when `warmup`) for `app_name`; a
// failure is logged by `start_error_format` and its text answered.
std::expected<records::CaptureStarted, std::string> start_automatic(core::AppState& st,
                                                                    const records::CaptureConfig& config,
                                                                    std::string_view app_name, std::uint32_t pid,
                                                                    bool warmup, std::string_view start_error_format) {
  auto started = st.recorder.start_automatic(config, app_name, pid, warmup);
  if (!started) {
    std::string text = started.error().message();
    log::error(kAutoDetectTarget, fmt::format(fmt::runtime(start_error_format), text));
    return std::unexpected(std::move(text));
  }
  return *started;
}

// --- the meeting prompt (prompt mode) ---------------------------------------------------

// How many closed prompts are remembered for late answers.
constexpr std::size_t kClosedPromptsKept = 32;

constexpr const char* kUnknownPromptText = "There is no meeting prompt with this id.";
constexpr const char* kRecordingRunsText =
    "A recording is already running, so this meeting cannot be recorded now. Stop that recording first.";
// An accepted prompt whose recording could not start; the prompt stays open.
constexpr const char* kStartFailedFormat = "The meeting's recording could not start: {}.";

std::string closed_prompt_text(core::PromptClosed why) {
  switch (why) {
    case core::PromptClosed::MeetingEnded:
      return "This meeting prompt is no longer open: the meeting has ended.";
    case core::PromptClosed::Replaced:
      return "This meeting prompt is no longer open: a newer meeting prompt replaced it.";
    case core::PromptClosed::Dismissed:
      return "This meeting prompt is no longer open: it was dismissed.";
    case core::PromptClosed::Accepted:
      return "This meeting prompt is no longer open: it was already accepted.";
    case core::PromptClosed::DetectionStopped:
      return "This meeting prompt is no longer open: meeting detection was switched off.";
  }
  return kUnknownPromptText;
}

bool is_prompt_mode(const records::AppSettings& settings) {
  return settings.auto_detect_action == records::AutoDetectAction::Prompt;
}

void note_closed(core::AppState& st, std::string prompt_id, core::PromptClosed why) {
  with_slot(st.prompt_history, [&](core::PromptHistory& h) {
    h.closed.emplace_back(std::move(prompt_id), why);
    if (h.closed.size() > kClosedPromptsKept) h.closed.erase(h.closed.begin());
  });
}

// Takes the open prompt out of its slot, remembering why it closed.
std::optional<core::PendingAutoPrompt> close_open_prompt(core::AppState& st, core::PromptClosed why) {
  std::optional<core::PendingAutoPrompt> old;
  with_slot(st.pending_auto_prompt, [&](auto& slot) { old = std::exchange(slot, std::nullopt); });
  if (old) note_closed(st, old->prompt_id, why);
  return old;
}

// The user dismissed the prompt of this app's meeting, which has not ended since.
bool dismissed(core::AppState& st, std::string_view app_name) {
  bool out = false;
  with_slot(st.prompt_history, [&](const core::PromptHistory& h) { out = h.dismissed_app == app_name; });
  return out;
}

// A new prompt for the meeting of `app_name` (replacing the open one), announced to the page
// as "auto-recording-prompt" {promptId, appName, detectedAt}. Nothing is recorded.
void raise_prompt(core::Application& app, core::AppState& st, const std::string& app_name, std::uint32_t pid,
                  std::string_view log_text) {
  close_open_prompt(st, core::PromptClosed::Replaced);
  core::PendingAutoPrompt prompt{storage::new_uuid_string(), app_name, records::utc_now(), pid};
  with_slot(st.pending_auto_prompt, [&](auto& slot) { slot = prompt; });
  log::info(kAutoDetectTarget, log_text, {{"app", app_name}, {"pid", pid}, {"prompt_id", prompt.prompt_id}});
  records::JsonWriter w;
  w.begin_object();
  w.key("promptId");
  w.value(prompt.prompt_id);
  w.key("appName");
  w.value(app_name);
  w.key("detectedAt");
  w.value(records::format_rfc3339_offset(prompt.detected_at));
  w.end_object();
  emit_json(app, "auto-recording-prompt", w);
}

// The open prompt `prompt_id`, or the sentence saying why there is none.
std::expected<core::PendingAutoPrompt, std::string> open_prompt(core::AppState& st, std::string_view prompt_id) {
  {
    auto slot = st.pending_auto_prompt.lock();
    if (*slot && (*slot)->prompt_id == prompt_id) return **slot;
  }
  auto history = st.prompt_history.lock();
  for (auto it = history->closed.rbegin(); it != history->closed.rend(); ++it)
    if (it->first == prompt_id) return std::unexpected(closed_prompt_text(it->second));
  return std::unexpected(std::string(kUnknownPromptText));
}

// An automatic recording of the meeting of `app_name` from now on: its marker, the event to
// the page and the usage event.
std::expected<records::CaptureStarted, std::string> start_recording_now(core::Application& app, core::AppState& st,
                                                                        const records::CaptureConfig& config,
                                                                        const std::string& app_name, std::uint32_t pid,
                                                                        std::string_view start_error_format,
                                                                        std::string_view started_text,
                                                                        std::string_view usage_format = "{}") {
  auto started = start_automatic(st, config, app_name, pid, false, start_error_format);
  if (!started) return started;
  pipeline::start_live_transcription(app);
  log::info(kAutoDetectTarget, started_text, {{"app", app_name}, {"session", started->session_id}});
  emit_auto_recording_started(app, app_name, *started, pid);
  record_usage(st, storage::TelemetryEvent::AutoDetectTriggered, fmt::format(fmt::runtime(usage_format), app_name));
  return started;
}

// --- the events --------------------------------------------------------------------------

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
  if (dismissed(st, e.app)) return;
  auto settings = storage::load_settings(*st.db);
  if (!settings) {
    log::error(kAutoDetectTarget,
               fmt::format("Auto-detect: failed to build warmup capture config: {}", settings.error().message()));
    return;
  }
  // Asking first means recording nothing at all before the user says yes.
  if (is_prompt_mode(*settings)) {
    log::debug(kAutoDetectTarget, "Auto-detect: prompt mode — no warmup capture before the user accepts",
               {{"app", e.app}});
    return;
  }
  const records::CaptureConfig config = auto_capture_config(*st.db, *settings, e.pid);
  auto started = start_automatic(st, config, e.app, e.pid, true, "Auto-detect: failed to start warmup capture: {}");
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
  start_recording_now(app, st, auto_capture_config(*st.db, *settings, pid), app_name, pid,
                      "cycle_auto_capture: failed to start new capture: {}", "cycle_auto_capture: new auto-recording started",
                      "{} (cycled)");
}

void on_meeting_started(core::Application& app, core::AppState& st, const ev::MeetingStarted& e,
                        const AutoDetectOptions& options) {
  switch (st.recorder.kind()) {
    case recorder::Kind::Warmup: {
      // Asking first was chosen while the warm-up ran: what it recorded goes, and the user
      // is asked. Settings that cannot be read promote it, as auto-start is the default.
      if (auto settings = storage::load_settings(*st.db); settings && is_prompt_mode(*settings)) {
        cancel_provisional_capture(app, e.app, "prompt mode: the user is asked first");
        raise_prompt(app, st, e.app, e.pid, "Auto-detect: meeting detected — prompting user before recording");
        return;
      }
      const std::optional<records::CaptureStarted> promoted = st.recorder.confirm_warmup();
      if (!promoted) {
        log::error(kAutoDetectTarget, "Auto-detect: warmup capture missing session metadata", {{"app", e.app}});
        return;
      }
      pipeline::start_live_transcription(app);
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

  if (dismissed(st, e.app)) {
    log::info(kAutoDetectTarget, "Auto-detect: meeting prompt was dismissed — not asking again until the meeting ends",
              {{"app", e.app}, {"pid", e.pid}});
    return;
  }
  auto settings = storage::load_settings(*st.db);
  if (!settings) {
    log::warn(kAutoDetectTarget, "Auto-detect: failed to load settings, defaulting to auto-start",
              {{"error", settings.error().message()}});
    settings = records::default_app_settings();
  }
  if (is_prompt_mode(*settings)) {
    raise_prompt(app, st, e.app, e.pid, "Auto-detect: meeting detected — prompting user before recording");
    return;
  }

  auto config = build_auto_capture_config(*st.db, e.pid);
  if (!config) {
    log::error(kAutoDetectTarget, fmt::format("Auto-detect: failed to build capture config: {}", config.error()));
    return;
  }
  start_recording_now(app, st, *config, e.app, e.pid, "Auto-detect: failed to start capture: {}", "Auto-recording started");
}

void on_meeting_ended(core::Application& app, core::AppState& st, const ev::MeetingEnded& e,
                      const AutoDetectOptions& options) {
  with_slot(st.pending_auto_start, [](auto& slot) { slot.reset(); });
  close_open_prompt(st, core::PromptClosed::MeetingEnded);
  // The next meeting is asked about again.
  with_slot(st.prompt_history, [](core::PromptHistory& h) { h.dismissed_app.reset(); });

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
  // (if any) has no detector left to confirm or call it off; nor would the end of the
  // meeting a prompt asks about be seen.
  st.recorder.cancel_warmup("", "meeting detection stopped");
  std::lock_guard turn(st.meeting_events);
  close_open_prompt(st, core::PromptClosed::DetectionStopped);
  with_slot(st.prompt_history, [](core::PromptHistory& h) { h.dismissed_app.reset(); });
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
  std::lock_guard turn(st->meeting_events);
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
  std::lock_guard turn(st.meeting_events);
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
  if (dismissed(st, app_name)) {
    log::info(kAutoDetectTarget, "try_resume_auto_detect: meeting prompt was dismissed — nothing to resume",
              {{"app", app_name}, {"pid", pid}});
    return;
  }
  auto settings = storage::load_settings(*st.db);
  if (!settings) {
    log::error(kAutoDetectTarget, fmt::format("try_resume_auto_detect: failed to load settings: {}", settings.error().message()));
    return;
  }
  // Asking first holds for a meeting noted during the user's recording too.
  if (is_prompt_mode(*settings)) {
    raise_prompt(app, st, app_name, pid, "try_resume_auto_detect: meeting still active — prompting user before recording");
    return;
  }
  log::info(kAutoDetectTarget, "try_resume_auto_detect: meeting still active — auto-starting capture",
            {{"app", app_name}, {"pid", pid}});
  start_recording_now(app, st, auto_capture_config(*st.db, *settings, pid), app_name, pid,
                      "try_resume_auto_detect: failed to start capture: {}", "Auto-recording resumed after manual capture",
                      "{} (resumed)");
}

std::expected<void, std::string> accept_meeting_prompt(core::Application& app, core::AppState& st,
                                                       std::string_view prompt_id) {
  std::lock_guard turn(st.meeting_events);
  auto prompt = open_prompt(st, prompt_id);
  if (!prompt) return std::unexpected(prompt.error());
  if (st.recorder.kind() != recorder::Kind::Nothing) return std::unexpected(std::string(kRecordingRunsText));
  auto config = build_auto_capture_config(*st.db, prompt->pid);
  if (!config) {
    log::error(kAutoDetectTarget, fmt::format("Auto-detect: failed to build capture config: {}", config.error()));
    return std::unexpected(fmt::format(fmt::runtime(kStartFailedFormat), config.error()));
  }
  auto started = start_recording_now(app, st, *config, prompt->app, prompt->pid, "Auto-detect: failed to start capture: {}",
                                     "Auto-recording started — the user accepted the meeting prompt");
  if (!started) return std::unexpected(fmt::format(fmt::runtime(kStartFailedFormat), started.error()));
  close_open_prompt(st, core::PromptClosed::Accepted);
  return {};
}

std::expected<void, std::string> dismiss_meeting_prompt(core::AppState& st, std::string_view prompt_id) {
  std::lock_guard turn(st.meeting_events);
  auto prompt = open_prompt(st, prompt_id);
  if (!prompt) return std::unexpected(prompt.error());
  close_open_prompt(st, core::PromptClosed::Dismissed);
  with_slot(st.prompt_history, [&](core::PromptHistory& h) { h.dismissed_app = prompt->app; });
  log::info(kAutoDetectTarget, "Auto-detect: meeting prompt dismissed — not asking again until the meeting ends",
            {{"app", prompt->app}, {"prompt_id", prompt->prompt_id}});
  return {};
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
