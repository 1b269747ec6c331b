// What the processing flows share: the per-meeting run guard, the end their callers give
// a run, the cloud credentials, the polish hook, the scratch folder and progress reports of
// chunked runs, the merge of speaker turns and small text helpers.
#include "pipeline/steps.hpp"

#include "common/log.hpp"
#include "common/quit.hpp"
#include "common/run_stop.hpp"
#include "common/scratch.hpp"
#include "common/text.hpp"
#include "core/app_config.hpp"
#include "persona/persona.hpp"
#include "platform/process/process.hpp"
#include "pipeline/cleanup.hpp"
#include "quality/quality.hpp"
#include "storage/meetings.hpp"
#include "summary/extractor.hpp"
#include "sync/session.hpp"

#include <fmt/format.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace tw::pipeline {

namespace {
constexpr std::string_view kBusyText = "is already being processed. Wait for the current run to finish.";
}

MeetingRun::MeetingRun(core::AppState& state, int64_t meeting_id)
    : runs_(state.meeting_runs), meeting_id_(meeting_id), stop_(std::make_shared<common::RunStop>()) {
  std::lock_guard lock(runs_->mutex);
  runs_->runs.emplace(meeting_id_, stop_);
}

MeetingRun::~MeetingRun() {
  {
    std::lock_guard lock(runs_->mutex);
    auto [first, last] = runs_->runs.equal_range(meeting_id_);
    for (auto it = first; it != last; ++it) {
      if (it->second == stop_) {
        runs_->runs.erase(it);
        break;
      }
    }
  }
  stop_->finish();
}

std::size_t cancel_meeting_runs(core::AppState& state, int64_t meeting_id, std::chrono::milliseconds wait) {
  std::vector<std::shared_ptr<common::RunStop>> stopped;
  {
    std::lock_guard lock(state.meeting_runs->mutex);
    auto [first, last] = state.meeting_runs->runs.equal_range(meeting_id);
    for (auto it = first; it != last; ++it) {
      if (platform::stop_run(*it->second)) stopped.push_back(it->second);
    }
  }
  if (!stopped.empty()) log::info(kFlowTarget, "Processing cancelled by the user", {{"meeting_id", meeting_id}, {"runs", stopped.size()}});
  // Their ends (the meeting put back, the last report) come before the answer, so that the
  // page reads the meeting as it is again.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (const auto& run : stopped) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!run->wait_finished(std::max(left, std::chrono::milliseconds(0)))) {
      log::warn(kFlowTarget, "A cancelled run has not ended yet", {{"meeting_id", meeting_id}});
      break;
    }
  }
  return stopped.size();
}

records::PipelineError meeting_busy_error(int64_t meeting_id) {
  return records::PipelineError::invalid_state(fmt::format("Meeting {} {}", meeting_id, kBusyText));
}

bool is_meeting_busy_error(const records::PipelineError& error) {
  return error.kind == records::PipelineError::Kind::InvalidState && error.text.ends_with(kBusyText);
}

std::expected<MeetingRunClaim, PipelineError> MeetingRunClaim::take(core::AppState& state, int64_t meeting_id) {
  auto running = state.meetings_in_processing.lock();
  if (!running->insert(meeting_id).second) return std::unexpected(meeting_busy_error(meeting_id));
  return MeetingRunClaim(&state, meeting_id);
}

MeetingRunClaim::MeetingRunClaim(MeetingRunClaim&& other) noexcept
    : state_(other.state_), meeting_id_(other.meeting_id_) {
  other.state_ = nullptr;
}

MeetingRunClaim::~MeetingRunClaim() {
  if (!state_) return;
  auto running = state_->meetings_in_processing.lock();
  running->erase(meeting_id_);
}

std::optional<PipelineError> stopped_at(std::string_view step) {
  if (common::quit_requested()) return PipelineError::cancelled(std::string(step));
  if (common::run_stop_requested()) return PipelineError::run_cancelled();
  return std::nullopt;
}

std::optional<PipelineError> seal_run() {
  if (common::quit_requested()) return PipelineError::cancelled("finish");
  const auto& run = common::current_run();
  if (run && !run->seal()) return PipelineError::run_cancelled();
  return std::nullopt;
}

namespace {

// Puts back what the meeting had before a run the user called off. Without a snapshot, or
// when the store refuses it, the status and message from before the run at least: a meeting
// left "processing" offers no way out on the page.
void restore_before_run(storage::Database& db, int64_t meeting_id, const std::optional<storage::RunSnapshot>& before) {
  if (before) {
    auto restored = storage::restore_run_snapshot(db, *before);
    if (restored) {
      log::info(kFlowTarget, "Processing cancelled; the meeting has what it had before the run",
                {{"meeting_id", meeting_id}});
      return;
    }
    log::error(kFlowTarget, "Processing cancelled, but the meeting's earlier state could not be put back",
               {{"meeting_id", meeting_id}, {"error", restored.error().message()}});
  }
  auto previous = storage::status_before_run(db, meeting_id);
  if (previous && *previous) {
    (void)storage::store_status_retrying(db, meeting_id, (*previous)->status, (*previous)->error_msg);
  }
  (void)storage::end_processing_run(db, meeting_id);
}

}  // namespace

FlowResult run_claimed(core::AppState& state, int64_t meeting_id, const std::function<FlowResult()>& flow) {
  // Stopped while it waited for a worker: nothing has begun.
  if (auto stop = stopped_at("start")) return std::unexpected(std::move(*stop));
  if (const auto& run = common::current_run(); run && !run->begin()) return std::unexpected(PipelineError::run_cancelled());
  auto claim = MeetingRunClaim::take(state, meeting_id);
  if (!claim) return std::unexpected(std::move(claim.error()));
  storage::Database& db = *state.db;
  // What a cancel puts back. A meeting that cannot be read fails the flow's own first step.
  std::optional<storage::RunSnapshot> before;
  if (auto read = storage::read_run_snapshot(db, meeting_id)) {
    before.emplace(std::move(*read));
  } else if (read.error().kind != records::StorageError::Kind::MeetingNotFound) {
    log::warn(kFlowTarget, "Could not read the meeting before its run; a cancel puts back its status only",
              {{"meeting_id", meeting_id}, {"error", read.error().message()}});
  }

  FlowResult result = flow();
  if (common::quit_requested() && !result && result.error().is_cancelled()) {
    log::info(kFlowTarget, "Processing cut short by the quit; the start after it will name the meeting",
              {{"meeting_id", meeting_id}, {"step", result.error().step}});
    return result;
  }
  // Called off (and not sealed): whatever the flow answered, nothing of it stays.
  if (common::run_stop_requested()) {
    restore_before_run(db, meeting_id, before);
    return std::unexpected(PipelineError::run_cancelled());
  }
  (void)storage::end_processing_run(db, meeting_id);
  return result;
}

std::optional<int64_t> stored_transcript_id(storage::Database& db, int64_t meeting_id) {
  auto meeting = storage::get_meeting_detail(db, meeting_id);
  if (!meeting || !meeting->transcript) return std::nullopt;
  return meeting->transcript->id;
}

FlowResult kept_after_failure(storage::Database& db, int64_t meeting_id, std::optional<int64_t> earlier,
                              FlowResult result) {
  if (result || !earlier) return result;
  const PipelineError& error = result.error();
  if (error.is_cancelled() || is_meeting_busy_error(error) || kept_earlier_transcript(error) ||
      kept_earlier_after_failure(error) || common::run_stop_requested()) {
    return result;
  }
  // Stored something of its own before it failed: the earlier outcome is not what it has.
  if (stored_transcript_id(db, meeting_id) != earlier) return result;
  auto notice = keep_earlier_after_failure(db, meeting_id, error.text);
  if (!notice) return result;
  const std::string step = error.kind == PipelineError::Kind::StepFailed ? error.step : std::string("processing");
  return std::unexpected(PipelineError::step_failed(step, std::move(*notice)));
}

void report_chunk_progress(const Reporter& progress, uint32_t step, uint32_t total_steps, uint64_t done,
                           uint64_t chunks, std::string_view message) {
  if (chunks == 0) {
    progress("transcribing", step, total_steps, message);
    return;
  }
  const auto n = static_cast<uint32_t>(chunks);
  progress("transcribing", step * n + static_cast<uint32_t>(std::min(done, chunks)), total_steps * n, message);
}

std::expected<records::MeetingDetail, std::string> end_run(storage::Database& db, int64_t meeting_id,
                                                           FlowResult result, const RunEnding& ending,
                                                           const ProgressCallback& progress) {
  auto report_failed = [&](std::string text) {
    if (progress) progress(records::ProcessingProgress{meeting_id, "failed", 0, 0, std::move(text)});
  };
  if (result) {
    if (result->status != "failed") return std::move(*result);
    // Ended without a transcript: the flow stored its reason (or keeps it until the store
    // takes it), which is the answer.
    std::string reason = result->error_msg.value_or(std::string(kNoTranscriptMessage));
    report_failed(fmt::format("{}{}", ending.failure_prefix, reason));
    return std::unexpected(std::move(reason));
  }
  const auto& error = result.error();
  std::string text = error.message();
  // Called off by the user: the meeting has its earlier state back; the page is told the
  // run is over, and that it neither failed nor finished.
  if (error.is_run_cancelled()) {
    if (progress) progress(records::ProcessingProgress{meeting_id, "cancelled", 0, 0, text});
    return std::unexpected(std::move(text));
  }
  // A second run refused while the first still owns the meeting: the first run's status
  // and its job on the page stay untouched. A run the quit cut short stores nothing: the
  // next start names the meeting.
  if (is_meeting_busy_error(error) || error.is_cancelled()) return std::unexpected(std::move(text));
  // A new transcript the quality gate rejected while the earlier one was kept: the meeting
  // has its earlier status back and the rejection in its message; nothing is to be marked.
  if (kept_earlier_transcript(error)) return std::unexpected(std::move(text));
  // A re-run that failed before it replaced anything: the meeting has its earlier status back
  // with the failure in its message; the page is told the run failed.
  if (kept_earlier_after_failure(error)) {
    report_failed(fmt::format("{}{}", ending.failure_prefix, text));
    return std::unexpected(std::move(text));
  }

  const std::string message = fmt::format("{}{}", ending.failure_prefix, text);
  switch (ending.status) {
    case FailedRunStatus::KeepQualityGateStatus: {
      // Read with a status the store still refuses in place of the stored one.
      auto detail = storage::get_meeting_detail(db, meeting_id);
      if (detail && detail->status == "transcription-failed") return std::unexpected(std::move(text));
      (void)storage::store_status_retrying(db, meeting_id, "failed", message);
      break;
    }
    case FailedRunStatus::Failed:
      (void)storage::store_status_retrying(db, meeting_id, "failed", message);
      break;
    case FailedRunStatus::LeftToTheFlow:
      break;
  }
  report_failed(message);
  return std::unexpected(std::move(text));
}

std::optional<std::string> custom_api_key(const records::AppSettings& settings) {
  if (!settings.use_custom_provider) return std::nullopt;
  if (settings.openai_api_key && !settings.openai_api_key->empty()) return *settings.openai_api_key;
  log::warn(kCredentialsTarget, "Custom provider selected but no API key set");
  return std::nullopt;
}

std::expected<std::string, records::SyncError> load_cloud_token(storage::Database& db) {
  auto client = sync::new_sync_client();
  if (!client) return std::unexpected(client.error());
  auto token = sync::ensure_valid_access_token(db, *client);
  if (!token) return std::unexpected(token.error());
  if (!*token) return std::unexpected(records::SyncError::not_logged_in());
  return std::move(**token);
}

std::optional<std::string> load_cloud_token_or_none(storage::Database& db) {
  auto token = load_cloud_token(db);
  if (token) return std::move(*token);
  log::warn(kFlowTarget, "Failed to load valid cloud auth token", {{"error", token.error().message()}});
  return std::nullopt;
}

std::optional<PolishedTranscript> polish_transcript_step(storage::Database&, int64_t meeting_id, std::string_view text,
                                                         const std::vector<TranscriptSegment>& segments,
                                                         std::string_view, std::string_view,
                                                         const records::AppSettings& settings,
                                                         const std::optional<std::string>&, const std::string&) {
  if (settings.enable_transcript_polish && !segments.empty() && !text::trim(text).empty()) {
    log::warn(kStepsTarget, "Transcript polish skipped: cloud-polish feature disabled for this build",
              {{"meeting_id", meeting_id}});
  }
  return std::nullopt;
}

std::expected<ScratchFolder, std::string> ScratchFolder::create() {
  auto made = scratch::make_folder(".tmp");
  if (!made) return std::unexpected(records::IoError::from_errno(made.error()).message());
  return ScratchFolder(std::move(*made));
}

std::expected<void, std::string> ScratchFolder::ensure() const {
  std::error_code ec;
  if (std::filesystem::is_directory(path_, ec)) return {};
  // However it went (the program's scratch root or the system's temporary folder itself
  // removed), the folders it lies in are made again first: the system's temporary folder,
  // then the root (its owner's alone, made by current_root), then, when the folder lies
  // directly in the temporary folder, that folder.
  const std::filesystem::path parent = path_.parent_path();
  if (!std::filesystem::is_directory(parent, ec)) std::filesystem::create_directories(parent.parent_path(), ec);
  (void)scratch::current_root();
  if (!std::filesystem::is_directory(parent, ec)) std::filesystem::create_directories(parent, ec);
  if (::mkdir(path_.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return std::unexpected(records::IoError::from_errno(errno).message());
}

ScratchFolder::~ScratchFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> persona_vocabulary(records::PersonaId id) {
  const auto& persona = persona::persona_by_id(id);
  return {persona.vocabulary_terms.begin(), persona.vocabulary_terms.end()};
}

std::string join_segment_texts(const std::vector<TranscriptSegment>& segments) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += segments[i].text;
  }
  return out;
}

void merge_speaker_turns_step(TranscriptionResult& working, int64_t meeting_id) {
  const auto report = quality::assess_transcript_quality(working.text, working.segments, working.language);
  if (report.passed) {
    auto [merged, merges] = merge_same_speaker_segments(std::move(working.segments));
    if (merges > 0) {
      log::info(kFlowTarget, "Merged consecutive same-speaker segments",
                {{"meeting_id", meeting_id}, {"merge_count", merges}});
    }
    auto [absorbed, orphans] = absorb_orphan_segments(std::move(merged));
    working.segments = std::move(absorbed);
    if (merges + orphans > 0) working.text = join_segment_texts(working.segments);
  } else {
    log::warn(kFlowTarget, "Pre-merge quality gate failed — skipping merge",
              {{"meeting_id", meeting_id}, {"score", report.score}});
  }
}

std::string flow_app_token(const FlowOptions& options) {
  return options.app_token ? *options.app_token : core::builtin_app_token();
}

summary::RecapResult cloud_model_recap(const records::AppSettings& settings, const std::optional<std::string>& proxy_token,
                                       const std::optional<std::string>& own_key,
                                       const std::optional<std::string>& account_token, std::string_view text,
                                       const std::vector<TranscriptSegment>& segments, const FlowOptions& options) {
  if (proxy_token) {
    return summary::recap_via_proxy(settings.http_proxy, account_token, text, segments, *proxy_token, settings.persona,
                                    options.recap);
  }
  return summary::recap_openai_direct(*own_key, settings.openai_endpoint, records::azure_deployments(settings).chat,
                                      settings.cloud_chat_model, text, segments, settings.persona, options.recap);
}

std::string_view cloud_route_name(const std::optional<std::string>& proxy_token) {
  return proxy_token ? "Proxy" : "LLM";
}

std::string rules_fallback_notice(std::string_view engine, std::string_view why) {
  std::string_view reason = text::trim(why);
  while (reason.ends_with('.')) reason.remove_suffix(1);
  return fmt::format("The {} model could not write the recap ({}); these notes were made by rules instead.", engine,
                     reason);
}

std::string without_rules_notice(std::string_view message) {
  constexpr std::string_view kEnd = "; these notes were made by rules instead.";
  std::string out(message);
  for (std::size_t end = out.find(kEnd); end != std::string::npos; end = out.find(kEnd)) {
    const std::size_t local = out.rfind("The local model could not write the recap (", end);
    const std::size_t cloud = out.rfind("The cloud model could not write the recap (", end);
    std::size_t start = local == std::string::npos ? cloud
                        : cloud == std::string::npos ? local
                                                     : std::max(local, cloud);
    if (start == std::string::npos) start = end;
    while (start > 0 && out[start - 1] == ' ') --start;
    out.erase(start, end + kEnd.size() - start);
  }
  return std::string(text::trim(out));
}

std::string warn_rules_fallback(std::string_view route, const records::SummaryError& error, int64_t meeting_id) {
  log::warn(kFlowTarget, fmt::format("{} recap failed, falling back to rule-based: {}", route, error.message()),
            {{"meeting_id", meeting_id}});
  // The reason without the generic "Summary generation failed: " in front.
  const std::string why = error.kind == records::SummaryError::Kind::GenerationFailed ? error.text : error.message();
  return rules_fallback_notice(route == "Local LLM" ? "local" : "cloud", why);
}

std::expected<records::GeneratedRecap, records::SummaryError> rule_based_recap(std::string_view transcript_text,
                                                                               int64_t meeting_id,
                                                                               std::string_view failure_text) {
  auto rules = summary::extract_rule_based(summary::ExtractOptions{std::string(transcript_text)});
  if (!rules) {
    log::warn(kFlowTarget, fmt::format("{}: {}", failure_text, rules.error().message()), {{"meeting_id", meeting_id}});
    return rules;
  }
  rules->source = "rule-based";
  return rules;
}

}  // namespace tw::pipeline
