// The cloud transcription flow and its cloud steps: the chunked cloud speech-to-text
// (through the maker's proxy or directly with the own key, chunks sent one after another)
// and the diarised transcription of the public service in place of the local speakers.
#include "pipeline/flows.hpp"

#include "common/fs.hpp"
#include "common/live_results.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "pipeline/meeting_text.hpp"
#include "pipeline/steps.hpp"
#include "quality/quality.hpp"
#include "storage/meetings.hpp"
#include "storage/settings_repo.hpp"
#include "summary/extractor.hpp"
#include "sync/session.hpp"

#include <fmt/format.h>

#include <set>

namespace tw::pipeline {

namespace {

constexpr uint32_t kTotalSteps = 5;
constexpr std::string_view kSignInMessage = "Sign in to use Tallywick cloud AI features.";

// The texts of the two cloud speech-to-text routes.
struct CloudRouteTexts {
  std::string_view chunked;
  std::string_view plan_failed;
  std::string_view chunk_progress;
  std::string_view weak_chunk;
  std::string_view chunk_error;
  std::string_view whole_error;
  std::string_view all_failed;
};

constexpr CloudRouteTexts kProxyRoute{
    "Processing long audio in chunks via proxy",
    "Chunking failed, trying non-chunked via proxy",
    "Transcribing chunk {} of {} via proxy...",
    "Proxy chunk {} below quality threshold — kept with low-confidence marker",
    "Proxy Whisper API failed on chunk {}: {}",
    "Proxy Whisper API failed: {}",
    "All proxy chunks failed quality validation",
};
constexpr CloudRouteTexts kDirectRoute{
    "Processing long audio in chunks",
    "Chunking failed, trying non-chunked",
    "Transcribing chunk {} of {} via cloud API...",
    "Cloud chunk {} below quality threshold — kept with low-confidence marker",
    "Cloud Whisper API failed on chunk {}: {}",
    "Cloud Whisper API failed: {}",
    "All cloud chunks failed quality validation",
};

std::optional<std::string> requested_language(const records::AppSettings& settings) {
  if (settings.language_mode == records::LanguageMode::EnglishOnly) return std::string("en");
  return std::nullopt;
}

const std::vector<SkippedStepNotice>& cloud_flow_skipped_steps() {
  static const std::vector<SkippedStepNotice> notices = {
      {"summarizing", 3, "Skipped -- quality too low"},
      {"generating-title", 4, "Skipped -- quality too low"},
      {"done", 5, "Transcription quality too low -- skipping summary"},
  };
  return notices;
}

// Puts a sentence about the stored transcript after what its save left in the meeting's
// message; the status the save wrote ("transcribed") stays.
void add_transcript_notice(storage::Database& db, int64_t meeting_id, const std::string& notice) {
  auto meeting = storage::get_meeting_detail(db, meeting_id);
  if (!meeting) return;
  const std::string message =
      meeting->error_msg && !meeting->error_msg->empty() ? fmt::format("{} {}", *meeting->error_msg, notice) : notice;
  (void)storage::store_status_retrying(db, meeting_id, meeting->status, message);
}

}  // namespace

std::optional<std::string> cloud_diarization_step(TranscriptionResult& transcript, std::string& source,
                                                  SpeakerAssignmentOutcome outcome,
                                                  const records::AppSettings& settings,
                                                  const std::optional<std::string>& own_key,
                                                  const std::filesystem::path& audio_path, int64_t meeting_id,
                                                  const Reporter& progress, const FlowOptions& options) {
  if (outcome == SpeakerAssignmentOutcome::DualSource || outcome == SpeakerAssignmentOutcome::LocalDiarization)
    return std::nullopt;
  if (!settings.enable_diarization || settings.openai_endpoint || !own_key) return std::nullopt;
  progress("transcribing", 2, kTotalSteps, "Running speaker diarization via OpenAI...");
  log::info(kFlowTarget, "Running diarized transcription via gpt-4o-transcribe", {{"meeting_id", meeting_id}});
  // The transcript keeps its speakers; the meeting's message tells why the service's were
  // not used.
  auto not_run = [&](const std::string& why) -> std::optional<std::string> {
    log::warn(kFlowTarget, "Diarization failed, using non-diarized result", {{"meeting_id", meeting_id}, {"error", why}});
    std::string_view reason = text::trim(why);
    while (reason.ends_with('.')) reason.remove_suffix(1);
    return fmt::format("Speaker diarization by OpenAI could not run ({}); the transcript keeps its earlier speaker "
                       "labels.",
                       reason);
  };
  // The engines' form (16 kHz mono WAV) is what the service is sent, as for the transcript;
  // a recording over the service's limits goes as FLAC, in overlapping parts when needed.
  std::optional<ScratchFolder> converted;
  const auto file = engine_form_audio(resolve_audio_with_fallback(audio_path), converted, meeting_id);
  if (!file) return not_run(file.error());
  auto scratch = ScratchFolder::create();
  if (!scratch) return not_run(fmt::format("Failed to create temp dir: {}", scratch.error()));
  auto uploads = plan_diarized_uploads(*file, scratch->path(), transcription::kServiceUploadLimit,
                                       transcription::kDiarizeMaxUploadSecs);
  if (!uploads) return not_run(uploads.error());
  if (uploads->size() > 1) {
    log::info(kFlowTarget, "Sending diarized transcription in overlapping parts",
              {{"meeting_id", meeting_id}, {"parts", uploads->size()}});
  }
  transcription::CloudSttOptions diarized_options = options.stt;
  diarized_options.timeout = options.diarized_timeout;
  std::vector<DiarizedPart> answers;
  for (std::size_t k = 0; k < uploads->size(); ++k) {
    // A quit between parts sends nothing more; the flow stops after this step.
    if (stopped_at("speakers")) return std::nullopt;
    const auto& up = (*uploads)[k];
    auto diarized = transcription::transcribe_openai_diarized(up.file, *own_key, diarized_options);
    if (!diarized) {
      const std::string why = diarized.error().message();
      return not_run(uploads->size() > 1 ? fmt::format("part {} of {}: {}", k + 1, uploads->size(), why) : why);
    }
    answers.push_back({up.start_secs, up.end_secs, std::move(*diarized)});
  }
  TranscriptionResult joined = join_diarized_parts(std::move(answers));
  const auto report = quality::assess_transcript_quality(joined.text, joined.segments, joined.language);
  if (!report.passed) {
    log::warn(kFlowTarget, "Diarized output failed quality — keeping pre-diarization result",
              {{"meeting_id", meeting_id}, {"score", report.score}});
    return fmt::format("Speaker diarization by OpenAI was not used: its transcript scored {:.2f} on the quality "
                       "check; the transcript keeps its earlier speaker labels.",
                       report.score);
  }
  std::set<std::string> speakers;
  for (const auto& s : joined.segments) speakers.insert(s.speaker_label);
  log::info(kFlowTarget, "Diarization complete",
            {{"meeting_id", meeting_id}, {"speakers", speakers.size()}, {"quality_score", report.score}});
  transcript.text = std::move(joined.text);
  transcript.language = std::move(joined.language);
  transcript.segments = std::move(joined.segments);
  transcript.timed_segments.clear();
  source = "whisper-cloud:diarized";
  return std::nullopt;
}

std::expected<TranscriptionResult, PipelineError> cloud_whisper_step(
    const std::filesystem::path& audio_path, const std::optional<std::string>& proxy_token,
    const std::optional<std::string>& account_token, const std::optional<std::string>& own_key,
    const records::AppSettings& settings, int64_t meeting_id, const Reporter& progress,
    const transcription::CloudSttOptions& options) {
  log::info(kFlowTarget, "Falling back to cloud Whisper API for transcription", {{"meeting_id", meeting_id}});
  if (!proxy_token && !own_key) {
    return std::unexpected(PipelineError::step_failed("transcription", "No cloud credentials for transcription"));
  }
  const bool proxy = proxy_token.has_value();
  if (proxy && !account_token) {
    return std::unexpected(PipelineError::step_failed("validate_sign_in", std::string(kSignInMessage)));
  }
  // What the local route reads goes up: the engines' form (16 kHz mono WAV), whose chunk
  // plan keeps every upload far under the service's 25 MB, whatever the import was.
  std::optional<ScratchFolder> converted;
  const auto source = resolve_audio_with_fallback(audio_path);
  auto engine_form = engine_form_audio(source, converted, meeting_id);
  if (!engine_form) return std::unexpected(PipelineError::step_failed("transcription", engine_form.error()));
  std::filesystem::path file = std::move(*engine_form);
  const CloudRouteTexts& texts = proxy ? kProxyRoute : kDirectRoute;
  auto transcribe = [&](const std::filesystem::path& path) {
    if (proxy) return transcription::transcribe_via_proxy(account_token, path, *proxy_token, options);
    return transcription::transcribe_openai_direct(settings.openai_endpoint, records::azure_deployments(settings).whisper,
                                                   settings.cloud_transcription_model, path, *own_key, options);
  };
  auto whole_file = [&]() -> std::expected<TranscriptionResult, PipelineError> {
    auto result = transcribe(file);
    if (!result) {
      return std::unexpected(PipelineError::step_failed(
          "transcription", fmt::format(fmt::runtime(texts.whole_error), result.error().message())));
    }
    return std::move(*result);
  };

  auto plan = transcription::plan_audio_chunks(file);
  if (!plan) {
    log::warn(kFlowTarget, texts.plan_failed, {{"meeting_id", meeting_id}, {"error", plan.error().message()}});
    return whole_file();
  }
  if (!*plan) return whole_file();
  const auto& chunks = **plan;
  log::info(kFlowTarget, texts.chunked, {{"meeting_id", meeting_id}, {"total_chunks", chunks.size()}});

  auto scratch = ScratchFolder::create();
  if (!scratch) {
    return std::unexpected(
        PipelineError::step_failed("transcription", fmt::format("Failed to create temp dir: {}", scratch.error())));
  }
  // A text without times cannot have the overlap's second copy dropped: for such a model
  // the chunks meet end to start instead of overlapping.
  const bool text_only = !proxy && transcription::cloud_model_answers_text_only(settings.cloud_transcription_model);
  std::vector<std::pair<double, TranscriptionResult>> collected;
  std::map<int64_t, double> marked;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    transcription::AudioChunk chunk = chunks[k];
    if (text_only && k + 1 < chunks.size()) {
      chunk.end_sample = chunks[k + 1].start_sample;
      chunk.duration_secs = chunks[k + 1].start_secs - chunk.start_secs;
    }
    report_chunk_progress(progress, 1, kTotalSteps, chunk.index, chunks.size(),
                          fmt::format(fmt::runtime(texts.chunk_progress), chunk.index + 1, chunks.size()));
    // A clean-up of the temporary folder may remove the chunks' folder (and the engines'
    // copy of the recording) under a long run: both are made again, and a chunk whose
    // file vanished under its upload is sent once more.
    auto write_chunk = [&]() {
      if (auto ok = scratch->ensure(); !ok) {
        log::warn(kFlowTarget, "Could not make the chunks' scratch folder again",
                  {{"meeting_id", meeting_id}, {"error", ok.error()}});
      }
      if (converted && !path_exists(file)) {
        if (auto again = engine_form_audio(source, converted, meeting_id)) file = std::move(*again);
      }
      return transcription::write_chunk_wav(file, chunk, scratch->path());
    };
    auto wav = write_chunk();
    auto result = wav ? transcribe(*wav) : std::unexpected(wav.error());
    if (wav && !result && !path_exists(*wav)) {
      log::warn(kFlowTarget, "Chunk file vanished during its upload; sending it again",
                {{"meeting_id", meeting_id}, {"chunk", chunk.index}});
      wav = write_chunk();
      if (wav) result = transcribe(*wav);
    }
    if (!wav) {
      return std::unexpected(PipelineError::step_failed(
          "transcription", fmt::format("Failed to write chunk {}: {}", chunk.index, wav.error().message())));
    }
    if (!result) {
      // A failing chunk ends the step; the whole file is not tried again.
      return std::unexpected(PipelineError::step_failed(
          "transcription", fmt::format(fmt::runtime(texts.chunk_error), chunk.index, result.error().message())));
    }
    const auto report = quality::assess_transcript_quality(result->text, result->segments, result->language);
    if (chunk.index == 0) {
      if (report.score < kChunkQualityThreshold) {
        log::info(kFlowTarget, "Chunk 0 below threshold but kept (meeting opening)",
                  {{"meeting_id", meeting_id}, {"chunk", chunk.index}, {"score", report.score}});
      }
    } else if (!(report.score >= kChunkQualityThreshold)) {
      log::warn(kFlowTarget, fmt::format(fmt::runtime(texts.weak_chunk), chunk.index + 1),
                {{"meeting_id", meeting_id},
                 {"chunk", chunk.index},
                 {"score", report.score},
                 {"issues", text::join(report.issues, "; ")}});
      const int64_t tag = -static_cast<int64_t>(chunk.index) - 1;
      mark_low_confidence(*result, report.score, tag);
      marked[tag] = report.score;
    }
    collected.emplace_back(chunk.start_secs, std::move(*result));
  }
  if (collected.empty()) {
    return std::unexpected(PipelineError::step_failed("transcription", std::string(texts.all_failed)));
  }
  return merge_marked_chunks(std::move(collected), marked);
}

namespace {

// The credentials of one cloud run: the own key, the application token of the maker's
// proxy (unless the own provider is on) and the linked account's token.
struct CloudCredentials {
  std::optional<std::string> own_key;
  std::optional<std::string> proxy_token;
  std::optional<std::string> account_token;
};

// The transcript of the cloud flow and where it came from.
struct CloudFlowTranscript {
  TranscriptionResult result;
  std::string source;
  bool from_sidecar = false;
};

// The sidecar first; then the local recogniser; then, with no local model, the cloud.
std::expected<CloudFlowTranscript, PipelineError> cloud_flow_transcript(
    core::AppState& state, const std::string& audio_path, const records::AppSettings& settings,
    const std::optional<std::string>& language, int64_t meeting_id, const CloudCredentials& creds,
    const Reporter& progress, const FlowOptions& options) {
  progress("transcribing", 1, kTotalSteps, "Transcribing with WhisperX (transcription + diarization)...");
  std::optional<TranscriptionResult> transcript =
      whisperx_step(audio_path, state.data_dir, settings, language, meeting_id, options.sidecar);
  if (auto stop = stopped_at("transcription")) return std::unexpected(std::move(*stop));
  progress("transcribing", 1, kTotalSteps, "Transcribing audio with local Whisper...");
  if (transcript) return CloudFlowTranscript{std::move(*transcript), "whisperx:" + settings.whisperx_model, true};

  auto engine = state.transcription_engine.lock();
  if (engine.was_poisoned()) return std::unexpected(core::engine_poisoned_error(std::move(engine)));
  if (!*engine) *engine = std::make_shared<transcription::WhisperEngine>(state.models_dir, state.bin_dir);
  auto local =
      local_whisper_step(**engine, *state.db, audio_path, settings, language, meeting_id, true, progress, kTotalSteps);
  { auto released = std::move(engine); }
  if (!local) return std::unexpected(std::move(local.error()));
  if (auto stop = stopped_at("transcription")) return std::unexpected(std::move(*stop));
  if (local->result) {
    return CloudFlowTranscript{std::move(*local->result),
                               settings.language_mode == records::LanguageMode::EnglishOnly ? "whisper-local:smallen"
                                                                                             : "whisper-local:small"};
  }
  progress("transcribing", 1, kTotalSteps, "No local model — transcribing via cloud API...");
  auto cloud = cloud_whisper_step(audio_path, creds.proxy_token, creds.account_token, creds.own_key, settings,
                                  meeting_id, progress, options.stt);
  if (!cloud) return std::unexpected(std::move(cloud.error()));
  return CloudFlowTranscript{std::move(*cloud), "whisper-cloud"};
}

// The recap of the chosen mode's route: the local model or the cloud model; none when the
// route gave nothing (the rule-based mode sends no transcript anywhere, so it has none). A
// route that failed leaves its notice for the rules' recap in `rules_notice`.
std::expected<std::optional<records::GeneratedRecap>, PipelineError> cloud_flow_recap(
    core::AppState& state, int64_t meeting_id, const records::AppSettings& settings,
    const TranscriptionResult& working, const CloudCredentials& creds, const Reporter& progress,
    const FlowOptions& options, std::optional<std::string>& rules_notice) {
  if (settings.summary_mode == records::SummaryMode::RuleBased) return std::nullopt;
  if (settings.summary_mode == records::SummaryMode::LlmLocal) {
    progress("summarizing", 3, kTotalSteps, "Generating recap with local AI...");
    summary::LocalRecapOptions local_options = options.local_recap;
    local_options.on_part = [&progress](std::size_t part, std::size_t parts) {
      progress("summarizing", 3, kTotalSteps, fmt::format("Generating recap with local AI (part {} of {})...", part, parts));
    };
    auto local = summary::generate_local_recap(working.text, working.segments, state.data_dir / "bin",
                                               state.data_dir / "models", settings.local_llm_model, settings.persona,
                                               local_options);
    if (local) return std::move(*local);
    if (local.error().kind != records::SummaryError::Kind::Cancelled)
      rules_notice = warn_rules_fallback("Local LLM", local.error(), meeting_id);
    return std::nullopt;
  }
  if (creds.proxy_token && !creds.own_key && !creds.account_token) {
    return std::unexpected(PipelineError::step_failed("validate_sign_in", std::string(kSignInMessage)));
  }
  progress("summarizing", 3, kTotalSteps, "Generating AI-powered recap with GPT...");
  if (!creds.proxy_token && !creds.own_key) {
    log::warn(kFlowTarget, "No credentials for LLM recap", {{"meeting_id", meeting_id}});
    rules_notice = rules_fallback_notice("cloud", "no credentials are set for it");
    return std::nullopt;
  }
  auto cloud = cloud_model_recap(settings, creds.proxy_token, creds.own_key, creds.account_token, working.text,
                                 working.segments, options);
  if (!cloud) {
    if (cloud.error().kind != records::SummaryError::Kind::Cancelled)
      rules_notice = warn_rules_fallback(cloud_route_name(creds.proxy_token), cloud.error(), meeting_id);
    return std::nullopt;
  }
  cloud->source = "llm-cloud";
  return std::move(*cloud);
}

FlowResult run_cloud_flow(core::AppState& state, int64_t meeting_id, const ProgressCallback& callback,
                          const FlowOptions& options) {
  storage::Database& db = *state.db;
  const Reporter progress(&callback, meeting_id);

  auto meeting = storage::get_meeting_detail(db, meeting_id);
  if (!meeting) return std::unexpected(PipelineError::step_failed("load_meeting", meeting.error().message()));
  if (meeting->audio_path.empty()) return std::unexpected(PipelineError::invalid_state("Meeting has no audio file"));
  const std::string audio_path = meeting->audio_path;
  // What was made during the recording is used by this run or not at all: it goes with it.
  const live_results::ForgetAtEnd forget_kept{audio_path};
  auto loaded = storage::load_settings(db);
  if (!loaded) return std::unexpected(PipelineError::step_failed("load_settings", loaded.error().message()));
  const records::AppSettings settings = std::move(*loaded);

  CloudCredentials creds;
  creds.own_key = custom_api_key(settings);
  if (!settings.use_custom_provider) creds.proxy_token = flow_app_token(options);
  if (settings.use_custom_provider && !creds.own_key) {
    return std::unexpected(PipelineError::step_failed(
        "validate_credentials",
        "No cloud credentials available. Either the built-in proxy token is missing or no custom API key is set. Go "
        "to Settings → AI Summary to add your key."));
  }
  const Clock::time_point started = Clock::now();
  auto auth = sync::sync_auth_context(db);
  if (!auth) return std::unexpected(PipelineError::step_failed("load_auth", auth.error().message()));
  creds.account_token = std::move(*auth);

  // The earlier transcripts and recaps stay until the new transcript replaces them.
  (void)storage::begin_processing_run(db, meeting_id, storage::RunKind::Processing, meeting->status,
                                      meeting->error_msg);
  const std::optional<std::string> language = requested_language(settings);

  auto transcript = cloud_flow_transcript(state, audio_path, settings, language, meeting_id, creds, progress, options);
  if (!transcript) return std::unexpected(std::move(transcript.error()));
  TranscriptionResult& working = transcript->result;
  std::string& source = transcript->source;

  std::optional<std::string> diarization_notice;
  if (!transcript->from_sidecar) {
    const auto outcome = assign_speakers_step(working.segments, working.timed_segments, audio_path, state.data_dir,
                                              settings, meeting_id, false);
    if (outcome == SpeakerAssignmentOutcome::LocalDiarization) source += ":local-diarized";
    voiceprint_match_step(working.segments, audio_path, state.data_dir, db, meeting_id);
    diarization_notice = cloud_diarization_step(working, source, outcome, settings, creds.own_key, audio_path,
                                                meeting_id, progress, options);
  }
  if (auto stop = stopped_at("speakers")) return std::unexpected(std::move(*stop));

  merge_speaker_turns_step(working, meeting_id);

  const std::vector<std::string> vocabulary = persona_vocabulary(settings.persona);
  if (auto saved = save_transcription_step(db, meeting_id, working, vocabulary, source, progress, kTotalSteps,
                                           cloud_flow_skipped_steps());
      !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  if (diarization_notice) add_transcript_notice(db, meeting_id, *diarization_notice);

  if (settings.enable_transcript_polish) {
    progress("summarizing", 3, kTotalSteps, "Polishing transcript with Cloud AI...");
    (void)polish_transcript_step(db, meeting_id, working.text, working.segments, working.language, source, settings,
                                 creds.account_token, flow_app_token(options));
  }

  std::optional<std::string> rules_notice;
  auto recap = cloud_flow_recap(state, meeting_id, settings, working, creds, progress, options, rules_notice);
  if (!recap) return std::unexpected(std::move(recap.error()));
  if (auto stop = stopped_at("summary")) return std::unexpected(std::move(*stop));
  if (!*recap) {
    if (auto rules = rule_based_recap(working.text, meeting_id, "Recap failed")) *recap = std::move(*rules);
  }

  bool recap_saved = false;
  std::optional<std::string> recap_notice;
  if (*recap) {
    const std::optional<std::string> not_stored = save_recap_or_notice(db, meeting_id, **recap, working.language);
    recap_saved = !not_stored;
    recap_notice = recap_saved ? rules_notice : not_stored;
  }
  progress("generating-title", 4, kTotalSteps, "Generating meeting title...");
  auto_title_step(db, meeting_id, *recap ? &**recap : nullptr, working.text);
  return finalize_step(db, meeting_id, recap_saved, settings.auto_delete_audio, true, audio_path, started, progress,
                       kTotalSteps, std::nullopt, recap_notice);
}

}  // namespace

FlowResult transcribe_with_ai_flow(core::AppState& state, int64_t meeting_id, const ProgressCallback& progress,
                                   const FlowOptions& options) {
  return run_claimed(state, meeting_id, [&] { return run_cloud_flow(state, meeting_id, progress, options); });
}

}  // namespace tw::pipeline
