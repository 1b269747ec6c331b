// The steps the processing flows are made of: transcription (sidecar, local recogniser,
// cloud), speaker assignment, voiceprints, the transcript save with its quality gates, the
// recap save, the title and the finish of a run, the cloud credentials and the per-meeting
// run guard. The flows (flows.hpp) call the steps; outside the pipeline, the chat reads the
// cloud credentials and the placeholder transcript's source, the commands take the
// per-meeting run guard (a deletion, a re-run) and report a run's ending; tests call them too.
#pragma once

#include "core/app_state.hpp"
#include "pipeline/flows.hpp"
#include "records/errors.hpp"
#include "records/library.hpp"
#include "records/recap.hpp"
#include "records/settings.hpp"
#include "storage/database.hpp"
#include "transcription/chunks.hpp"
#include "transcription/cloud_stt.hpp"
#include "transcription/models.hpp"
#include "transcription/sidecar.hpp"
#include "transcription/types.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::pipeline {

using records::PipelineError;
using records::TranscriptSegment;
using transcription::TranscriptionResult;
using Reporter = core::PipelineProgress;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kFlowTarget = "tallywick_lib::pipeline";
inline constexpr std::string_view kStepsTarget = "tallywick_lib::pipeline::steps";
inline constexpr std::string_view kCredentialsTarget = "tallywick_lib::pipeline::credentials";

// ---- The per-meeting run guard -------------------------------------------------------

// Holds the claim of one meeting in AppState::meetings_in_processing; released when it
// goes out of scope, whichever way the flow ends.
class MeetingRunClaim {
 public:
  // The claim, or meeting_busy_error when another run holds the meeting.
  static std::expected<MeetingRunClaim, PipelineError> take(core::AppState& state, int64_t meeting_id);
  MeetingRunClaim(MeetingRunClaim&& other) noexcept;
  MeetingRunClaim(const MeetingRunClaim&) = delete;
  MeetingRunClaim& operator=(const MeetingRunClaim&) = delete;
  MeetingRunClaim& operator=(MeetingRunClaim&&) = delete;
  ~MeetingRunClaim();

 private:
  MeetingRunClaim(core::AppState* state, int64_t meeting_id) : state_(state), meeting_id_(meeting_id) {}
  core::AppState* state_;
  int64_t meeting_id_;
};

// ---- The quit and the run's stop --------------------------------------------------------

// Checked between the steps of a run: once the program is quitting, the step about to run
// (or the one whose child the quit ended) is cancelled, the run ends with that error and
// stores nothing more; the meeting is left as a crash would leave it, for the start-up
// recovery to name. Once the user called the run off (its common::RunStop), the run ends
// with PipelineError::run_cancelled in the same way, and run_claimed puts the meeting back.
std::optional<PipelineError> stopped_at(std::string_view step);

// The point from which a run only finishes (it removes the audio it was told to, reports
// "done", queues the sync): a stop that came before ends the run here (run_cancelled); one
// that comes later finds nothing to stop.
std::optional<PipelineError> seal_run();

// The frame of every flow: refuses a run stopped while it waited for a worker (else marks
// its common::RunStop begun, so that a cancel waits for its end), takes the meeting's claim
// (or fails with meeting_busy_error), reads what the meeting has before the run
// (storage::RunSnapshot), runs `flow` and closes the run's record in the store
// (storage::end_processing_run). A run the quit cut short keeps the record for the
// start-up recovery. A run the user called off, whatever it answered, gets the snapshot
// put back and answers PipelineError::run_cancelled.
FlowResult run_claimed(core::AppState& state, int64_t meeting_id, const std::function<FlowResult()>& flow);

// The row id of the meeting's transcript as a detail read shows it; nothing without one.
std::optional<int64_t> stored_transcript_id(storage::Database& db, int64_t meeting_id);

// A re-run's result, but when it failed (not cancelled, not refused for another run, not
// rejected by the quality gate) while the transcript `earlier` is still the stored one, the
// meeting gets its earlier status and message back with the failure told
// (keep_earlier_after_failure), and the error says so.
FlowResult kept_after_failure(storage::Database& db, int64_t meeting_id, std::optional<int64_t> earlier,
                              FlowResult result);

// ---- Credentials, the worker bridge and the polish hook ------------------------------

// What a cloud model's work lacks: credentials of either route, or the account the
// maker's service needs.
inline constexpr std::string_view kNoCloudCredentialsMessage =
    "No cloud credentials available. Either the built-in proxy token is missing or no custom API key is set. Or "
    "switch to Local AI in Settings.";
inline constexpr std::string_view kSignInForCloudMessage = "Sign in to use Tallywick cloud AI features.";

// The user's own key: only while the own provider is on and the key is not empty.
std::optional<std::string> custom_api_key(const records::AppSettings& settings);

// The linked account's access token, checked (and refreshed) with the service; no stored
// token counts as not signed in.
std::expected<std::string, records::SyncError> load_cloud_token(storage::Database& db);
// As above, but a failure is logged and answers nothing.
std::optional<std::string> load_cloud_token_or_none(storage::Database& db);

struct PolishedTranscript {
  std::string text;
  std::vector<TranscriptSegment> segments;
};
// The transcript polish hook; switched off in this build, so it never answers.
std::optional<PolishedTranscript> polish_transcript_step(storage::Database& db, int64_t meeting_id,
                                                         std::string_view text,
                                                         const std::vector<TranscriptSegment>& segments,
                                                         std::string_view language, std::string_view source,
                                                         const records::AppSettings& settings,
                                                         const std::optional<std::string>& account_token,
                                                         const std::string& app_token);

// Why a worker gave no answer.
enum class WorkerFailure { Panicked, NotStarted };

// Runs `work` on a short-lived thread of its own and waits for it; a throw inside `work`
// and a thread that cannot be started come back as failures, never cross the flow.
template <typename F>
auto run_on_worker(F&& work) -> std::expected<decltype(work()), WorkerFailure>;

// ---- Local transcription -------------------------------------------------------------

inline constexpr double kChunkQualityThreshold = 0.3;
inline constexpr std::size_t kCarryOverWords = 60;
inline constexpr std::size_t kCarryOverChars = 600;
inline constexpr std::size_t kPromptChars = 900;
inline constexpr std::string_view kLowConfidenceEnd = "\n\u26A0\uFE0F [End low-confidence section]\n\n";

// The recogniser's prompt from the persona's context, the user's prompt and the persona's
// vocabulary; none when all three are empty.
std::optional<std::string> build_transcription_prompt(const records::AppSettings& settings);
// At most `n` characters, cut at the last white space inside them (see the tests).
std::string truncate_at_word_boundary(std::string_view text, std::size_t n);
// The last 60 words of the trimmed text, joined with single spaces.
std::string carry_over_context(std::string_view text);
// The prompt of one chunk batch from the base prompt and the carry-over context.
std::optional<std::string> batch_prompt(const std::optional<std::string>& base, const std::string& context);
// "\n\n⚠️ [Low-confidence transcription — quality score 0.25/1.00, please verify against audio]\n".
std::string low_confidence_start_marker(double score);

// Frames a weak chunk's full text between the low-confidence markers and tags its segments
// (negative tag) so the merge can find them.
void mark_low_confidence(TranscriptionResult& result, double score, int64_t chunk_tag);
// merge_chunk_results, then each weak chunk (tag → score) becomes a span marker over the
// segments of it the merge kept; the save writes the markers into the stored text.
TranscriptionResult merge_marked_chunks(std::vector<std::pair<double, TranscriptionResult>> chunks,
                                        const std::map<int64_t, double>& marked);
// "14:00" (minutes and seconds; hours when there are any).
std::string span_clock(double secs);
// "14:00–18:00" (minutes and seconds; hours when there are any).
std::string span_text(double start_secs, double end_secs);
// "⚠️ [Transcription missing 14:00–18:00 — chunk 4 could not be transcribed: {error}]", the
// error's brackets written as parentheses so that the notice ends only at its own.
std::string missing_chunk_marker(double start_secs, double end_secs, uint64_t chunk_index, std::string_view error);

// A "transcribing" report of a chunked run with `done` of `chunks` chunks finished: the numbers
// move from the step's own place towards the next step's by one chunk's share each, as
// step (step × chunks + done) of (total × chunks), so a bar drawn from them moves.
void report_chunk_progress(const Reporter& progress, uint32_t step, uint32_t total_steps, uint64_t done,
                           uint64_t chunks, std::string_view message);

// The local step's answer: a transcript, or none with the reason when the recogniser failed
// (none without a reason: no model on disk while another engine can take over).
struct LocalTranscription {
  std::optional<TranscriptionResult> result;
  std::optional<std::string> failure;
};

// The language the processing of a recording asks the recogniser for: English for the
// English-only mode, else none (the recogniser finds it).
std::optional<std::string> full_requested_language(const records::AppSettings& settings);

// The model the local step looks for first: small.en for English alone, else small.
records::WhisperModel preferred_local_model(const records::AppSettings& settings,
                                            const std::optional<std::string>& language);

// Whether chunk `index` of a chunked run, of quality `score`, is weak: kept with a
// low-confidence marker and never carried over into the next chunks' prompt (the opening
// chunk never is).
bool weak_chunk(uint64_t index, double score);

std::expected<LocalTranscription, PipelineError> local_whisper_step(
    transcription::WhisperEngine& engine, storage::Database& db, const std::filesystem::path& audio_path,
    const records::AppSettings& settings, const std::optional<std::string>& language, int64_t meeting_id,
    bool fallback_available, const Reporter& progress, uint32_t total_steps);

// The transcript of a chunked run whose first chunks of `chunks` gave `results`, one each,
// merged as the local step merges them: weak chunks marked, overlaps merged.
TranscriptionResult merge_transcribed_chunks(std::vector<TranscriptionResult> results,
                                             const std::vector<transcription::AudioChunk>& chunks);

// ---- Transcript save and quality gates -----------------------------------------------

inline constexpr double kHardQualityGate = 0.3;
// A transcript covering less than this share of a recording of at least kMinCoverageCheckSecs
// (the segments' spans against the audio the recogniser was given) gets the tier "low".
inline constexpr double kMinCoveredShare = 0.5;
inline constexpr double kMinCoverageCheckSecs = 120.0;

struct SkippedStepNotice {
  std::string step;
  uint32_t step_number = 0;
  std::string message;
};

// The start of the meeting's message when chunks are missing from its transcript, followed
// by their spans: "Part of the recording is missing from the transcript: 14:00–18:00."
inline constexpr std::string_view kMissingPartMessage = records::kMissingPartMessage;

// Writes the markers into the segments' texts: a span's opening in front of the first
// segment reaching into it and its closing after the last one starting inside it; a gap's
// opening in front of the first segment after it (after the last segment when none
// follows, or as a segment of its own in an empty transcript).
void apply_span_markers(std::vector<TranscriptSegment>& segments, const std::vector<transcription::SpanMarker>& markers);

// The start of the message of a new transcript that fell below the hard gate while the
// meeting already held one that passed it, followed by the gate's reason.
inline constexpr std::string_view kRejectedRunNotice =
    "The new transcript was rejected, so the earlier transcript and recap are kept. ";

// Cleans, corrects and scores the transcript and stores it in place of the meeting's earlier
// transcripts and recaps (one transaction) with its quality and status. On success the
// result holds the stored text and segments. Below the hard gate the step fails with
// "quality_gate": a meeting holding a transcript that passed the gate keeps it with its
// recap and its status from before the run, which tell of the rejection; any other meeting
// gets the rejected transcript stored with "transcription-failed".
// The transcript as the save stores it (and the recap reads it): cleaned, corrected against
// `vocabulary`, with its span markers written in; `score` is the gates' quality score.
struct StoredForm {
  std::string text;
  std::vector<TranscriptSegment> segments;
  double score = 0.0;
};
StoredForm stored_transcript_form(const TranscriptionResult& result, const std::vector<std::string>& vocabulary);

std::expected<double, PipelineError> save_transcription_step(storage::Database& db, int64_t meeting_id,
                                                             TranscriptionResult& result,
                                                             const std::vector<std::string>& vocabulary,
                                                             const std::string& source, const Reporter& progress,
                                                             uint32_t total_steps,
                                                             const std::vector<SkippedStepNotice>& skipped);

// ---- Speakers ------------------------------------------------------------------------

enum class SpeakerAssignmentOutcome { Skipped, DualSource, LocalDiarization, NoDiarization };

SpeakerAssignmentOutcome assign_speakers_step(std::vector<TranscriptSegment>& segments,
                                              const std::vector<transcription::TimedSegment>& timed,
                                              const std::filesystem::path& audio_path,
                                              const std::filesystem::path& data_dir,
                                              const records::AppSettings& settings, int64_t meeting_id,
                                              bool already_diarized);

inline constexpr float kVoiceprintMatchThreshold = 0.55f;

void voiceprint_match_step(std::vector<TranscriptSegment>& segments, const std::filesystem::path& audio_path,
                           const std::filesystem::path& data_dir, storage::Database& db, int64_t meeting_id);

// ---- Sidecar -------------------------------------------------------------------------

std::optional<TranscriptionResult> whisperx_step(const std::filesystem::path& audio_path,
                                                 const std::filesystem::path& data_dir,
                                                 const records::AppSettings& settings,
                                                 const std::optional<std::string>& language, int64_t meeting_id,
                                                 const transcription::SidecarOptions& options = {});

// ---- Recap, title, finish ------------------------------------------------------------

// Stores the recap in place of the meeting's earlier ones (one transaction), records the
// usage event and replaces the action items when the recap has any.
std::expected<void, PipelineError> save_recap_step(storage::Database& db, int64_t meeting_id,
                                                   const records::GeneratedRecap& recap, std::string_view language);

// The start of the notice of a recap the store refused for the whole retry window (busy,
// locked, full, failing I/O): "The recap could not be stored: Database error: database is
// locked." A run that made it says so in its answer and in the meeting's message.
inline constexpr std::string_view kRecapNotStoredNotice = "The recap could not be stored: ";

// save_recap_step for the flows that go on without a recap: a failure is logged as a WARN
// with its text and answers the meeting's notice of it; nothing when the recap is stored.
std::optional<std::string> save_recap_or_notice(storage::Database& db, int64_t meeting_id,
                                                const records::GeneratedRecap& recap, std::string_view language);

// The start of the notice of a re-run that failed before it replaced anything of a meeting
// holding a transcript: "The re-run failed: {why}. The earlier transcript and recap are kept."
inline constexpr std::string_view kFailedRerunNotice = "The re-run failed: ";

// A run that failed before it stored a transcript, of a meeting that holds one from an earlier
// run (not a placeholder): the meeting gets its status and message from before the run back
// (its processing time is left as it was), the message followed by the notice of the failure
// (kFailedRerunNotice with `why`). Answers the notice; nothing when the meeting holds no such
// transcript, and then nothing is stored.
std::optional<std::string> keep_earlier_after_failure(storage::Database& db, int64_t meeting_id, std::string_view why);

// The message without the notices of earlier runs that failed or whose recap was not stored
// (each a paragraph of its own): a run that succeeds replaces what they were about.
std::string without_failed_run_notices(std::string_view message);

// The text stored in place of a transcript when no speech model was there to make one (its
// source is kPlaceholderSource); it explains the gap and is no speech of the meeting.
inline constexpr std::string_view kPlaceholderTranscript =
    "[Transcription unavailable: no Whisper model downloaded] Audio was recorded successfully. Download a "
    "Whisper model in Settings and process again, or use AI Summary.";
inline constexpr std::string_view kPlaceholderSource = "none";

// A title drawn from a placeholder's text (or a recap of it) names no meeting either.
bool is_placeholder_title(std::string_view title);

// "Meeting …" (8 bytes or more), "Untitled…", "… Meeting" or a placeholder's: a title the
// system gave.
bool is_default_title(std::string_view title);
void auto_title_step(storage::Database& db, int64_t meeting_id, const records::GeneratedRecap* recap,
                     std::string_view transcript_text);

inline constexpr std::string_view kNoTranscriptMessage =
    "Transcription unavailable: whisper-cli not found. Download the Whisper model package from Settings → "
    "Transcription.";

// Closes a run: auto-delete, final status, processing time, "done", sync queue, read-back.
// `no_transcript_reason` is the recogniser's failure when it is why there is no transcript.
// `recap_notice` is added to the message: of a stored recap when the rules stood in for a
// model; of a recap that was made but not stored (kRecapNotStoredNotice), which leaves the
// meeting "transcribed". A run without transcript of a meeting that holds one from an
// earlier run fails with the meeting kept as it was (keep_earlier_after_failure).
FlowResult finalize_step(storage::Database& db, int64_t meeting_id, bool recap_saved, bool delete_audio,
                         bool transcript_present, const std::string& audio_path, Clock::time_point started,
                         const Reporter& progress, uint32_t total_steps,
                         const std::optional<std::string>& no_transcript_reason = std::nullopt,
                         const std::optional<std::string>& recap_notice = std::nullopt);

// The end every run shares: its processing time stored, "done" reported with `done_text`
// ("… ({:.0f}s)" with the seconds), the meeting queued for sync and read back; failures of
// the first and third are warnings under `log_target`.
FlowResult close_timed_run(storage::Database& db, int64_t meeting_id, Clock::time_point started,
                           const Reporter& progress, uint32_t done_step, uint32_t total_steps,
                           std::string_view done_text, std::string_view log_target);

// ---- Cloud transcription -------------------------------------------------------------

// Transcribes the file through the proxy (with the application token) or directly (with
// the own key), in 300-second chunks sent one after another when it is long.
std::expected<TranscriptionResult, PipelineError> cloud_whisper_step(
    const std::filesystem::path& audio_path, const std::optional<std::string>& proxy_token,
    const std::optional<std::string>& account_token, const std::optional<std::string>& own_key,
    const records::AppSettings& settings, int64_t meeting_id, const Reporter& progress,
    const transcription::CloudSttOptions& options);

// Replaces the transcript by a diarised cloud one when the conditions hold and it passes
// the quality check; never fails. When it was asked for and could not run, or its answer
// was not kept, answers the sentence for the meeting's message saying so and why.
std::optional<std::string> cloud_diarization_step(TranscriptionResult& transcript, std::string& source, SpeakerAssignmentOutcome outcome,
                            const records::AppSettings& settings, const std::optional<std::string>& own_key,
                            const std::filesystem::path& audio_path, int64_t meeting_id, const Reporter& progress,
                            const FlowOptions& options);

// One upload of the diarised cloud transcription: a file and the stretch of the
// recording it holds.
struct DiarizedUpload {
  std::filesystem::path file;
  double start_secs = 0.0;
  double end_secs = 0.0;
};

// What the diarised transcription sends for a 16-bit WAV: the file itself when it is
// within both limits; else its samples as one FLAC file in `scratch` when that is; else
// FLAC parts in `scratch` that overlap by 30 seconds, each within both limits.
std::expected<std::vector<DiarizedUpload>, std::string> plan_diarized_uploads(const std::filesystem::path& wav_file,
                                                                             const std::filesystem::path& scratch,
                                                                             std::uintmax_t size_limit,
                                                                             double max_secs);

// One upload's diarised answer, its times counted from the upload's start.
struct DiarizedPart {
  double start_secs = 0.0;
  double end_secs = 0.0;
  TranscriptionResult result;
};

// The parts' answers as one transcript on the recording's clock. The first part's labels
// stay; each later part's labels are mapped onto the labels of the speakers the part
// before it heard saying the same words at the same time in their overlap (a speaker
// matched nowhere gets a new label). Each overlap is cut at its middle: a segment belongs
// to the part that holds its middle on its side of the cut.
TranscriptionResult join_diarized_parts(std::vector<DiarizedPart> parts);

// ---- Shared helpers ------------------------------------------------------------------

// A fresh folder ".tmp" + six random characters in the program's scratch root (the
// system's temporary folder before the root is opened), removed with its contents when
// the owner goes out of scope.
class ScratchFolder {
 public:
  static std::expected<ScratchFolder, std::string> create();
  ScratchFolder(ScratchFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ~ScratchFolder();
  const std::filesystem::path& path() const { return path_; }
  // Makes the folder again (and the program's scratch root it lies in) when something
  // removed it; an error text when it cannot be made. Safe on several threads at once.
  std::expected<void, std::string> ensure() const;

 private:
  explicit ScratchFolder(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// The recording in the engines' own form (16 kHz, mono, 16-bit behind the canonical 44-byte
// header with true sizes): the file itself when it is one; else (an imported file at its own
// rate and channels, another header layout, sizes a crash left unwritten) a copy of every
// sample the file holds in a new `scratch` folder, which the caller keeps while the engines
// run. The copy's times are the recording's times. A file that cannot be converted is given
// as it is; one whose copy the temporary folder has no room for is refused, the error
// naming the size needed and the folder. With `then_chunked` the room asked for includes
// the chunk files the local recogniser's plan cuts from the copy, so a run that could not
// finish writes nothing.
std::expected<std::filesystem::path, std::string> engine_form_audio(const std::filesystem::path& audio,
                                                                    std::optional<ScratchFolder>& scratch,
                                                                    int64_t meeting_id, bool then_chunked = false);

// The persona's vocabulary terms as texts.
std::vector<std::string> persona_vocabulary(records::PersonaId persona);
// Segment texts joined with single spaces.
std::string join_segment_texts(const std::vector<TranscriptSegment>& segments);
// When the transcript passes the quality gate: consecutive segments of one speaker merged
// and orphan segments absorbed into their neighbours, the text joined again from the
// segments when either changed them; a transcript that fails the gate is left as it is.
void merge_speaker_turns_step(TranscriptionResult& working, int64_t meeting_id);

// The application token the flows send to the proxy service.
std::string flow_app_token(const FlowOptions& options);

// ---- The recap routes and the rules' stand-in ------------------------------------------

// The recap by the cloud model: through the maker's proxy when `proxy_token` is set, else
// directly with `own_key`, which the caller has checked is there.
summary::RecapResult cloud_model_recap(const records::AppSettings& settings, const std::optional<std::string>& proxy_token,
                                       const std::optional<std::string>& own_key,
                                       const std::optional<std::string>& account_token, std::string_view text,
                                       const std::vector<TranscriptSegment>& segments, const FlowOptions& options);

// The name of the cloud route in the flows' log texts: "Proxy" or "LLM".
std::string_view cloud_route_name(const std::optional<std::string>& proxy_token);

// The sentence the meeting's message carries when the rules stood in for the model the
// user chose ("local" or "cloud"), with why: "The local model could not write the recap
// (…); these notes were made by rules instead."
std::string rules_fallback_notice(std::string_view engine, std::string_view why);

// The message without the rules' notice (a new recap replaces the one it was about).
std::string without_rules_notice(std::string_view message);

// The warning that the recap route (its name first: "Local LLM", "Proxy", "LLM") gave
// nothing and the rules stand in: "{route} recap failed, falling back to rule-based: {error}".
// Answers the meeting's notice of it (rules_fallback_notice).
std::string warn_rules_fallback(std::string_view route, const records::SummaryError& error, int64_t meeting_id);

// The rules' recap of a transcript, made on this device, its source "rule-based". A failure
// is logged as a warning in the words of the flow that asked: "{failure_text}: {error}".
std::expected<records::GeneratedRecap, records::SummaryError> rule_based_recap(std::string_view transcript_text,
                                                                               int64_t meeting_id,
                                                                               std::string_view failure_text);

}  // namespace tw::pipeline

#include "pipeline/detail/run_on_worker.hpp"
