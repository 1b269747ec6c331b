// The steps that store what a run produced: the transcript behind the quality gates, the
// recap with its action items, the automatic title, and the finish of a run (auto-delete,
// final status, processing time, "done", sync queue, read-back).
#include "pipeline/steps.hpp"

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "pipeline/cleanup.hpp"
#include "pipeline/meeting_text.hpp"
#include "pipeline/vocabulary.hpp"
#include "quality/quality.hpp"
#include "recording_files/recording_files.hpp"
#include "storage/action_items.hpp"
#include "storage/meetings.hpp"
#include "storage/telemetry_repo.hpp"
#include "storage/transcripts.hpp"
#include "sync/changes.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tw::pipeline {

namespace {

// "Part of the recording is missing from the transcript: 14:00–18:00, 31:30–36:00." when a
// gap marker is among the markers.
// Each stretch is named once: gaps that overlap or touch are told as one.
std::optional<std::string> missing_part_message(const std::vector<transcription::SpanMarker>& markers) {
  std::vector<std::pair<double, double>> gaps;
  for (const auto& m : markers) {
    if (m.closing.empty()) gaps.emplace_back(m.start_secs, m.end_secs);
  }
  if (gaps.empty()) return std::nullopt;
  std::sort(gaps.begin(), gaps.end());
  std::vector<std::pair<double, double>> joined{gaps.front()};
  for (const auto& gap : gaps) {
    if (gap.first <= joined.back().second) joined.back().second = std::max(joined.back().second, gap.second);
    else joined.push_back(gap);
  }
  std::vector<std::string> spans;
  for (const auto& [start, end] : joined) spans.push_back(span_text(start, end));
  std::vector<std::string_view> views(spans.begin(), spans.end());
  return fmt::format("{}{}.", kMissingPartMessage, text::join(views, ", "));
}

// The paragraphs a run adds to the meeting's message about itself when it fails or its recap
// is not stored.
constexpr std::string_view kFailedRunNotices[] = {kFailedRerunNotice, kRecapNotStoredNotice};

std::string with_paragraph(const std::optional<std::string>& message, std::string_view paragraph) {
  return message && !message->empty() ? fmt::format("{}\n\n{}", *message, paragraph) : std::string(paragraph);
}

// What the meeting had before the run, when it holds a transcript of an earlier run (not a
// placeholder): the status and message to put back, and whether that transcript is one the
// hard gate rejected.
struct EarlierOutcome {
  std::string status;
  std::optional<std::string> message;
  bool rejected = false;
  bool has_recap = false;
};

std::optional<EarlierOutcome> earlier_outcome(storage::Database& db, int64_t meeting_id) {
  auto current = storage::get_meeting_detail(db, meeting_id);
  if (!current || !current->transcript || current->transcript->source == kPlaceholderSource) return std::nullopt;
  EarlierOutcome out;
  out.has_recap = current->recap.has_value();
  if (auto before = storage::status_before_run(db, meeting_id); before && *before) {
    out.status = std::move((*before)->status);
    out.message = std::move((*before)->error_msg);
  } else if (current->status != "processing") {
    // The run failed before it marked the meeting: what is stored is what it had.
    out.status = current->status;
    out.message = current->error_msg;
  } else {
    // No record of the run: the status follows from what is stored.
    out.status = current->recap ? "completed" : "transcribed";
  }
  out.rejected =
      out.status == "transcription-failed" || (current->quality_score && *current->quality_score < kHardQualityGate);
  return out;
}

// A transcript below the hard gate replaces nothing that passed it: when the meeting holds
// such a transcript, it stays with its recap, and the meeting gets its status from before the
// run back with the rejection added to its message. Answers that message's notice; nothing
// when there is no such transcript (nothing, or a placeholder, or an earlier rejected one).
std::optional<std::string> keep_earlier_transcript(storage::Database& db, int64_t meeting_id,
                                                   const std::string& reason) {
  auto earlier = earlier_outcome(db, meeting_id);
  if (!earlier || earlier->rejected) return std::nullopt;
  std::string notice = fmt::format("{}{}", kRejectedRunNotice, reason);
  // A weak transcript's warning or a missing part's notice stays in front of it.
  (void)storage::store_status_retrying(db, meeting_id, earlier->status, with_paragraph(earlier->message, notice));
  log::warn(kStepsTarget, "Transcript failed quality check — earlier transcript kept",
            {{"meeting_id", meeting_id}, {"status", earlier->status}, {"reason", reason}});
  return notice;
}

// A weak new transcript (tier "low") in place of a confident one (tier "high") would be a
// loss: the earlier one stays as below the hard gate. Nothing when the meeting holds none.
std::optional<std::string> keep_confident_transcript(storage::Database& db, int64_t meeting_id,
                                                     const std::string& reason) {
  auto current = storage::get_meeting_detail(db, meeting_id);
  if (!current || !current->transcript || current->quality_tier != "high") return std::nullopt;
  return keep_earlier_transcript(db, meeting_id, reason);
}

// What the gates judge a new transcript by.
struct GateVerdict {
  // The lower of the scores of what the recogniser said and of what the clean-up kept.
  quality::QualityReport report;
  // Set when the transcript covers too small a share of the recording, saying how much.
  std::optional<std::string> coverage_note;
};

// The clean-up folds a loop of one phrase into a single segment and drops the recogniser's
// non-speech markers, so its result alone can look sound when the recogniser was not: the
// recogniser's own segments are scored too, and the lower score counts. A recording whose
// speech the transcript covers for less than half of its length is not told as confident.
GateVerdict judge_transcript(const TranscriptionResult& result, const CleanedTranscript& cleaned) {
  const auto spoken = spoken_segments(result.segments);
  const std::string said_text(text::trim(join_segment_texts(spoken)));
  auto said = quality::assess_transcript_quality(said_text, spoken, result.language);
  auto kept = quality::assess_transcript_quality(cleaned.text, cleaned.segments, result.language);
  GateVerdict verdict{said.score < kept.score ? std::move(said) : std::move(kept), std::nullopt};
  if (result.audio_secs && *result.audio_secs >= kMinCoverageCheckSecs) {
    const double length = *result.audio_secs;
    const double covered = std::min(covered_secs(spoken), length);
    const double share = covered / length;
    if (share < kMinCoveredShare) {
      verdict.coverage_note = fmt::format("the transcript covers only {} of the {} recording ({:.0f}%)",
                                          span_clock(covered), span_clock(length), share * 100.0);
    }
  }
  return verdict;
}

// "why" as the middle of a sentence: trimmed, without its closing full stops.
std::string_view sentence_body(std::string_view why) {
  why = text::trim(why);
  while (why.ends_with('.')) why.remove_suffix(1);
  return why;
}

}  // namespace

std::optional<std::string> keep_earlier_after_failure(storage::Database& db, int64_t meeting_id, std::string_view why) {
  auto earlier = earlier_outcome(db, meeting_id);
  if (!earlier) return std::nullopt;
  // A transcript the gate rejected is kept too: its status says what it is.
  std::string notice = fmt::format("{}{}. {}", kFailedRerunNotice, sentence_body(why),
                                   earlier->has_recap ? "The earlier transcript and recap are kept."
                                                      : "The earlier transcript is kept.");
  const std::optional<std::string> message =
      earlier->message ? std::optional(without_failed_run_notices(*earlier->message)) : std::nullopt;
  (void)storage::store_status_retrying(db, meeting_id, earlier->status, with_paragraph(message, notice));
  log::warn(kStepsTarget, "Processing failed — the meeting keeps its earlier transcript and status",
            {{"meeting_id", meeting_id}, {"status", earlier->status}, {"reason", std::string(why)}});
  return notice;
}

std::string without_failed_run_notices(std::string_view message) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= message.size()) {
    const std::size_t end = std::min(message.find("\n\n", start), message.size());
    const std::string_view paragraph = message.substr(start, end - start);
    const bool notice = std::any_of(std::begin(kFailedRunNotices), std::end(kFailedRunNotices),
                                    [&](std::string_view n) { return text::trim(paragraph).starts_with(n); });
    if (!notice && !text::trim(paragraph).empty()) kept.push_back(paragraph);
    start = end + 2;
  }
  return text::join(kept, "\n\n");
}

bool kept_earlier_after_failure(const PipelineError& error) {
  return error.kind == PipelineError::Kind::StepFailed && error.text.starts_with(kFailedRerunNotice);
}

bool kept_earlier_transcript(const PipelineError& error) {
  return error.kind == PipelineError::Kind::StepFailed && error.step == "quality_gate" &&
         error.text.starts_with(kRejectedRunNotice);
}

void apply_span_markers(std::vector<TranscriptSegment>& segments, const std::vector<transcription::SpanMarker>& markers) {
  for (const auto& m : markers) {
    if (m.closing.empty()) {
      auto after = std::find_if(segments.begin(), segments.end(),
                                [&](const TranscriptSegment& s) { return s.start_secs >= m.start_secs; });
      if (after != segments.end()) {
        after->text = m.opening + " " + after->text;
      } else if (!segments.empty()) {
        segments.back().text += " " + m.opening;
      } else {
        segments.push_back({m.start_secs, m.end_secs, m.opening, "speaker_0", std::nullopt});
      }
      continue;
    }
    std::optional<std::size_t> first, last;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (segments[i].end_secs <= m.start_secs || segments[i].start_secs >= m.end_secs) continue;
      if (!first) first = i;
      last = i;
    }
    if (!first) continue;
    segments[*first].text = m.opening + " " + segments[*first].text;
    segments[*last].text += " " + m.closing;
  }
}

namespace {

struct Prepared {
  CleanedTranscript cleaned;
  GateVerdict verdict;
};

// The transcript cleaned, corrected and scored, with its markers written in.
Prepared prepared_for_store(const TranscriptionResult& result, const std::vector<std::string>& vocabulary) {
  CleanedTranscript cleaned = clean_transcript_segments(result.segments);
  if (!vocabulary.empty()) {
    VocabCorrected corrected = apply_vocab_corrections(std::move(cleaned.segments), vocabulary);
    cleaned.segments = std::move(corrected.segments);
    cleaned.text = std::move(corrected.text);
  }
  // Scored on the speech alone; the markers go in afterwards, now that the speakers are
  // assigned, so their words are nobody's.
  GateVerdict verdict = judge_transcript(result, cleaned);
  if (!result.markers.empty()) {
    apply_span_markers(cleaned.segments, result.markers);
    cleaned.text = std::string(text::trim(join_segment_texts(cleaned.segments)));
  }
  return Prepared{std::move(cleaned), std::move(verdict)};
}

}  // namespace

StoredForm stored_transcript_form(const TranscriptionResult& result, const std::vector<std::string>& vocabulary) {
  auto [cleaned, verdict] = prepared_for_store(result, vocabulary);
  return StoredForm{std::move(cleaned.text), std::move(cleaned.segments), verdict.report.score};
}

std::expected<double, PipelineError> save_transcription_step(storage::Database& db, int64_t meeting_id,
                                                             TranscriptionResult& result,
                                                             const std::vector<std::string>& vocabulary,
                                                             const std::string& source, const Reporter& progress,
                                                             uint32_t total_steps,
                                                             const std::vector<SkippedStepNotice>& skipped) {
  auto [cleaned, verdict] = prepared_for_store(result, vocabulary);
  const auto& report = verdict.report;
  const std::string issues = text::join(report.issues, "; ");
  const std::optional<std::string> missing = missing_part_message(result.markers);
  const storage::NewTranscript row{result.language, cleaned.text, cleaned.segments, source};

  // The earlier transcripts and recaps go in the same transaction that stores this one.
  auto store = [&]() -> std::expected<storage::TranscriptReplacement, records::StorageError> {
    auto replaced = storage::replace_meeting_transcript(db, meeting_id, row);
    if (replaced && (replaced->deleted_transcripts > 0 || replaced->deleted_recaps > 0)) {
      log::info(kFlowTarget, "Cleared old data for re-processing",
                {{"meeting_id", meeting_id},
                 {"deleted_t", replaced->deleted_transcripts},
                 {"deleted_r", replaced->deleted_recaps}});
    }
    return replaced;
  };

  if (report.score < kHardQualityGate) {
    std::string message = fmt::format("Quality score {:.2f}: {}", report.score, issues);
    if (auto kept = keep_earlier_transcript(db, meeting_id, message)) {
      message = std::move(*kept);
    } else {
      log::warn(kStepsTarget, "Transcript failed quality check — saving with failed status",
                {{"meeting_id", meeting_id}, {"score", report.score}, {"issues", issues}});
      (void)store();
      (void)storage::set_meeting_quality(db, meeting_id, report.score, std::nullopt, result.language);
      (void)storage::store_status_retrying(db, meeting_id, "transcription-failed", message);
    }
    for (const auto& notice : skipped) progress(notice.step, notice.step_number, total_steps, notice.message);
    storage::record_telemetry_event(db, storage::TelemetryEvent::TranscriptionFailed, "quality_gate");
    return std::unexpected(PipelineError::step_failed("quality_gate", message));
  }

  const bool confident = report.passed && !verdict.coverage_note;
  std::optional<std::string> warning;
  if (!confident) {
    std::vector<std::string_view> reasons;
    if (!issues.empty()) reasons.push_back(issues);
    if (verdict.coverage_note) reasons.push_back(*verdict.coverage_note);
    warning = reasons.empty()
                  ? fmt::format("Low confidence transcript (quality score {:.2f}). Review before sharing.", report.score)
                  : fmt::format("Low confidence transcript (quality score {:.2f}): {}", report.score,
                                text::join(reasons, "; "));
    // A weak run does not replace a confident transcript: the meeting keeps it with its recap.
    if (auto kept = keep_confident_transcript(db, meeting_id, *warning)) {
      for (const auto& notice : skipped) progress(notice.step, notice.step_number, total_steps, notice.message);
      return std::unexpected(PipelineError::step_failed("quality_gate", std::move(*kept)));
    }
  }
  if (auto stored = store(); !stored) {
    return std::unexpected(PipelineError::step_failed("save_transcript", stored.error().message()));
  }
  const std::string tier = confident ? "high" : "low";
  if (auto ok = storage::set_meeting_quality(db, meeting_id, report.score, tier, result.language); !ok) {
    return std::unexpected(PipelineError::step_failed("save_quality", ok.error().message()));
  }
  // The message tells of a weak transcript and of any part missing from it.
  std::vector<std::string_view> notes;
  if (warning) notes.push_back(*warning);
  if (missing) notes.push_back(*missing);
  const std::string message = text::join(notes, " ");
  (void)storage::store_status_retrying(db, meeting_id, "transcribed",
                                       notes.empty() ? std::nullopt : std::optional<std::string_view>(message));
  log::info(kStepsTarget, "Transcription saved",
            {{"meeting_id", meeting_id},
             {"language", result.language},
             {"quality_score", report.score},
             {"quality_tier", tier}});
  storage::record_telemetry_event(db, storage::TelemetryEvent::TranscriptionCompleted,
                                  fmt::format("meeting_id={}", meeting_id));
  result.text = std::move(cleaned.text);
  result.segments = std::move(cleaned.segments);
  return report.score;
}

std::expected<void, PipelineError> save_recap_step(storage::Database& db, int64_t meeting_id,
                                                   const records::GeneratedRecap& recap, std::string_view language) {
  // In place of the earlier recap, in one transaction: a failed save keeps the old one. Tried
  // again while another program holds the store, as the meeting's status is.
  if (auto stored = storage::replace_meeting_recap_retrying(db, meeting_id, recap, language); !stored) {
    return std::unexpected(PipelineError::step_failed(
        "save_recap", fmt::format("{}{}.", kRecapNotStoredNotice, sentence_body(stored.error().message()))));
  }
  storage::record_telemetry_event(db, storage::TelemetryEvent::RecapGenerated,
                                  fmt::format("meeting_id={},source={}", meeting_id, recap.source));
  if (!recap.action_items.empty()) {
    std::vector<storage::NewActionItem> items;
    for (const auto& text : recap.action_items) {
      auto parsed = parse_action_item(text);
      // An item that is only an owner or a date has nothing to do; it is left out.
      if (!parsed) continue;
      items.push_back(storage::NewActionItem{std::move(parsed->text), std::move(parsed->owner),
                                             std::move(parsed->due_date)});
    }
    if (auto ok = storage::replace_meeting_action_items(db, meeting_id, items); !ok) {
      log::warn(kStepsTarget, fmt::format("Failed to save action items: {}", ok.error().message()),
                {{"meeting_id", meeting_id}});
    }
  }
  return {};
}

std::optional<std::string> save_recap_or_notice(storage::Database& db, int64_t meeting_id,
                                                const records::GeneratedRecap& recap, std::string_view language) {
  auto saved = save_recap_step(db, meeting_id, recap, language);
  if (saved) return std::nullopt;
  // The run goes on without it (the meeting stays "transcribed"), but the loss is told.
  log::warn(kStepsTarget, fmt::format("Failed to save recap: {}", saved.error().text),
            {{"meeting_id", meeting_id}, {"error", saved.error().text}});
  return saved.error().text;
}

bool is_placeholder_title(std::string_view title) {
  return title.starts_with("[Transcription unavailable") || title.starts_with("Transcription unavailable");
}

bool is_default_title(std::string_view title) {
  return (title.size() >= 8 && title.starts_with("Meeting ")) || title.starts_with("Untitled") ||
         title.ends_with(" Meeting") || is_placeholder_title(title);
}

void auto_title_step(storage::Database& db, int64_t meeting_id, const records::GeneratedRecap* recap,
                     std::string_view transcript_text) {
  auto meeting = storage::get_meeting_detail(db, meeting_id);
  if (!meeting) return;
  if (!is_default_title(meeting->title)) {
    log::debug(kStepsTarget, "Skipping auto-title — user has custom title",
               {{"meeting_id", meeting_id}, {"title", meeting->title}});
    return;
  }
  std::string_view source = transcript_text;
  if (recap && recap->summary && !recap->summary->empty()) source = *recap->summary;
  auto title = title_from_transcript(source);
  if (!title) return;
  if (auto ok = storage::set_meeting_title(db, meeting_id, *title); ok) {
    log::info(kStepsTarget, "Auto-generated meeting title", {{"meeting_id", meeting_id}, {"title", *title}});
  } else {
    log::warn(kStepsTarget, fmt::format("Failed to update meeting title: {}", ok.error().message()),
              {{"meeting_id", meeting_id}});
  }
}

FlowResult finalize_step(storage::Database& db, int64_t meeting_id, bool recap_saved, bool delete_audio,
                         bool transcript_present, const std::string& audio_path, Clock::time_point started,
                         const Reporter& progress, uint32_t total_steps,
                         const std::optional<std::string>& no_transcript_reason,
                         const std::optional<std::string>& recap_notice) {
  // The audio removed below cannot be put back: a cancel after this point stops nothing.
  if (auto stop = seal_run()) return std::unexpected(std::move(*stop));
  if (delete_audio && transcript_present && recap_saved && !audio_path.empty()) {
    const std::filesystem::path path(audio_path);
    std::error_code ec;
    if (path_exists(path)) {
      if (std::filesystem::remove(path, ec)) {
        log::info(kStepsTarget, "Auto-deleted audio file", {{"meeting_id", meeting_id}, {"path", audio_path}});
        // The per-source recordings beside it go too, as the retention clean-up does.
        recording_files::remove_side_files(path);
      } else {
        log::warn(kStepsTarget,
                  fmt::format("Failed to delete audio file: {}", records::IoError::from_error_code(ec).message()),
                  {{"meeting_id", meeting_id}});
      }
    }
  }

  if (!transcript_present) {
    // A re-run that made nothing leaves the meeting its earlier transcript, status and time.
    const std::string why = no_transcript_reason ? *no_transcript_reason : std::string(kNoTranscriptMessage);
    if (auto kept = keep_earlier_after_failure(db, meeting_id, why)) {
      return std::unexpected(PipelineError::step_failed("transcription", std::move(*kept)));
    }
  }

  if (recap_saved) {
    // The transcript's save left its message (a weak transcript, a missing part) with the
    // "transcribed" status; it stays with "completed".
    std::optional<std::string> kept;
    if (auto current = storage::get_meeting_detail(db, meeting_id); current && current->status == "transcribed") {
      kept = current->error_msg;
    }
    // A recap the rules made in place of the chosen model says so, after what the
    // transcript's save said.
    if (recap_notice) kept = kept && !kept->empty() ? fmt::format("{} {}", *kept, *recap_notice) : *recap_notice;
    (void)storage::store_status_retrying(db, meeting_id, "completed",
                                         kept ? std::optional<std::string_view>(*kept) : std::nullopt);
  } else if (!transcript_present) {
    // The recogniser's own failure says more than the generic text when it is the cause.
    const std::string message = no_transcript_reason ? *no_transcript_reason : std::string(kNoTranscriptMessage);
    (void)storage::store_status_retrying(db, meeting_id, "failed", message);
    log::warn(kStepsTarget, "Pipeline completed with no transcript — meeting marked failed",
              {{"meeting_id", meeting_id}});
  } else if (recap_notice) {
    // A recap made but not stored: the meeting stays "transcribed" and its message says so,
    // after what the transcript's save said.
    std::optional<std::string> current;
    if (auto read = storage::get_meeting_detail(db, meeting_id)) current = read->error_msg;
    (void)storage::store_status_retrying(db, meeting_id, "transcribed", with_paragraph(current, *recap_notice));
  }

  return close_timed_run(db, meeting_id, started, progress, total_steps, total_steps, "Processing complete ({:.0f}s)",
                         kStepsTarget);
}

FlowResult close_timed_run(storage::Database& db, int64_t meeting_id, Clock::time_point started,
                           const Reporter& progress, uint32_t done_step, uint32_t total_steps,
                           std::string_view done_text, std::string_view log_target) {
  if (auto stop = seal_run()) return std::unexpected(std::move(*stop));
  const auto elapsed = Clock::now() - started;
  const double secs = std::chrono::duration<double>(elapsed).count();
  if (auto ok = storage::set_processing_time(db, meeting_id, secs); !ok) {
    log::warn(log_target, fmt::format("Failed to save processing time: {}", ok.error().message()),
              {{"meeting_id", meeting_id}});
  }
  progress("done", done_step, total_steps, fmt::format(fmt::runtime(done_text), secs));
  if (auto queued = sync::enqueue_meeting_upsert(db, meeting_id); !queued) {
    log::warn(log_target, "Failed to enqueue meeting for cloud sync (non-fatal)",
              {{"meeting_id", meeting_id}, {"e", queued.error().message()}});
  }
  // The run's answer is its outcome, also while the store still refuses to take it (the
  // read shows the kept status).
  auto detail = storage::get_meeting_detail(db, meeting_id);
  if (!detail) return std::unexpected(PipelineError::step_failed("load_result", detail.error().message()));
  return std::move(*detail);
}

}  // namespace tw::pipeline
