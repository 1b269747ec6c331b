// The recap regeneration flow: a new recap for a meeting that has a transcript, by the
// rules (the rule-based mode, on this device), the local model or a cloud model, with no
// fallback; a failed recap puts the meeting's previous status back and leaves the old
// recap in place.
#include "pipeline/flows.hpp"

#include "common/log.hpp"
#include "pipeline/meeting_text.hpp"
#include "pipeline/steps.hpp"
#include "storage/meetings.hpp"
#include "storage/settings_repo.hpp"
#include "sync/session.hpp"

#include <fmt/format.h>

#include <functional>

namespace tw::pipeline {

namespace {

constexpr uint32_t kRegenerateTotalSteps = 3;

// The new recap by the mode's route, with no fallback: a failure puts the meeting's previous
// status back (`restore`) and ends the run; the quit ends it with nothing put back.
std::expected<records::GeneratedRecap, PipelineError> regenerated_recap(
    core::AppState& state, int64_t meeting_id, const records::AppSettings& settings,
    const records::Transcript& transcript, const std::optional<std::string>& proxy_token,
    const std::optional<std::string>& own_key, const std::optional<std::string>& account_token,
    const std::function<void()>& restore, const Reporter& progress, const FlowOptions& options) {
  if (settings.summary_mode == records::SummaryMode::RuleBased) {
    progress("summarizing", 1, kRegenerateTotalSteps, "Generating meeting recap...");
    auto made = rule_based_recap(transcript.content, meeting_id, "Rule-based recap failed");
    if (!made) {
      restore();
      return std::unexpected(PipelineError::step_failed(
          "rule_based_recap", fmt::format("Rule-based summary failed: {}", made.error().message())));
    }
    return std::move(*made);
  }
  if (settings.summary_mode == records::SummaryMode::LlmLocal) {
    progress("summarizing", 1, kRegenerateTotalSteps, "Generating recap with local AI...");
    summary::LocalRecapOptions local_options = options.local_recap;
    local_options.on_part = [&progress](std::size_t part, std::size_t parts) {
      progress("summarizing", 1, kRegenerateTotalSteps,
               fmt::format("Generating recap with local AI (part {} of {})...", part, parts));
    };
    auto made = summary::generate_local_recap(transcript.content, transcript.segments, state.data_dir / "bin",
                                              state.data_dir / "models", settings.local_llm_model, settings.persona,
                                              local_options);
    if (auto stop = stopped_at("summary")) return std::unexpected(std::move(*stop));
    if (!made) {
      log::warn(kFlowTarget, fmt::format("Local LLM recap failed: {}", made.error().message()),
                {{"meeting_id", meeting_id}});
      restore();
      return std::unexpected(PipelineError::step_failed(
          "local_llm_recap", fmt::format("Local AI summary failed: {}", made.error().message())));
    }
    return std::move(*made);
  }
  progress("summarizing", 1, kRegenerateTotalSteps, "Generating AI-powered recap with GPT...");
  auto made = cloud_model_recap(settings, proxy_token, own_key, account_token, transcript.content,
                                transcript.segments, options);
  if (auto stop = stopped_at("summary")) return std::unexpected(std::move(*stop));
  if (!made) {
    log::warn(kFlowTarget, fmt::format("{} recap failed: {}", cloud_route_name(proxy_token), made.error().message()),
              {{"meeting_id", meeting_id}});
    restore();
    return std::unexpected(
        PipelineError::step_failed("llm_recap", fmt::format("AI summary failed: {}", made.error().message())));
  }
  made->source = "llm-cloud";
  return std::move(*made);
}

// After the stored recap: a title the system gave is drawn anew from it, and the meeting is
// done again (its transcript's notices kept), timed, queued for sync and read back.
FlowResult finish_regeneration(storage::Database& db, int64_t meeting_id, const records::MeetingDetail& meeting,
                               const records::GeneratedRecap& recap, Clock::time_point started,
                               const Reporter& progress) {
  const std::string_view title = meeting.title;
  if ((title.size() >= 8 && (title.starts_with("Meeting ") || title.starts_with("Untitled"))) ||
      is_placeholder_title(title)) {
    progress("generating-title", 2, kRegenerateTotalSteps, "Generating meeting title...");
    if (recap.summary && !recap.summary->empty()) {
      if (auto fresh = title_from_transcript(*recap.summary)) (void)storage::set_meeting_title(db, meeting_id, *fresh);
    }
  }

  // A weak transcript's warning and a missing part's notice are about the transcript, which
  // a new recap leaves as it is.
  const bool low = meeting.quality_tier && *meeting.quality_tier == "low";
  const bool missing = meeting.error_msg && meeting.error_msg->find(kMissingPartMessage) != std::string::npos;
  // What the rules' notice said was about the recap this one replaces, and what the notices of
  // failed runs said is over now.
  const std::string kept =
      low || missing ? without_failed_run_notices(without_rules_notice(meeting.error_msg.value_or(""))) : std::string();
  (void)storage::store_status_retrying(db, meeting_id, "completed",
                                       kept.empty() ? std::nullopt : std::optional<std::string_view>(kept));
  return close_timed_run(db, meeting_id, started, progress, 3, kRegenerateTotalSteps, "AI summary complete ({:.0f}s)",
                         kFlowTarget);
}

FlowResult run_regeneration(core::AppState& state, int64_t meeting_id, const ProgressCallback& callback,
                            const FlowOptions& options) {
  storage::Database& db = *state.db;
  const Reporter progress(&callback, meeting_id);

  auto meeting = storage::get_meeting_detail(db, meeting_id);
  if (!meeting) return std::unexpected(PipelineError::step_failed("load_meeting", meeting.error().message()));
  if (!meeting->transcript) {
    return std::unexpected(PipelineError::invalid_state("Meeting has no transcript — use Re-process first"));
  }
  const records::Transcript& transcript = *meeting->transcript;
  // A placeholder only says why there is no transcript: a recap of it would be a recap of
  // that sentence, and would mark the meeting done while it still waits for a speech model.
  if (transcript.source == kPlaceholderSource) {
    return std::unexpected(PipelineError::invalid_state(
        "Meeting has no transcript — it could not be transcribed. Download a speech model in Settings > "
        "Transcription, then use Retry"));
  }
  // A transcript the quality gate rejected is no record of what was said (a recogniser stuck
  // on one phrase, say): a recap of it would mark the meeting done while its speech is still
  // to be transcribed.
  // The quality mark is read as well as the status: a run that failed after the gate rejected
  // the transcript may have left another status.
  if (meeting->status == "transcription-failed" ||
      (meeting->quality_score && *meeting->quality_score < kHardQualityGate)) {
    return std::unexpected(PipelineError::invalid_state(fmt::format(
        "The meeting's transcript failed the quality check ({}) — use Retry or Re-transcribe to make a new one",
        meeting->error_msg.value_or("quality too low"))));
  }
  auto loaded = storage::load_settings(db);
  if (!loaded) return std::unexpected(PipelineError::step_failed("load_settings", loaded.error().message()));
  const records::AppSettings settings = std::move(*loaded);
  const bool local = settings.summary_mode == records::SummaryMode::LlmLocal;
  // The rule-based mode never leaves the device: no credentials, no account, no request.
  const bool rules = settings.summary_mode == records::SummaryMode::RuleBased;
  const bool cloud = !local && !rules;

  const std::optional<std::string> proxy_token =
      settings.use_custom_provider ? std::nullopt : std::optional<std::string>(flow_app_token(options));
  const std::optional<std::string> own_key = cloud ? custom_api_key(settings) : std::nullopt;
  if (cloud && !proxy_token && !own_key) {
    return std::unexpected(
        PipelineError::step_failed("validate_credentials", std::string(kNoCloudCredentialsMessage)));
  }
  const Clock::time_point started = Clock::now();
  std::optional<std::string> account_token;
  if (!rules) {
    auto auth = sync::sync_auth_context(db);
    if (!auth) return std::unexpected(PipelineError::step_failed("load_auth", auth.error().message()));
    account_token = std::move(*auth);
  }
  if (cloud && proxy_token && !account_token && !own_key) {
    return std::unexpected(PipelineError::step_failed("validate_sign_in", std::string(kSignInForCloudMessage)));
  }

  const std::string previous_status = meeting->status;
  // The status before the run is kept with it: a run that a crash or the quit cuts off gets
  // it back at the next start.
  (void)storage::begin_processing_run(db, meeting_id, storage::RunKind::Regeneration, previous_status,
                                      meeting->error_msg);
  // Held until stored (tried again while the store refuses it): a meeting left
  // "processing" offers no way out on the page. Its message stays too: a weak transcript's
  // warning or a missing part's notice is about the transcript, which a failed recap leaves
  // as it was.
  const std::optional<std::string> previous_message = meeting->error_msg;
  const std::function<void()> restore = [&]() {
    (void)storage::store_status_retrying(db, meeting_id, previous_status, previous_message);
  };

  auto recap = regenerated_recap(state, meeting_id, settings, transcript, proxy_token, own_key, account_token, restore,
                                 progress, options);
  if (!recap) return std::unexpected(std::move(recap.error()));

  if (auto stop = stopped_at("summary")) return std::unexpected(std::move(*stop));
  // The new recap replaces the old one in one transaction: a failed save keeps the old one.
  if (auto saved = save_recap_step(db, meeting_id, *recap, transcript.language); !saved) {
    restore();
    return std::unexpected(std::move(saved.error()));
  }
  return finish_regeneration(db, meeting_id, *meeting, *recap, started, progress);
}

}  // namespace

FlowResult regenerate_recap_flow(core::AppState& state, int64_t meeting_id, const ProgressCallback& progress,
                                 const FlowOptions& options) {
  return run_claimed(state, meeting_id, [&] { return run_regeneration(state, meeting_id, progress, options); });
}

}  // namespace tw::pipeline
