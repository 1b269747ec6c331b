// The three processing flows that take one meeting from its audio to a stored transcript,
// recap and title: full processing, cloud transcription and recap regeneration. Each is a
// long blocking call: run it on Application::blocking(), never on a command worker.
#pragma once

#include "common/run_stop.hpp"
#include "core/app_state.hpp"
#include "records/errors.hpp"
#include "records/library.hpp"
#include "summary/llm.hpp"
#include "summary/local_llm.hpp"
#include "transcription/cloud_stt.hpp"
#include "transcription/sidecar.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace tw::pipeline {

// Receives every progress report of a run, synchronously, with the meeting id and both
// step numbers filled in (total 5 for full processing and cloud transcription, 3 for recap
// regeneration). May be empty.
using ProgressCallback = core::ProgressCallback;

using FlowResult = std::expected<records::MeetingDetail, records::PipelineError>;

// What the flows hand to the engines besides the meeting's own data. The defaults are the
// production values; tests point the cloud calls at loopback servers and replace the waits.
struct FlowOptions {
  // Cloud speech-to-text (proxy and direct routes) and the diarised transcription: the
  // breaker, the wait between attempts and the public service's origin.
  transcription::CloudSttOptions stt;
  // Request time-out of the diarised transcription upload.
  std::chrono::milliseconds diarized_timeout = std::chrono::seconds(600);
  summary::CloudRecapOptions recap;
  summary::LocalRecapOptions local_recap;
  transcription::SidecarOptions sidecar;
  // The application token of the maker's proxy service; absent = the built-in one.
  std::optional<std::string> app_token;
  // The language the recogniser is told (a code such as "de") in place of the one the
  // language setting gives; a language other than English also takes a multilingual model.
  std::optional<std::string> language_override;
};

// The whole processing run of one recorded meeting (transcribe, attribute speakers, store
// the transcript behind the quality gates, translate, recap, title, final status). Answers
// the meeting read back at the end. Below the hard quality gate it has already stored
// "transcription-failed" when it fails.
FlowResult process_meeting_flow(core::AppState& state, int64_t meeting_id, const ProgressCallback& progress,
                                const FlowOptions& options = {});

// A new recap for a meeting that has a transcript, by the local model or a cloud model.
// When generating or storing the recap fails it has already put back the status the
// meeting had before, with no error message.
FlowResult regenerate_recap_flow(core::AppState& state, int64_t meeting_id, const ProgressCallback& progress,
                                 const FlowOptions& options = {});

// Full processing with the cloud as the last transcription resort and as an extra speaker
// separator; checks the cloud credentials before it changes anything.
FlowResult transcribe_with_ai_flow(core::AppState& state, int64_t meeting_id, const ProgressCallback& progress,
                                   const FlowOptions& options = {});

// What a caller does with the meeting of a run that failed.
enum class FailedRunStatus {
  Failed,                   // stores "failed" with the failure
  KeepQualityGateStatus,    // the same, unless the quality gate marked it "transcription-failed"
  LeftToTheFlow,            // stores nothing (the flow put the earlier status back)
};
struct RunEnding {
  std::string_view failure_prefix;  // of the stored error message and the "failed" report
  FailedRunStatus status;
};

// The end every caller of a flow shares: the finished meeting, or the failure's text. A
// run that failed (also one that ended "failed" without a transcript) stores its status
// as `ending` says (tried again while the store refuses it, then kept for later) and
// reports step "failed" with `failure_prefix` and the text last; a run that another run's
// claim refused, or that the quit cut short, stores and reports nothing; a run the user
// called off (the meeting already has its earlier state back) stores nothing and reports
// step "cancelled" last, and its text is records::kProcessingCancelled. The status write
// may wait for the store: call it on the blocking pool.
std::expected<records::MeetingDetail, std::string> end_run(storage::Database& db, int64_t meeting_id,
                                                           FlowResult result, const RunEnding& ending,
                                                           const ProgressCallback& progress);

// One run of a flow for a meeting as its caller sees it, registered from the moment it is
// asked for (also while it waits for a worker) until its end is reported (end_run). The
// caller runs the flow and end_run in it (common::InRun with stop(); core::run_blocking
// carries it to the blocking pool); while it lives, cancel_meeting_runs can stop it.
class MeetingRun {
 public:
  MeetingRun(core::AppState& state, int64_t meeting_id);
  ~MeetingRun();
  MeetingRun(const MeetingRun&) = delete;
  MeetingRun& operator=(const MeetingRun&) = delete;
  const std::shared_ptr<common::RunStop>& stop() const { return stop_; }

 private:
  std::shared_ptr<core::MeetingRuns> runs_;
  int64_t meeting_id_;
  std::shared_ptr<common::RunStop> stop_;
};

// Stops every run of the meeting, also one still waiting for a worker (it begins nothing):
// its child processes end (platform::stop_run), its cloud transfers stop, it stores nothing
// more, puts back what the meeting had before it (status, message, transcripts, recap,
// action items, title) and reports step "cancelled" last. Waits until the stopped runs that
// had begun have reported their end, at most `wait` (a step that computes in this process
// learns of the stop only when it ends). Answers how many runs it stopped: 0 when none runs
// for the meeting, or when the one that runs is past its last point of return (it is
// telling that it is done).
std::size_t cancel_meeting_runs(core::AppState& state, int64_t meeting_id,
                                std::chrono::milliseconds wait = std::chrono::seconds(10));

// Only one run per meeting at a time: a flow started while another runs for the same
// meeting fails at once with this error and changes nothing. Callers must not store a
// failure status for it (the first run still owns the meeting's status).
records::PipelineError meeting_busy_error(int64_t meeting_id);
bool is_meeting_busy_error(const records::PipelineError& error);

// A run whose new transcript the quality gate rejected while the meeting's earlier
// transcript, recap and status were kept (the message tells of the rejection): nothing of the
// run was stored, and callers must not store a failure status for it either.
bool kept_earlier_transcript(const records::PipelineError& error);

// A run that failed before it replaced the meeting's transcript from an earlier run: the
// meeting has its earlier status and message back with the failure told after it
// (keep_earlier_after_failure); callers report the failure but store no status for it.
bool kept_earlier_after_failure(const records::PipelineError& error);

}  // namespace tw::pipeline
