// The speaker steps of a run: You/Remote attribution of two-source recordings with local
// diarisation of the loopback side, whole-recording diarisation, the voiceprint match of
// the microphone side, and the speech engine sidecar (transcription with its own labels).
#include "pipeline/steps.hpp"

#include "audio/diarization.hpp"
#include "audio/voiceprint.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "pipeline/attribution.hpp"
#include "pipeline/meeting_text.hpp"
#include "pipeline/splitting.hpp"
#include "quality/quality.hpp"
#include "storage/speakers.hpp"

#include <fmt/format.h>

#include <cmath>
#include <future>
#include <set>

namespace tw::pipeline {

namespace {

uint64_t file_size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(p, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

// Whole-recording diarisation and the fallbacks after it (steps 10 and 11).
SpeakerAssignmentOutcome diarize_whole_recording(std::vector<TranscriptSegment>& segments,
                                                 const std::vector<transcription::TimedSegment>& timed,
                                                 const std::filesystem::path& audio_path,
                                                 const std::filesystem::path& data_dir,
                                                 const records::AppSettings& settings, int64_t meeting_id) {
  if (settings.enable_local_diarization) {
    std::optional<uint32_t> count;
    if (settings.expected_speakers && *settings.expected_speakers > 0) count = settings.expected_speakers;
    // The diarisation tool takes 16 kHz mono behind the canonical header only.
    std::optional<ScratchFolder> converted;
    const auto input = engine_form_audio(audio_path, converted, meeting_id);
    std::expected<std::vector<audio::SpeakerTurn>, records::AudioError> turns =
        input ? audio::run_diarization(*input, data_dir / "models", data_dir / "bin", "0.75", count)
              : std::unexpected(records::AudioError::other(input.error()));
    if (turns) {
      segments = split_segments_by_diarization(std::move(segments), timed, *turns);
      log::info(kStepsTarget, "Local diarization split applied (single-source)", {{"meeting_id", meeting_id}});
      return SpeakerAssignmentOutcome::LocalDiarization;
    }
    log::warn(kStepsTarget, "Local diarization failed on mixed audio",
              {{"meeting_id", meeting_id}, {"error", turns.error().message()}});
  }
  log::info(kStepsTarget, "No diarization — segments retain default labels", {{"meeting_id", meeting_id}});
  return SpeakerAssignmentOutcome::NoDiarization;
}

}  // namespace

SpeakerAssignmentOutcome assign_speakers_step(std::vector<TranscriptSegment>& segments,
                                              const std::vector<transcription::TimedSegment>& timed,
                                              const std::filesystem::path& audio_path,
                                              const std::filesystem::path& data_dir,
                                              const records::AppSettings& settings, int64_t meeting_id,
                                              bool already_diarized) {
  if (already_diarized) return SpeakerAssignmentOutcome::Skipped;

  const auto channels = channel_paths(audio_path);
  if (!channels || !path_exists(channels->mic) || !path_exists(channels->loopback)) {
    return diarize_whole_recording(segments, timed, audio_path, data_dir, settings, meeting_id);
  }
  const uint64_t mic_size = file_size_or_zero(channels->mic);
  const uint64_t lb_size = file_size_or_zero(channels->loopback);
  const uint64_t smaller = std::min(mic_size, lb_size);
  const uint64_t larger = std::max(mic_size, lb_size);
  if (smaller < 1600) {
    log::info(kStepsTarget, "Channel file too small — treating as single-source",
              {{"mic_size", mic_size}, {"lb_size", lb_size}});
    return diarize_whole_recording(segments, timed, audio_path, data_dir, settings, meeting_id);
  }
  const double ratio = static_cast<double>(smaller) / static_cast<double>(larger);
  if (ratio < 0.05) {
    log::info(kStepsTarget, "Channel size ratio too low — treating as single-source",
              {{"mic_size", mic_size}, {"lb_size", lb_size}, {"ratio", ratio}});
    return diarize_whole_recording(segments, timed, audio_path, data_dir, settings, meeting_id);
  }

  // The split's window levels need only the segments' times, which the assignment leaves
  // alone: they are read from the channel files on a second thread meanwhile, so the two
  // passes over the files take the time of one.
  auto windows = std::async(std::launch::async, [times = segment_times(segments), mic = channels->mic,
                                                 loopback = channels->loopback] {
    return measure_dual_source_windows(times, mic, loopback);
  });

  std::optional<std::vector<audio::SpeakerTurn>> loopback_turns;
  if (settings.enable_local_diarization) {
    std::optional<uint32_t> count;
    if (settings.expected_speakers && *settings.expected_speakers >= 3) count = *settings.expected_speakers - 1;
    std::optional<ScratchFolder> converted;
    const auto input = engine_form_audio(channels->loopback, converted, meeting_id);
    std::expected<std::vector<audio::SpeakerTurn>, records::AudioError> turns =
        input ? audio::run_diarization(*input, data_dir / "models", data_dir / "bin", "0.90", count)
              : std::unexpected(records::AudioError::other(input.error()));
    if (turns) {
      log::info(kStepsTarget, "Loopback diarization complete",
                {{"meeting_id", meeting_id}, {"segments", turns->size()}});
      loopback_turns = std::move(*turns);
    } else {
      log::warn(kStepsTarget, "Loopback diarization failed",
                {{"meeting_id", meeting_id}, {"error", turns.error().message()}});
    }
  }

  assign_dual_source_speakers(segments, audio_path);
  log::info(kStepsTarget, "Energy-based speaker assignment applied (dual-source)", {{"meeting_id", meeting_id}});

  // Streamed, so a long recording's channel files are never held in memory.
  if (auto measured = windows.get(); measured && path_exists(channels->mic) && path_exists(channels->loopback))
    segments = split_dual_source_segments_by_windows(std::move(segments), timed, *measured);

  if (const std::size_t smoothed = smooth_speaker_labels(segments, 2.0); smoothed > 0) {
    log::info(kStepsTarget, "Speaker label smoothing corrected flicker segments",
              {{"meeting_id", meeting_id}, {"smoothed", smoothed}});
  }

  if (loopback_turns) {
    std::set<std::string> labels;
    for (const auto& t : *loopback_turns) labels.insert(t.speaker);
    if (labels.size() < 2) {
      log::info(kStepsTarget, "Diarization found 1 remote speaker — keeping You/Remote labels",
                {{"meeting_id", meeting_id}});
    } else {
      label_remote_speakers(segments, *loopback_turns);
      log::info(kStepsTarget, "Refined remote speakers via local diarization",
                {{"meeting_id", meeting_id}, {"remote_speakers", labels.size()}});
    }
  }

  if (!segments.empty()) {
    const std::size_t you = count_you_segments(segments);
    const std::size_t remote = count_remote_segments(segments);
    const double share = static_cast<double>(std::max(you, remote)) / static_cast<double>(segments.size());
    if (share > 0.9) {
      log::warn(kStepsTarget,
                "Energy-based assignment degenerate (>90% same label) — falling through to single-source diarization",
                {{"meeting_id", meeting_id}, {"you_count", you}, {"remote_count", remote}, {"ratio", share}});
      for (auto& s : segments) s.speaker_label = "speaker_0";
      return diarize_whole_recording(segments, timed, audio_path, data_dir, settings, meeting_id);
    }
  }
  return SpeakerAssignmentOutcome::DualSource;
}

void voiceprint_match_step(std::vector<TranscriptSegment>& segments, const std::filesystem::path& audio_path,
                           const std::filesystem::path& data_dir, storage::Database& db, int64_t meeting_id) {
  auto enrolled = storage::list_enrolled_voiceprints(db);
  if (!enrolled) {
    log::warn(kStepsTarget, "Failed to load enrolled speakers",
              {{"meeting_id", meeting_id}, {"error", enrolled.error().message()}});
    return;
  }
  if (enrolled->empty()) {
    log::debug(kStepsTarget, "No enrolled voiceprints — skipping voiceprint matching", {{"meeting_id", meeting_id}});
    return;
  }
  const auto channels = channel_paths(audio_path);
  if (!channels || !path_exists(channels->mic)) {
    log::debug(kStepsTarget, "No mic channel WAV — skipping voiceprint matching", {{"meeting_id", meeting_id}});
    return;
  }
  auto mic = audio::extract_embedding_from_wav(channels->mic, data_dir / "models", data_dir / "bin");
  if (!mic) {
    log::warn(kStepsTarget, "Failed to extract mic embedding for voiceprint matching",
              {{"meeting_id", meeting_id}, {"error", mic.error().message()}});
    return;
  }

  struct Best {
    int64_t speaker_id;
    std::string name;
    float similarity;
  };
  std::optional<Best> best;
  for (const auto& print : *enrolled) {
    auto values = audio::embedding_from_blob(print.embedding);
    if (!values) {
      log::warn(kStepsTarget, "Invalid stored embedding — skipping",
                {{"speaker_id", print.speaker_id}, {"error", values.error().message()}});
      continue;
    }
    if (values->size() != mic->size()) {
      log::debug(kStepsTarget, "Voiceprint dimension differs — skipping",
                 {{"meeting_id", meeting_id}, {"speaker_id", print.speaker_id}});
      continue;
    }
    const auto similarity = audio::cosine_similarity(*mic, *values);
    const float sim = similarity ? *similarity : 0.0f;
    log::debug(kStepsTarget, "Voiceprint similarity",
               {{"meeting_id", meeting_id},
                {"speaker_id", print.speaker_id},
                {"speaker_name", print.name},
                {"similarity", sim}});
    if (sim > kVoiceprintMatchThreshold && (!best || sim > best->similarity)) {
      best = Best{print.speaker_id, print.name, sim};
    }
  }
  if (!best) {
    log::debug(kStepsTarget, "No voiceprint match above threshold",
               {{"meeting_id", meeting_id}, {"enrolled_count", enrolled->size()}});
    return;
  }
  std::size_t relabeled = 0;
  for (auto& s : segments) {
    if (s.speaker_label != "You") continue;
    s.speaker_label = best->name;
    s.speaker_id = best->speaker_id;
    ++relabeled;
  }
  if (auto ok = storage::upsert_speaker_tag(db, meeting_id, "You", best->speaker_id); !ok) {
    log::warn(kStepsTarget, "Failed to auto-tag voiceprint speaker",
              {{"meeting_id", meeting_id}, {"error", ok.error().message()}});
  }
  log::info(kStepsTarget, "Voiceprint matched — relabeled 'You' segments",
            {{"meeting_id", meeting_id},
             {"speaker_id", best->speaker_id},
             {"speaker_name", best->name},
             {"similarity", best->similarity},
             {"relabeled", relabeled}});
}

std::optional<TranscriptionResult> whisperx_step(const std::filesystem::path& audio_path,
                                                 const std::filesystem::path& data_dir,
                                                 const records::AppSettings& settings,
                                                 const std::optional<std::string>& language, int64_t meeting_id,
                                                 const transcription::SidecarOptions& options) {
  if (!settings.enable_whisperx) return std::nullopt;
  log::info(kStepsTarget, "Attempting WhisperX transcription + diarization", {{"meeting_id", meeting_id}});
  const auto audio = resolve_audio_with_fallback(audio_path);
  const std::string model_size = transcription::whisperx_model_size(settings);
  auto prompt = build_transcription_prompt(settings);
  if (prompt && text::trim(*prompt).empty()) prompt.reset();
  auto result = transcription::transcribe_diarize(audio, data_dir, model_size, language, 2, 6, settings.hf_token,
                                                  prompt, options);
  if (!result) {
    log::warn(kStepsTarget, "WhisperX failed — falling back",
              {{"meeting_id", meeting_id}, {"error", result.error().message()}});
    return std::nullopt;
  }
  const auto report = quality::assess_transcript_quality(result->text, result->segments, result->language);
  if (!report.passed) {
    log::warn(kStepsTarget, "WhisperX output failed quality gate — falling back",
              {{"meeting_id", meeting_id}, {"score", report.score}});
    return std::nullopt;
  }
  log::info(kStepsTarget, "WhisperX transcription + diarization succeeded",
            {{"meeting_id", meeting_id}, {"segments", result->segments.size()}, {"quality_score", report.score}});
  return std::move(*result);
}

}  // namespace tw::pipeline
