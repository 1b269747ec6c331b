// The capture commands: start a recording (or take over a warm-up capture of meeting
// detection), report capture health (with the running recording's kind, app and start), and
// stop the recording and turn it into a stored meeting, or take up a parked result. The
// recorder holds every rule; these decode, call it and answer.
#include "commands/commands.hpp"

#include "auto_record/auto_record.hpp"
#include "commands/detail/handler.hpp"
#include "common/log.hpp"
#include "core/app_state.hpp"
#include "core/application.hpp"
#include "pipeline/live_transcript.hpp"
#include "recorder/recorder.hpp"
#include "records/capture.hpp"
#include "records/json.hpp"

#include <string>

namespace tw::commands {
namespace {

using detail::kCommandsTarget;

constexpr const char* kAlreadyStopped = "already_stopped";

// Every page open on the program (another tab, the window beside a browser) learns of a
// manual start or stop at once, not at its next health poll: "capture-started" {} and
// "capture-stopped" {"meetingId"} (null when nothing was stored). A failed send is ignored.
void emit_capture_event(core::Application& app, std::string_view event, std::optional<int64_t> meeting_id = {},
                        bool with_meeting = false) {
  records::JsonWriter w;
  w.begin_object();
  if (with_meeting) {
    w.key("meetingId");
    if (meeting_id) w.value(*meeting_id);
    else w.null();
  }
  w.end_object();
  (void)app.emit(event, w.str());
}

core::CommandReply start_capture(core::CommandContext& ctx) {
  TW_ARG(config, ctx.args().required<records::CaptureConfig>("config"));
  log::Span span("start_capture", {{"config", records::debug_string(config)}});
  TW_STATE(st);
  auto started = st.recorder.start_manual(st.data_dir / "audio", std::move(config));
  if (!started) return std::unexpected(started.error());
  pipeline::start_live_transcription(ctx.app());
  emit_capture_event(ctx.app(), "capture-started");
  return records::capture_started_response(*started);
}

core::CommandReply get_capture_health(core::CommandContext& ctx) {
  TW_STATE(st);
  recorder::Health health = st.recorder.health();
  if (!health.recording_file.empty())
    health.capture.transcribed_to_secs = pipeline::live_transcribed_to(health.recording_file);
  return records::capture_health_response(health.capture);
}

core::CommandReply answer_result(const records::CaptureResult& result) {
  auto body = records::capture_result_response(result);
  if (!body) return std::unexpected(body.error().message());
  return std::move(*body);
}

core::CommandReply stop_capture(core::CommandContext& ctx) {
  log::Span span("stop_capture");
  TW_STATE(st);
  auto stopped = st.recorder.stop();
  if (!stopped && stopped.error().kind != records::AudioError::Kind::NoActiveSession)
    return std::unexpected(stopped.error().message());
  if (!stopped) {
    // No session runs: the last parked result, if any, is stored now.
    auto recovered = st.recorder.recover_parked(*st.db, recorder::meeting_title_now());
    if (!recovered) {
      log::info(kCommandsTarget, "stop_capture: no active session — auto-stop likely handled it");
      return std::unexpected(std::string(kAlreadyStopped));
    }
    if (!*recovered) return std::unexpected(recovered->error());
    emit_capture_event(ctx.app(), "capture-stopped", (*recovered)->meeting_id, true);
    auto_record::try_resume_auto_detect(ctx.app(), st);
    return answer_result(**recovered);
  }
  records::CaptureResult result = stopped->result;
  const recorder::Stored stored = st.recorder.store(
      *st.db, std::move(stopped->result),
      recorder::StoreRequest{recorder::Context::StopCommand, stopped->automatic, recorder::meeting_title_now(), {}});
  // A result parked for recovery waits for the next stop; detection resumes otherwise.
  emit_capture_event(ctx.app(), "capture-stopped", stored.meeting_id, true);
  if (!stored.parked) auto_record::try_resume_auto_detect(ctx.app(), st);
  if (stored.error) return std::unexpected(*stored.error);
  result.meeting_id = stored.meeting_id;
  return answer_result(result);
}

}  // namespace

void register_capture_commands(core::CommandRouter& router) {
  router.add("start_capture", start_capture, core::PathArguments::Taken);
  router.add("get_capture_health", get_capture_health);
  router.add("stop_capture", stop_capture);
}

}  // namespace tw::commands
