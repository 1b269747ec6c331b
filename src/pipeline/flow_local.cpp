// The local transcription step: model choice, the no-model placeholder, the recogniser's
// prompt, one run for short recordings and the chunk plan for long ones (one to four
// recognisers at once, carry-over context, low-confidence markers, chunk failures, merge).
#include "pipeline/steps.hpp"

#include "audio/audio_file.hpp"
#include "common/fs.hpp"
#include "common/live_results.hpp"
#include "common/log.hpp"
#include "common/quit.hpp"
#include "common/run_stop.hpp"
#include "common/text.hpp"
#include "common/disk_room.hpp"
#include "wav/wav.hpp"
#include "persona/persona.hpp"
#include "pipeline/live_transcript.hpp"
#include "pipeline/meeting_text.hpp"
#include "quality/quality.hpp"
#include "storage/meetings.hpp"
#include "storage/telemetry_repo.hpp"
#include "storage/transcripts.hpp"
#include "transcription/whisper_cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <map>
#include <thread>
#include <utility>

namespace tw::pipeline {

using records::TranscriptionError;
using records::WhisperModel;
using transcription::AudioChunk;
using transcription::WhisperEngine;

namespace {

constexpr std::string_view kLocalMessage = "Transcribing audio locally...";
constexpr std::string_view kLowConfidenceEndInline = "\u26A0\uFE0F [End low-confidence section]";

std::string low_confidence_start_inline(double score) {
  return fmt::format(
      "\u26A0\uFE0F [Low-confidence transcription \u2014 quality score {:.2f}/1.00, please verify against audio]",
      score);
}

std::string_view backend_wire_name(records::WhisperBackend backend) {
  // "auto" runs the accelerated build where there is one, so it is reported as such.
  if (backend == records::WhisperBackend::Auto) return "vulkan";
  return records::to_string(backend);
}

// One chunk's outcome: its index and a result or a failure text.
struct ChunkOutcome {
  uint64_t index = 0;
  std::expected<TranscriptionResult, std::string> result;
  // The chunk's file was gone after a run that gave no segments: something removed the
  // scratch folder under it, so the run says nothing about the audio.
  bool files_vanished = false;
};

ChunkOutcome transcribe_chunk(WhisperEngine& engine, const std::filesystem::path& recording,
                              const std::filesystem::path& audio, const ScratchFolder& folder, const AudioChunk& chunk,
                              WhisperModel model, const std::optional<std::string>& language,
                              const std::optional<std::string>& prompt,
                              std::optional<std::filesystem::path> written = {}) {
  ChunkOutcome outcome{chunk.index, std::unexpected(std::string()), false};
  if (!written || !path_exists(*written)) {
    auto wav = transcription::write_chunk_wav(audio, chunk, folder.path());
    if (!wav) {
      outcome.result = std::unexpected(fmt::format("failed to write chunk WAV: {}", wav.error().message()));
      outcome.files_vanished = !path_exists(folder.path());
      return outcome;
    }
    written = std::move(*wav);
  }
  // The same run made while the recording was made gave this chunk's transcript already.
  if (auto kept = kept_chunk_transcript(engine, recording, *written, chunk, model, language, prompt)) {
    outcome.result = std::move(*kept);
    return outcome;
  }
  transcription::WhisperRequest request{*written, language, std::nullopt, prompt, model};
  auto result = transcription::run_whisper_cli(engine, std::move(request));
  outcome.files_vanished = (!result || result->segments.empty()) && !path_exists(*written);
  if (!result) outcome.result = std::unexpected(result.error().message());
  else outcome.result = std::move(*result);
  return outcome;
}

// Chunk files already written, by chunk index.
using WrittenChunks = std::map<uint64_t, std::filesystem::path>;

// One scoped worker per chunk of the batch, each with its own copy of the engine state;
// every worker is joined before the outcomes come back in chunk order. A chunk whose file
// is in `written` is not written again. `meanwhile` runs on the calling thread while the
// workers do, before they are joined.
std::vector<ChunkOutcome> run_parallel_batch(const WhisperEngine& engine, const std::filesystem::path& recording,
                                             const std::filesystem::path& audio, const ScratchFolder& folder,
                                             const std::vector<AudioChunk>& batch, WhisperModel model,
                                             const std::optional<std::string>& language,
                                             const std::optional<std::string>& prompt, const WrittenChunks& written,
                                             const std::function<void()>& meanwhile) {
  std::vector<ChunkOutcome> outcomes(batch.size());
  std::vector<std::thread> workers;
  workers.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    outcomes[i].index = batch[i].index;
    outcomes[i].result = std::unexpected(std::string("chunk worker thread panicked"));
    try {
      auto found = written.find(batch[i].index);
      std::optional<std::filesystem::path> file;
      if (found != written.end()) file = found->second;
      // Each worker works in the flow's run: its stop ends the worker's recogniser too.
      workers.emplace_back([&, i, own = engine, lang = language, text = prompt, file = std::move(file),
                            run = common::current_run()]() mutable {
        common::InRun in(run);
        try {
          outcomes[i] = transcribe_chunk(own, recording, audio, folder, batch[i], model, lang, text, std::move(file));
        } catch (...) {
          outcomes[i].result = std::unexpected(std::string("chunk worker thread panicked"));
        }
      });
    } catch (const std::system_error& e) {
      outcomes[i].result = std::unexpected(fmt::format("chunk worker thread could not be started: {}", e.what()));
    }
  }
  if (meanwhile) {
    try {
      meanwhile();
    } catch (...) {
      // Only a head start: what it did not write, the next batch's workers write.
    }
  }
  for (auto& w : workers) w.join();
  std::stable_sort(outcomes.begin(), outcomes.end(),
                   [](const ChunkOutcome& a, const ChunkOutcome& b) { return a.index < b.index; });
  return outcomes;
}

std::expected<LocalTranscription, PipelineError> transcribe_single_file(WhisperEngine& engine,
                                                                        const std::filesystem::path& audio,
                                                                        WhisperModel model,
                                                                        const std::optional<std::string>& language,
                                                                        const std::optional<std::string>& prompt) {
  transcription::WhisperRequest request{audio, language, std::nullopt, prompt, model};
  auto result = transcription::run_whisper_cli(engine, std::move(request));
  if (result) return LocalTranscription{std::move(*result), std::nullopt};
  const TranscriptionError& err = result.error();
  switch (err.kind) {
    case TranscriptionError::Kind::ModelNotLoaded:
      return std::unexpected(PipelineError::step_failed(
          "transcription",
          "whisper-cli not found. Reinstall Tallywick or copy the binary to the app data bin/ directory."));
    case TranscriptionError::Kind::Cancelled:
      return std::unexpected(PipelineError::cancelled("transcription"));
    case TranscriptionError::Kind::ModelFileNotFound:
      return std::unexpected(PipelineError::step_failed(
          "transcription",
          fmt::format("Whisper model file not found: {}. Go to Settings → Transcription to download the model.",
                      err.text)));
    default:
      break;
  }
  const std::string text = err.message();
  log::warn(kStepsTarget, "Transcription failed", {{"error", text}});
  return LocalTranscription{std::nullopt, text};
}

}  // namespace

std::string truncate_at_word_boundary(std::string_view text, std::size_t n) {
  if (text::char_count_bytewise_invalid(text) <= n) return std::string(text);
  const std::string_view prefix = text::first_chars_bytewise_invalid(text, n);
  std::optional<std::size_t> last_space;
  for (std::size_t pos = 0; pos < prefix.size();) {
    const std::size_t at = pos;
    if (text::is_white_space(text::next_code_point(prefix, pos))) last_space = at;
  }
  if (!last_space) return std::string(prefix);
  if (*last_space == 0) return {};
  return std::string(text::trim(prefix.substr(0, *last_space)));
}

std::optional<std::string> build_transcription_prompt(const records::AppSettings& settings) {
  const auto& persona = persona::persona_by_id(settings.persona);
  std::vector<std::string> parts;
  if (auto context = text::trim(persona.transcription_context); !context.empty()) parts.emplace_back(context);
  if (settings.whisper_prompt) {
    if (auto own = text::trim(*settings.whisper_prompt); !own.empty()) parts.emplace_back(own);
  }
  if (!persona.vocabulary_terms.empty()) {
    std::vector<std::string_view> terms(persona.vocabulary_terms.begin(), persona.vocabulary_terms.end());
    parts.push_back(fmt::format("Key terms: {}.", text::join(terms, ", ")));
  }
  if (parts.empty()) return std::nullopt;
  return truncate_at_word_boundary(text::join(parts, " "), kPromptChars);
}

std::string carry_over_context(std::string_view text) {
  auto words = text::split_words(text::trim(text));
  const std::size_t from = words.size() > kCarryOverWords ? words.size() - kCarryOverWords : 0;
  std::vector<std::string_view> tail(words.begin() + static_cast<std::ptrdiff_t>(from), words.end());
  return text::join(tail, " ");
}

std::optional<std::string> batch_prompt(const std::optional<std::string>& base, const std::string& context) {
  const std::string trimmed_base = base ? std::string(text::trim(*base)) : std::string();
  const std::string cut_context = truncate_at_word_boundary(text::trim(context), kCarryOverChars);
  std::string joined;
  if (!trimmed_base.empty() && !cut_context.empty()) joined = trimmed_base + " " + cut_context;
  else if (!trimmed_base.empty()) joined = trimmed_base;
  else if (!cut_context.empty()) joined = cut_context;
  else return std::nullopt;
  return truncate_at_word_boundary(joined, kPromptChars);
}

std::string low_confidence_start_marker(double score) { return "\n\n" + low_confidence_start_inline(score) + "\n"; }

void mark_low_confidence(TranscriptionResult& result, double score, int64_t chunk_tag) {
  result.text = low_confidence_start_marker(score) + result.text + std::string(kLowConfidenceEnd);
  // The tag rides on every segment through the merge, which may drop the chunk's first
  // segments as overlap, so the markers can go on the first and last ones it kept. The
  // recogniser never sets speaker ids; the tag is cleared again after the merge.
  for (auto& s : result.segments) s.speaker_id = chunk_tag;
}

TranscriptionResult merge_marked_chunks(std::vector<std::pair<double, TranscriptionResult>> chunks,
                                        const std::map<int64_t, double>& marked) {
  TranscriptionResult merged = transcription::merge_chunk_results(std::move(chunks));
  if (marked.empty()) return merged;
  for (const auto& [tag, score] : marked) {
    std::optional<std::size_t> first, last;
    for (std::size_t i = 0; i < merged.segments.size(); ++i) {
      if (merged.segments[i].speaker_id != tag) continue;
      if (!first) first = i;
      last = i;
    }
    if (!first) continue;
    merged.markers.push_back({merged.segments[*first].start_secs, merged.segments[*last].end_secs,
                              low_confidence_start_inline(score), std::string(kLowConfidenceEndInline)});
  }
  for (auto& s : merged.segments) {
    if (s.speaker_id && *s.speaker_id < 0) s.speaker_id.reset();
  }
  std::stable_sort(merged.markers.begin(), merged.markers.end(),
                   [](const auto& a, const auto& b) { return a.start_secs < b.start_secs; });
  return merged;
}

namespace {

// Claims the room of an engine copy of `bytes` (and the chunk files a local run cuts from
// it) on the disk of the scratch folder, beside the reserve every write from outside leaves
// free and what the downloads and unpacking running now have claimed: a short file can
// decode to gigabytes (ten hours of silence in a FLAC of 138 KB), which would fill the
// temporary folder before the conversion failed. Taken before the copy writes anything and
// held while it is written.
std::expected<disk::Claim, std::string> room_for_engine_copy(const std::filesystem::path& folder, uint64_t bytes,
                                                             uint64_t chunk_bytes) {
  auto claim = disk::Claim::take(folder, bytes + chunk_bytes);
  if (claim) return std::move(*claim);
  const disk::Shortage& s = claim.error();
  return std::unexpected(fmt::format(
      "Not enough free space to convert the recording for transcription: it needs {}{} and {} must stay free{}, but "
      "the temporary folder {} has {} free.",
      disk::megabytes(bytes + chunk_bytes), chunk_bytes > 0 ? " with the chunk files cut from it" : "",
      disk::megabytes(disk::kReserveBytes),
      s.held > 0 ? fmt::format(" beside the {} that other downloads and unpacking running now have claimed",
                               disk::megabytes(s.held))
                 : "",
      folder.parent_path().string(), disk::megabytes(s.free)));
}

}  // namespace

std::expected<std::filesystem::path, std::string> engine_form_audio(const std::filesystem::path& audio,
                                                                    std::optional<ScratchFolder>& scratch,
                                                                    int64_t meeting_id, bool then_chunked) {
  // The tools read a WAV strictly: the canonical 44-byte header only, with true sizes (the
  // recogniser reads no samples behind a data size of 0; the diarisation tool refuses the
  // extensible layout and mis-steps over odd-sized chunks). Anything else goes to them as a
  // copy in that form.
  auto layout = wav::read_layout(audio);
  if (layout && wav::is_engine_ready(*layout)) return audio;
  auto format = audio::audio_file_format(audio);
  if (!layout && !format) {
    // A file that is there but is no audio the decoder reads: say why here, rather than
    // leave the engines to fail on it. A missing file is theirs to name.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(audio, ec)) return audio;
    if (common::quit_requested()) return std::unexpected(common::cancelled_by_quit("The conversion"));
    return std::unexpected(fmt::format("The recording cannot be read for transcription: {}.", format.error()));
  }
  auto dir = ScratchFolder::create();
  if (!dir) {
    log::warn(kStepsTarget, "Could not convert the recording to 16 kHz mono; the engines read it as it is",
              {{"meeting_id", meeting_id}, {"error", fmt::format("Failed to create temp dir: {}", dir.error())}});
    return audio;
  }
  const auto target = dir->path() / "recording_16k_mono.wav";
  // The chunk files a local run cuts from a copy of `samples`, written beside it later.
  auto chunk_bytes = [&](uint64_t samples) -> uint64_t {
    if (!then_chunked || samples < transcription::kChunkMinSamples) return 0;
    return transcription::chunk_file_bytes(transcription::chunk_plan_for(samples));
  };
  const bool engine_rate = layout && layout->format == wav::kFormatPcm && layout->sample_rate == wav::kSampleRate &&
                           layout->channels == wav::kChannels && layout->bits_per_sample == wav::kBitsPerSample;
  if (engine_rate) {
    // Its samples behind a canonical header whose sizes are the bytes the file holds.
    auto room = room_for_engine_copy(dir->path(), wav::kHeaderBytes + layout->data_bytes,
                                     chunk_bytes(layout->data_bytes / wav::kBytesPerSample));
    if (!room) {
      log::warn(kStepsTarget, "Refused to copy the recording for the engines", {{"meeting_id", meeting_id}, {"error", room.error()}});
      return std::unexpected(room.error());
    }
    if (auto ok = wav::write_canonical_copy(audio, *layout, target); !ok) {
      log::warn(kStepsTarget, "Could not copy the recording into a canonical WAV; the engines read it as it is",
                {{"meeting_id", meeting_id}, {"error", ok.error()}});
      return audio;
    }
    log::info(kStepsTarget, "Copied the recording into a canonical WAV for the engines",
              {{"meeting_id", meeting_id}, {"data_bytes", layout->data_bytes}});
    scratch.emplace(std::move(*dir));
    return target;
  }
  std::optional<disk::Claim> claim;
  if (format) {
    // What the conversion will write: the decoded length at 16 kHz, 2 bytes a sample.
    auto room = room_for_engine_copy(dir->path(), audio::engine_form_bytes(*format), chunk_bytes(format->engine_samples));
    if (!room) {
      log::warn(kStepsTarget, "Refused to convert the recording for the engines", {{"meeting_id", meeting_id}, {"error", room.error()}});
      return std::unexpected(room.error());
    }
    claim.emplace(std::move(*room));
  }
  if (auto ok = audio::convert_to_recording_format(audio, target); !ok) {
    log::warn(kStepsTarget, "Could not convert the recording to 16 kHz mono; the engines read it as it is",
              {{"meeting_id", meeting_id}, {"error", ok.error()}});
    return audio;
  }
  const uint32_t rate = format ? format->sample_rate : layout->sample_rate;
  const uint32_t channels = format ? format->channels : layout->channels;
  log::info(kStepsTarget, "Converted the recording to 16 kHz mono for the engines",
            {{"meeting_id", meeting_id}, {"sample_rate", rate}, {"channels", channels}});
  scratch.emplace(std::move(*dir));
  return target;
}

std::string span_clock(double secs) {
  const auto total = static_cast<int64_t>(std::llround(std::max(0.0, secs)));
  const int64_t h = total / 3600, m = total / 60 % 60, sec = total % 60;
  return h > 0 ? fmt::format("{}:{:02}:{:02}", h, m, sec) : fmt::format("{}:{:02}", m, sec);
}

std::string span_text(double start_secs, double end_secs) {
  return fmt::format("{}\u2013{}", span_clock(start_secs), span_clock(end_secs));
}

namespace {
bool english_only(WhisperModel m) { return m == WhisperModel::SmallEn || m == WhisperModel::BaseEn; }
}  // namespace

std::optional<std::string> full_requested_language(const records::AppSettings& settings) {
  if (settings.language_mode == records::LanguageMode::EnglishOnly) return std::string("en");
  return std::nullopt;
}

WhisperModel preferred_local_model(const records::AppSettings& settings, const std::optional<std::string>& language) {
  // A language other than English asks for a multilingual model.
  const bool other_language = language && !language->empty() && *language != "en" && *language != "auto";
  return settings.language_mode == records::LanguageMode::EnglishOnly && !other_language ? WhisperModel::SmallEn
                                                                                          : WhisperModel::Small;
}

bool weak_chunk(uint64_t index, double score) { return index != 0 && !(score >= kChunkQualityThreshold); }

std::string missing_chunk_marker(double start_secs, double end_secs, uint64_t chunk_index, std::string_view error) {
  // The notice ends at its closing bracket: the error's own brackets are written as
  // parentheses, so that a "]" it quotes never ends the notice early and its rest is never
  // taken for speech.
  std::string quoted(error);
  std::replace(quoted.begin(), quoted.end(), '[', '(');
  std::replace(quoted.begin(), quoted.end(), ']', ')');
  return fmt::format("\u26A0\uFE0F [Transcription missing {} \u2014 chunk {} could not be transcribed: {}]",
                     span_text(start_secs, end_secs), chunk_index + 1, quoted);
}

namespace {

// The model the local step runs: the preferred one, or the one on disk in its place. None
// when no model is on disk and another engine can take over; when none can, the step fails
// (with the placeholder stored for a meeting without a transcript), as it does when only
// English-only models are there for another language.
std::expected<std::optional<WhisperModel>, PipelineError> local_model_for(
    WhisperEngine& engine, storage::Database& db, const records::AppSettings& settings,
    const std::optional<std::string>& language, int64_t meeting_id, bool fallback_available) {
  // A language other than English asks for a multilingual model: an English-only one told
  // "-l es" still writes English, so it is never the fallback for one.
  const bool other_language = language && !language->empty() && *language != "en" && *language != "auto";
  const WhisperModel preferred = preferred_local_model(settings, language);
  auto chosen = transcription::choose_available_whisper_model(engine, preferred);
  // A missing recogniser is the first thing to fix: its own failure below names it.
  const bool recogniser_there = path_exists(engine.bin_dir / transcription::kWhisperCliName);
  if (chosen && other_language && english_only(*chosen) && recogniser_there) {
    const auto& row = transcription::whisper_model_row(WhisperModel::Small);
    log::warn(kStepsTarget, "Only English-only whisper models on disk for another language",
              {{"meeting_id", meeting_id}, {"language", *language}, {"found", records::debug_name(*chosen)}});
    return std::unexpected(PipelineError::step_failed(
        "transcription",
        fmt::format("The installed speech model ({}) understands English only, so it cannot transcribe \"{}\". "
                    "Download the multilingual model {} in Settings > Transcription (or place {} in {}), then "
                    "re-transcribe",
                    transcription::whisper_model_row(*chosen).display_name, *language, row.display_name,
                    row.quantised_file, engine.models_dir.string())));
  }
  if (chosen && *chosen != preferred) {
    log::info(kStepsTarget, "Preferred whisper model not found on disk, using fallback",
              {{"meeting_id", meeting_id},
               {"preferred", records::debug_name(preferred)},
               {"using", records::debug_name(*chosen)}});
  }
  if (chosen) return chosen;
  log::warn(kStepsTarget, "No Whisper model available on disk", {{"meeting_id", meeting_id}});
  if (fallback_available) return std::nullopt;
  // The placeholder tells why a meeting has no text; an earlier transcript stays instead.
  auto current = storage::get_meeting_detail(db, meeting_id);
  if (!current || !current->transcript) {
    storage::NewTranscript placeholder{"en", std::string(kPlaceholderTranscript), {}, std::string(kPlaceholderSource)};
    (void)storage::insert_transcript(db, meeting_id, placeholder);
  }
  const auto expected = transcription::resolve_model_path(engine, preferred);
  return std::unexpected(PipelineError::step_failed(
      "transcription", fmt::format("No Whisper model found. Download a model in Settings, or use AI Summary. Expected: {}",
                                   expected.string())));
}

// What the chunks of a run gave so far.
struct ChunkHarvest {
  std::vector<std::pair<double, TranscriptionResult>> collected;
  std::map<int64_t, double> marked;
  std::vector<std::pair<uint64_t, std::string>> failed;  // chunk index, failure text
  std::string context;                                   // the carry-over of the last sound chunk
};

// Takes one batch's outcomes in: a weak chunk is kept with its low-confidence marker, a
// failed one is noted for its gap. False when the opening chunk failed, so that the whole
// file is run in one piece instead.
bool take_batch_outcomes(std::vector<ChunkOutcome>& outcomes, const std::vector<AudioChunk>& batch,
                         ChunkHarvest& harvest, int64_t meeting_id) {
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    auto& outcome = outcomes[i];
    if (!outcome.result) {
      log::warn(kStepsTarget, "Chunk transcription failed",
                {{"meeting_id", meeting_id}, {"chunk", outcome.index}, {"error", outcome.result.error()}});
      // Without the opening chunk the whole file is run in one piece instead. A later
      // chunk's loss is marked where it lies, and the chunks after it still count.
      if (harvest.collected.empty()) return false;
      harvest.failed.emplace_back(outcome.index, outcome.result.error());
      continue;
    }
    TranscriptionResult& result = *outcome.result;
    const auto report = quality::assess_transcript_quality(result.text, result.segments, result.language);
    bool weak = false;
    if (outcome.index == 0) {
      if (report.score < kChunkQualityThreshold) {
        log::info(kStepsTarget, "Chunk 0 below threshold but kept (meeting opening)",
                  {{"meeting_id", meeting_id}, {"chunk", outcome.index}, {"score", report.score}});
      }
    } else if (weak_chunk(outcome.index, report.score)) {
      log::warn(kStepsTarget,
                fmt::format("Chunk {} below quality threshold — kept with low-confidence marker", outcome.index + 1),
                {{"meeting_id", meeting_id},
                 {"chunk", outcome.index},
                 {"score", report.score},
                 {"issues", text::join(report.issues, "; ")}});
      const int64_t tag = -static_cast<int64_t>(outcome.index) - 1;
      mark_low_confidence(result, report.score, tag);
      harvest.marked[tag] = report.score;
      weak = true;
    }
    if (!weak) harvest.context = carry_over_context(result.text);
    harvest.collected.emplace_back(batch[i].start_secs, std::move(result));
  }
  return true;
}

// The chunks' transcripts merged in time order, with a missing-part marker over each failed
// chunk's gap: the part of its span that no transcribed neighbour covers.
TranscriptionResult merge_with_gaps(ChunkHarvest& harvest, const std::vector<AudioChunk>& chunks) {
  std::stable_sort(harvest.collected.begin(), harvest.collected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  TranscriptionResult merged = merge_marked_chunks(std::move(harvest.collected), harvest.marked);
  const auto& failed = harvest.failed;
  auto transcribed = [&](uint64_t index) {
    return std::none_of(failed.begin(), failed.end(), [&](const auto& f) { return f.first == index; });
  };
  for (const auto& [index, error] : failed) {
    const AudioChunk& chunk = chunks[index];
    double start = chunk.start_secs;
    double end = chunk.start_secs + chunk.duration_secs;
    // The chunk before reaches to its own end either way: transcribed, or missing under its
    // own marker; so the gaps of neighbouring failed chunks never overlap.
    if (index > 0) start = std::max(start, chunks[index - 1].start_secs + chunks[index - 1].duration_secs);
    if (index + 1 < chunks.size() && transcribed(index + 1)) end = std::min(end, chunks[index + 1].start_secs);
    merged.markers.push_back({start, end, missing_chunk_marker(start, end, index, error), {}});
  }
  std::stable_sort(merged.markers.begin(), merged.markers.end(),
                   [](const auto& a, const auto& b) { return a.start_secs < b.start_secs; });
  return merged;
}

// The files a chunked run works from, made again where something removed them: the
// scratch folder of the chunk files, and the engines' copy of the recording when there is
// one (the recording itself is never made up).
void restore_run_files(const ScratchFolder& scratch, const std::filesystem::path& source, std::filesystem::path& audio,
                       std::optional<ScratchFolder>& converted, int64_t meeting_id) {
  if (auto ok = scratch.ensure(); !ok) {
    log::warn(kStepsTarget, "Could not make the chunks' scratch folder again",
              {{"meeting_id", meeting_id}, {"error", ok.error()}});
  }
  // Without room for the copy again, the chunk files' own write reports the cause.
  if (converted && !path_exists(audio)) {
    if (auto again = engine_form_audio(source, converted, meeting_id)) audio = std::move(*again);
  }
}

// Runs once more each chunk whose files vanished under its run, with its files made again;
// what the second run gives (its failure too) is the chunk's outcome.
void rerun_vanished_chunks(std::vector<ChunkOutcome>& outcomes, const std::vector<AudioChunk>& batch,
                           WhisperEngine& engine, const ScratchFolder& scratch, const std::filesystem::path& source,
                           std::filesystem::path& audio, std::optional<ScratchFolder>& converted, WhisperModel model,
                           const std::optional<std::string>& language, const std::optional<std::string>& prompt,
                           int64_t meeting_id) {
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i].files_vanished) continue;
    log::warn(kStepsTarget, "Chunk files vanished during its run; running it again",
              {{"meeting_id", meeting_id}, {"chunk", outcomes[i].index}});
    restore_run_files(scratch, source, audio, converted, meeting_id);
    outcomes[i] = transcribe_chunk(engine, source, audio, scratch, batch[i], model, language, prompt);
  }
}

}  // namespace

std::expected<LocalTranscription, PipelineError> local_whisper_step(
    WhisperEngine& engine, storage::Database& db, const std::filesystem::path& audio_path,
    const records::AppSettings& settings, const std::optional<std::string>& language, int64_t meeting_id,
    bool fallback_available, const Reporter& progress, uint32_t total_steps) {
  auto chosen = local_model_for(engine, db, settings, language, meeting_id, fallback_available);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (!*chosen) return LocalTranscription{};
  const WhisperModel model = **chosen;

  // The chunk plan, the chunks and the recogniser's input are 16 kHz mono.
  std::optional<ScratchFolder> converted;
  const std::filesystem::path source = resolve_audio_with_fallback(audio_path);
  // The chunks made during the recording are used by this run or not at all: they go with
  // it (the parts of the recap made meanwhile wait for the recap step).
  struct ForgetKept {
    const std::filesystem::path& recording;
    ~ForgetKept() { live_results::forget_kind(recording, kChunkResultKind); }
  } forget_kept{source};
  auto engine_form = engine_form_audio(source, converted, meeting_id, true);
  if (!engine_form) return std::unexpected(PipelineError::step_failed("transcription", engine_form.error()));
  std::filesystem::path audio = std::move(*engine_form);
  const std::optional<std::string> base_prompt = build_transcription_prompt(settings);
  auto single_file = [&]() -> std::expected<LocalTranscription, PipelineError> {
    if (auto stop = stopped_at("transcription")) return std::unexpected(std::move(*stop));
    progress("transcribing", 1, total_steps, kLocalMessage);
    auto run = transcribe_single_file(engine, audio, model, language, base_prompt);
    if (auto stop = stopped_at("transcription")) return std::unexpected(std::move(*stop));
    if (run && run->result) run->result->audio_secs = audio::audio_file_duration_secs(audio);
    return run;
  };

  auto plan = transcription::plan_audio_chunks(audio);
  if (!plan) {
    log::warn(kStepsTarget, "Chunking analysis failed, processing as single file",
              {{"meeting_id", meeting_id}, {"error", plan.error().message()}});
    return single_file();
  }
  if (!*plan) return single_file();
  const std::vector<AudioChunk>& chunks = **plan;

  log::info(kStepsTarget, "Processing long audio in chunks",
            {{"meeting_id", meeting_id}, {"total_chunks", chunks.size()}});
  storage::record_telemetry_event(db, storage::TelemetryEvent::TranscriptionBackendUsed,
                                  backend_wire_name(settings.whisper_backend));
  const std::size_t workers = std::clamp<std::size_t>(settings.parallel_chunks, 1, 4);
  const bool parallel = settings.parallel_chunks >= 2;
  // Without a folder for the chunk files the meeting is not quietly sent whole instead: the
  // step fails with the reason.
  auto scratch = ScratchFolder::create();
  if (!scratch) {
    log::error(kStepsTarget, "Failed to create temp dir for the chunks",
               {{"meeting_id", meeting_id}, {"error", scratch.error()}});
    return std::unexpected(
        PipelineError::step_failed("transcription", fmt::format("Failed to create temp dir: {}", scratch.error())));
  }
  // Every chunk file stays until the run ends: a run the folder has no room for is refused
  // before the first is written.
  if (auto room = transcription::room_for_chunk_files(scratch->path(), transcription::chunk_file_bytes(chunks)); !room) {
    log::error(kStepsTarget, "No room for the chunk files", {{"meeting_id", meeting_id}, {"error", room.error().message()}});
    return std::unexpected(PipelineError::step_failed("transcription", room.error().message()));
  }

  ChunkHarvest harvest;
  const uint64_t total = chunks.size();
  // While a batch is recognised, this thread writes the next batch's chunk files, so the
  // recognisers of the next batch start at once.
  WrittenChunks written, written_next;
  for (std::size_t next = 0; next < chunks.size();) {
    if (auto stop = stopped_at("transcription")) return std::unexpected(std::move(*stop));
    const std::size_t size = std::min(workers, chunks.size() - next);
    std::vector<AudioChunk> batch(chunks.begin() + static_cast<std::ptrdiff_t>(next),
                                  chunks.begin() + static_cast<std::ptrdiff_t>(next + size));
    next += size;
    // The chunks before this batch are done.
    const uint64_t done = batch.front().index;
    if (!parallel) {
      report_chunk_progress(progress, 1, total_steps, done, total,
                            fmt::format("Transcribing chunk {} of {} locally...", batch.front().index + 1, total));
    } else {
      report_chunk_progress(progress, 1, total_steps, done, total,
                            fmt::format("Transcribing chunks {}-{} of {} locally ({}× parallel)...",
                                        batch.front().index + 1, batch.back().index + 1, total, batch.size()));
    }
    const std::optional<std::string> prompt = batch_prompt(base_prompt, harvest.context);
    // A clean-up of the temporary folder may remove the scratch folder under a long run.
    restore_run_files(*scratch, source, audio, converted, meeting_id);

    std::vector<ChunkOutcome> outcomes;
    if (!parallel) {
      outcomes.push_back(transcribe_chunk(engine, source, audio, *scratch, batch.front(), model, language, prompt));
    } else {
      const std::size_t ahead = std::min(workers, chunks.size() - next);
      auto write_ahead = [&] {
        for (std::size_t k = next; k < next + ahead; ++k) {
          auto wav = transcription::write_chunk_wav(audio, chunks[k], scratch->path());
          if (wav) written_next.emplace(chunks[k].index, std::move(*wav));
        }
      };
      outcomes = run_parallel_batch(engine, source, audio, *scratch, batch, model, language, prompt, written,
                                    write_ahead);
      written = std::exchange(written_next, {});
    }
    // Chunks the quit or a cancel cut short are not missing from the recording: the run ends here,
    // before any of them is marked as missing or the whole file is tried instead.
    if (auto stop = stopped_at("transcription")) return std::unexpected(std::move(*stop));
    rerun_vanished_chunks(outcomes, batch, engine, *scratch, source, audio, converted, model, language, prompt,
                          meeting_id);
    if (auto stop = stopped_at("transcription")) return std::unexpected(std::move(*stop));
    if (!take_batch_outcomes(outcomes, batch, harvest, meeting_id)) return single_file();
  }

  if (harvest.collected.empty()) {
    log::warn(kStepsTarget, fmt::format("All {} chunks failed quality validation", total),
              {{"meeting_id", meeting_id}});
    return LocalTranscription{std::nullopt, fmt::format("All {} chunks failed quality validation", total)};
  }
  TranscriptionResult merged = merge_with_gaps(harvest, chunks);
  merged.audio_secs = chunks.back().start_secs + chunks.back().duration_secs;
  return LocalTranscription{std::move(merged), std::nullopt};
}

TranscriptionResult merge_transcribed_chunks(std::vector<TranscriptionResult> results,
                                             const std::vector<AudioChunk>& chunks) {
  std::vector<ChunkOutcome> outcomes;
  for (std::size_t i = 0; i < results.size() && i < chunks.size(); ++i) {
    outcomes.push_back(ChunkOutcome{chunks[i].index, std::move(results[i]), false});
  }
  const std::vector<AudioChunk> done(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(outcomes.size()));
  ChunkHarvest harvest;
  (void)take_batch_outcomes(outcomes, done, harvest, 0);
  return merge_with_gaps(harvest, done);
}

}  // namespace tw::pipeline
