// The processing commands: full processing, cloud transcription and recap regeneration of
// one stored meeting. Each runs its flow on the blocking pool, turns the flow's progress
// into "processing-progress" events, and after a failed run writes the meeting's failure
// (where the command owns it) and sends one last "failed" event before it answers.
#include "commands/commands.hpp"

#include "commands/detail/handler.hpp"
#include "common/log.hpp"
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

// The last event of a failed run; a failure to send it changes nothing.
void send_failed(core::Application& app, int64_t meeting_id, std::string message) {
  (void)send_progress(app, records::ProcessingProgress{meeting_id, "failed", 0, 0, std::move(message)});
}

// Which failure handling a command applies after its flow failed.
enum class FailureRule {
  // The full flow: "failed" unless the quality gate already stored "transcription-failed".
  KeepQualityGateStatus,
  // Cloud transcription: "failed" whatever the flow stored.
  AlwaysStoreFailed,
  // Recap regeneration: the flow restores the status itself; nothing is stored here.
  StoreNothing,
};

struct ProcessingKind {
  std::string_view command;
  std::string_view failure_prefix;  // of the stored error message and the "failed" event
  FailureRule rule;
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
  auto result = core::run_blocking(app, [&] { return flow(st, meeting_id, progress, options); });
  if (result) {
    // A run that ended without a transcript has stored "failed" with its reason (and sent
    // its last event): the reason is the answer, not the meeting.
    if (result->status == "failed") {
      return std::unexpected(result->error_msg.value_or(std::string(pipeline::kNoTranscriptMessage)));
    }
    return records::meeting_detail_response(std::move(*result));
  }

  const auto& error = result.error();
  const std::string text = error.message();
  // A second run refused while the first still owns the meeting: the first run's status
  // and its job on the page stay untouched.
  if (pipeline::is_meeting_busy_error(error)) return std::unexpected(text);
  // A run the quit cut short stores nothing: the meeting stays as a crash would leave it,
  // and the next start names it.
  if (error.is_cancelled()) return std::unexpected(text);
  // A new transcript the quality gate rejected while the earlier one was kept: the meeting
  // has its earlier status back and the rejection in its message; nothing is to be marked.
  if (pipeline::kept_earlier_transcript(error)) return std::unexpected(text);

  const std::string message = fmt::format("{}{}", kind.failure_prefix, text);
  // The status write may wait for the store (tried again while it refuses), so it runs
  // on the blocking pool too.
  const bool send_event = core::run_blocking(app, [&] {
    switch (kind.rule) {
      case FailureRule::KeepQualityGateStatus: {
        auto detail = storage::get_meeting_detail(*st.db, meeting_id);
        if (detail && detail->status == "transcription-failed") return false;
        (void)storage::store_status_retrying(*st.db, meeting_id, "failed", message);
        return true;
      }
      case FailureRule::AlwaysStoreFailed:
        (void)storage::store_status_retrying(*st.db, meeting_id, "failed", message);
        return true;
      case FailureRule::StoreNothing:
        return true;
    }
    return true;
  });
  if (send_event) send_failed(app, meeting_id, message);
  return std::unexpected(text);
}

core::CommandReply process_meeting(core::CommandContext& ctx) {
  static constexpr ProcessingKind kind{"process_meeting", "Processing failed: ", FailureRule::KeepQualityGateStatus};
  return run_processing(ctx, kind, &pipeline::process_meeting_flow, std::nullopt);
}

core::CommandReply transcribe_with_ai(core::CommandContext& ctx) {
  static constexpr ProcessingKind kind{"transcribe_with_ai", "AI transcription failed: ",
                                       FailureRule::AlwaysStoreFailed};
  return run_processing(ctx, kind, &pipeline::transcribe_with_ai_flow, std::nullopt);
}

core::CommandReply regenerate_recap(core::CommandContext& ctx) {
  static constexpr ProcessingKind kind{"regenerate_recap", "AI summary failed: ", FailureRule::StoreNothing};
  // The recap run always reports three steps.
  return run_processing(ctx, kind, &pipeline::regenerate_recap_flow, 3u);
}

// The full processing run again, told the language: "en", "de", ... (the page's language
// choices). Same flow, same events and the same answer as process_meeting.
core::CommandReply retranscribe_meeting(core::CommandContext& ctx) {
  static constexpr ProcessingKind kind{"retranscribe_meeting", "Re-transcription failed: ",
                                       FailureRule::KeepQualityGateStatus};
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

}  // namespace

void register_processing_commands(core::CommandRouter& router) {
  router.add("process_meeting", process_meeting);
  router.add("transcribe_with_ai", transcribe_with_ai);
  router.add("regenerate_recap", regenerate_recap);
  router.add("retranscribe_meeting", retranscribe_meeting);
}

}  // namespace tw::commands
