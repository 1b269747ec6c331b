// The meeting-detection commands: switching the detector thread on and off, its status,
// the diagnostics listing of every audio session with the application it names, and the
// user's answers to a meeting prompt (record that meeting, or do not ask about it again).
#include "commands/commands.hpp"

#include "audio/meeting_detector.hpp"
#include "auto_record/auto_record.hpp"
#include "commands/detail/handler.hpp"
#include "common/log.hpp"
#include "core/app_state.hpp"
#include "records/json.hpp"

#include <memory>
#include <string>

namespace tw::commands {
namespace {

constexpr const char* kPoisonedText = "poisoned lock: another task failed inside";
// The detector's confirmation and end debounces, as the diagnostics report them.
constexpr int kStartDebounceSecs = 30;
constexpr int kStopDebounceSecs = 60;

std::shared_ptr<audio::MeetingScanner> scanner_of(const core::AppState& st) {
  return st.meeting_scanner ? st.meeting_scanner : audio::system_meeting_scanner();
}

core::CommandReply bool_reply(bool v) { return std::string(v ? "true" : "false"); }

core::CommandReply toggle_auto_detect(core::CommandContext& ctx) {
  TW_ARG(enabled, ctx.args().required<bool>("enabled"));
  log::Span span("toggle_auto_detect", {{"enabled", enabled}});
  TW_STATE(st);
  // Held across the start and the wait for a stopping thread, so a status read or a second
  // toggle meanwhile sees the outcome, never a half-done switch.
  auto control = st.detector_control.lock();
  if (control.was_poisoned()) return std::unexpected(std::string(kPoisonedText));
  const bool running = control->running->load();
  if (enabled && !running) {
    audio::start_meeting_detector(*control, st.detector_events_tx, audio::DetectorScan::over(scanner_of(st)));
  } else if (!enabled) {
    // Also when the thread is not running: switching off leaves no warm-up capture behind.
    auto_record::stop_meeting_detection(st, *control);
  }
  return bool_reply(control->running->load());
}

core::CommandReply get_auto_detect_status(core::CommandContext& ctx) {
  log::Span span("get_auto_detect_status");
  TW_STATE(st);
  auto control = st.detector_control.lock();
  if (control.was_poisoned()) return std::unexpected(std::string(kPoisonedText));
  return bool_reply(control->running->load());
}

core::CommandReply diagnose_auto_detect(core::CommandContext& ctx) {
  log::Span span("diagnose_auto_detect");
  TW_STATE(st);
  bool running = false;
  {
    auto control = st.detector_control.lock();
    running = !control.was_poisoned() && control->running->load();
  }
  // The scan walks the audio server, /proc and the windows: no lock is held meanwhile.
  auto sessions = scanner_of(st)->list_audio_sessions();
  records::JsonWriter w;
  w.begin_object();
  w.key("audioSessions");
  w.begin_array();
  for (const auto& s : sessions) audio::write_json(w, s);
  w.end_array();
  w.key("detectorRunning");
  w.value(running);
  w.key("startDebounceSecs");
  w.value(kStartDebounceSecs);
  w.key("stopDebounceSecs");
  w.value(kStopDebounceSecs);
  w.end_object();
  return w.take();
}

// The meeting prompt's "Start recording": the meeting is recorded as an automatic
// recording from now on. Answers null.
core::CommandReply start_prompted_auto_recording(core::CommandContext& ctx) {
  TW_ARG(prompt_id, ctx.args().required<std::string>("promptId"));
  log::Span span("start_prompted_auto_recording", {{"prompt_id", prompt_id}});
  TW_STATE(st);
  auto accepted = auto_record::accept_meeting_prompt(ctx.app(), st, prompt_id);
  if (!accepted) return std::unexpected(accepted.error());
  return detail::null_reply();
}

// The meeting prompt's "Dismiss": nothing is recorded and the meeting is not asked about
// again until it ends. Answers null.
core::CommandReply dismiss_auto_recording_prompt(core::CommandContext& ctx) {
  TW_ARG(prompt_id, ctx.args().required<std::string>("promptId"));
  log::Span span("dismiss_auto_recording_prompt", {{"prompt_id", prompt_id}});
  TW_STATE(st);
  auto dismissed = auto_record::dismiss_meeting_prompt(st, prompt_id);
  if (!dismissed) return std::unexpected(dismissed.error());
  return detail::null_reply();
}

}  // namespace

void register_detection_commands(core::CommandRouter& router) {
  router.add("toggle_auto_detect", toggle_auto_detect);
  router.add("get_auto_detect_status", get_auto_detect_status);
  router.add("diagnose_auto_detect", diagnose_auto_detect);
  router.add("start_prompted_auto_recording", start_prompted_auto_recording);
  router.add("dismiss_auto_recording_prompt", dismiss_auto_recording_prompt);
}

}  // namespace tw::commands
