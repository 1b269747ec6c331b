// The processing commands: full processing, cloud transcription and recap regeneration of
// one stored meeting, and the cancel of a meeting's runs. Each run's flow runs on the
// blocking pool, its progress becomes "processing-progress" events, and after a failed run
// the meeting's failure is written (where the command owns it) and one last "failed" event
// sent before the answer; a cancelled run ends with a last "cancelled" event.
#include "commands/commands.hpp"

#include "commands/detail/handler.hpp"
#include "common/log.hpp"
#include "common/run_stop.hpp"
#include "core/app_state.hpp"
#include "core/application.hpp"
#include "core/blocking.hpp"
#include "pipeline/flows.hpp"
#include "pipeline/steps.hpp"
#include "records/capture.hpp"
#include "records/json.hpp"
#include "records/library.hpp"
#include "storage/meetings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace tw::commands {
namespace {

using detail::kCommandsTarget;

constexpr std::string_view kProgressEvent = "processing-progress";

// Sends one progress record; false when the page could not be reached.
bool send_progress(core::Application& app, const records::ProcessingProgress& p) {
  auto ev = records::serialize_processing_progress(kProgressEvent, p);
  return app.emit(ev.event, ev.payload);
}

// The progress callback handed to a flow. A record that cannot be sent is logged and the
// run goes on: the page only misses a step. `fixed_total` replaces the flow's total.
pipeline::ProgressCallback progress_sender(core::Application& app, int64_t meeting_id,
                                           std::optional<uint32_t> fixed_total = std::nullopt) {
  return [&app, meeting_id, fixed_total](records::ProcessingProgress p) {
    p.meeting_id = meeting_id;
    if (fixed_total) p.total_steps = *fixed_total;
    if (!send_progress(app, p))
      log::warn(kCommandsTarget, "Failed to emit processing-progress event: the page could not be reached");
  };
}

struct ProcessingKind {
  std::string_view command;
  pipeline::RunEnding ending;
};

core::CommandReply run_processing(core::CommandContext& ctx, const ProcessingKind& kind,
                                 pipeline::FlowResult (*flow)(core::AppState&, int64_t,
                                                              const pipeline::ProgressCallback&,
                                                              const pipeline::FlowOptions&),
                                 std::optional<uint32_t> fixed_total, pipeline::FlowOptions options = {}) {
  TW_ARG(meeting_id, ctx.args().required<int64_t>("meetingId"));
  std::vector<log::Field> fields{{"meeting_id", meeting_id}};
  if (options.language_override) fields.emplace_back("language", *options.language_override);
  log::Span span(kind.command, std::move(fields));
  TW_STATE(st);
  core::Application& app = ctx.app();

  // The flow holds a blocking worker for its whole run (minutes for a long recording); the
  // command worker only waits, so other commands keep being answered meanwhile.
  auto progress = progress_sender(app, meeting_id, fixed_total);
  // Registered before it waits for a worker, so that a cancel reaches it there too; the
  // blocking pool's work below runs in it.
  pipeline::MeetingRun run(st, meeting_id);
  common::InRun in_run(run.stop());
  auto result = core::run_blocking(app, [&] { return flow(st, meeting_id, progress, options); });
  // The last report of a failed run keeps its own numbers (0 of 0); one that cannot be
  // sent changes nothing. The status write may wait for the store (tried again while it
  // refuses), so it runs on the blocking pool too.
  const pipeline::ProgressCallback last_report = [&app](records::ProcessingProgress p) { (void)send_progress(app, p); };
  auto ended = core::run_blocking(
      app, [&] { return pipeline::end_run(*st.db, meeting_id, std::move(result), kind.ending, last_report); });
  if (!ended) return std::unexpected(std::move(ended.error()));
  return records::meeting_detail_response(std::move(*ended));
}

core::CommandReply process_meeting(core::CommandContext& ctx) {
  static constexpr ProcessingKind kind{"process_meeting",
                                       {"Processing failed: ", pipeline::FailedRunStatus::KeepQualityGateStatus}};
  return run_processing(ctx, kind, &pipeline::process_meeting_flow, std::nullopt);
}

core::CommandReply transcribe_with_ai(core::CommandContext& ctx) {
  static constexpr ProcessingKind kind{"transcribe_with_ai",
                                       {"AI transcription failed: ", pipeline::FailedRunStatus::Failed}};
  return run_processing(ctx, kind, &pipeline::transcribe_with_ai_flow, std::nullopt);
}

core::CommandReply regenerate_recap(core::CommandContext& ctx) {
  static constexpr ProcessingKind kind{"regenerate_recap",
                                       {"AI summary failed: ", pipeline::FailedRunStatus::LeftToTheFlow}};
  // The recap run always reports three steps.
  return run_processing(ctx, kind, &pipeline::regenerate_recap_flow, 3u);
}

// The full processing run again, told the language: "en", "de", ... (the page's language
// choices). Same flow, same events and the same answer as process_meeting.
core::CommandReply retranscribe_meeting(core::CommandContext& ctx) {
  static constexpr ProcessingKind kind{"retranscribe_meeting",
                                       {"Re-transcription failed: ", pipeline::FailedRunStatus::KeepQualityGateStatus}};
  TW_ARG(language, ctx.args().optional<std::string>("languageOverride"));
  pipeline::FlowOptions options;
  if (language) {
    // The code goes to the recogniser's command line: two or three lower-case letters only.
    const bool code = language->size() >= 2 && language->size() <= 3 &&
                      std::all_of(language->begin(), language->end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (!code) return std::unexpected(fmt::format("Unsupported language code: {}", records::quote_json_string(*language)));
    options.language_override = std::move(*language);
  }
  return run_processing(ctx, kind, &pipeline::process_meeting_flow, std::nullopt, std::move(options));
}

// Stops the meeting's runs (pipeline::cancel_meeting_runs) and answers how many it stopped,
// once they have ended: 0 when nothing runs for the meeting.
core::CommandReply cancel_processing(core::CommandContext& ctx) {
  TW_ARG(meeting_id, ctx.args().required<int64_t>("meetingId"));
  log::Span span("cancel_processing", {{"meeting_id", meeting_id}});
  TW_STATE(st);
  // Not on the blocking pool: the runs it stops may be the ones that fill it. Its wait is
  // short, since a stopped run's children are ended at once.
  return std::to_string(pipeline::cancel_meeting_runs(st, meeting_id));
}

}  // namespace

void register_processing_commands(core::CommandRouter& router) {
  router.add("process_meeting", process_meeting);
  router.add("transcribe_with_ai", transcribe_with_ai);
  router.add("regenerate_recap", regenerate_recap);
  router.add("retranscribe_meeting", retranscribe_meeting);
  router.add("cancel_processing", cancel_processing);
}

}  // namespace tw::commands
