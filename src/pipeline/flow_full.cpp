// The full processing flow: one recorded meeting from its audio file to a stored
// transcript, recap and title, reported to the caller as five numbered steps.
#include "pipeline/flows.hpp"

#include "common/live_results.hpp"
#include "common/log.hpp"
#include "pipeline/live_transcript.hpp"
#include "pipeline/steps.hpp"
#include "storage/meetings.hpp"
#include "storage/settings_repo.hpp"
#include "storage/transcripts.hpp"
#include "translation/translation.hpp"

#include <fmt/format.h>

namespace tw::pipeline {

namespace {

constexpr uint32_t kFullTotalSteps = 5;

const std::vector<SkippedStepNotice>& full_flow_skipped_steps() {
  static const std::vector<SkippedStepNotice> notices = {
      {"translating", 2, "Skipped — quality too low"},
      {"summarizing", 3, "Skipped — quality too low"},
      {"generating-title", 4, "Skipped — quality too low"},
      {"done", 5, "Transcription quality too low — skipping summary"},
  };
  return notices;
}

// The recogniser's state inside the transcription-engine lock; made on first use when the
// start-up did not provide one.
transcription::WhisperEngine& engine_in(std::shared_ptr<transcription::WhisperEngine>& slot,
                                        const core::AppState& state) {
  if (!slot) slot = std::make_shared<transcription::WhisperEngine>(state.models_dir, state.bin_dir);
  return *slot;
}

void translate_step(core::AppState& state, int64_t meeting_id, const TranscriptionResult& transcript,
                    const std::string& target, const Reporter& progress) {
  progress("translating", 2, kFullTotalSteps, "Translating transcript...");
  log::info(kFlowTarget, "Attempting translation", {{"meeting_id", meeting_id}, {"target_lang", target}});
  auto engine = state.translation_engine.lock();
  if (engine.was_poisoned()) {
    log::warn(kFlowTarget, "Translation engine unavailable: poisoned lock", {{"meeting_id", meeting_id}});
    return;
  }
  auto translated = translation::load_translation_engine({transcript.text, transcript.language, target});
  if (!translated) {
    log::warn(kFlowTarget, fmt::format("Translation failed (non-fatal): {}", translated.error().message()),
              {{"meeting_id", meeting_id}});
    return;
  }
  storage::NewTranscript row{translated->language, translated->text, {}, "translation", true};
  if (auto ok = storage::insert_transcript(*state.db, meeting_id, row); !ok) {
    log::warn(kFlowTarget, fmt::format("Failed to save translation: {}", ok.error().message()),
              {{"meeting_id", meeting_id}});
  }
}

// What the recap step made: the recap to store, and, when the rules stood in for the
// model the user chose, the meeting's notice of it.
struct ProducedRecap {
  std::optional<records::GeneratedRecap> recap;
  std::optional<std::string> rules_notice;
};

// The recap of the full flow: the rules for "rule-based" (on this device, nothing is sent),
// the local model or the cloud for the other modes, the rules whenever their route gives
// nothing (and the meeting's message says so).
ProducedRecap produce_recap(core::AppState& state, int64_t meeting_id, const records::AppSettings& settings,
                            const std::filesystem::path& audio_path, const TranscriptionResult& transcript, const std::optional<std::string>& account_token,
                            const Reporter& progress, const FlowOptions& options) {
  ProducedRecap produced;
  std::optional<records::GeneratedRecap>& recap = produced.recap;
  if (settings.summary_mode == records::SummaryMode::RuleBased) {
    // straight to the rules below
  } else if (settings.summary_mode == records::SummaryMode::LlmLocal) {
    progress("summarizing", 3, kFullTotalSteps, "Generating recap with local AI...");
    summary::LocalRecapOptions local_options = options.local_recap;
    // The parts recapped while the meeting was recorded, where this recap's runs are theirs.
    if (!local_options.kept_answer) local_options.kept_answer = kept_part_answers(audio_path);
    local_options.on_part = [&progress](std::size_t part, std::size_t parts) {
      progress("summarizing", 3, kFullTotalSteps,
               fmt::format("Generating recap with local AI (part {} of {})...", part, parts));
    };
    auto local = summary::generate_local_recap(transcript.text, transcript.segments, state.data_dir / "bin",
                                               state.data_dir / "models", settings.local_llm_model,
                                               settings.persona, local_options);
    if (local) {
      recap = std::move(*local);
    } else if (local.error().kind == records::SummaryError::Kind::Cancelled) {
      return {};  // the quit or a cancel ended the tool: no stand-in from the rules
    } else {
      produced.rules_notice = warn_rules_fallback("Local LLM", local.error(), meeting_id);
    }
  } else {
    auto own_key = custom_api_key(settings);
    if (settings.use_custom_provider && !own_key) {
      log::info(kFlowTarget, "No proxy token or custom key available, using rule-based recap",
                {{"meeting_id", meeting_id}});
      produced.rules_notice = rules_fallback_notice("cloud", "no API key is set for the custom provider");
    } else {
      summary::CloudRecapInputs inputs;
      if (!settings.use_custom_provider) inputs.app_token = flow_app_token(options);
      inputs.key = own_key;
      inputs.account_token = account_token;
      inputs.proxy_address = settings.http_proxy;
      if (settings.use_custom_provider) {
        inputs.endpoint = settings.openai_endpoint;
        inputs.chat_deployment = records::azure_deployments(settings).chat;
        inputs.model = settings.cloud_chat_model;
      }
      inputs.transcript_text = transcript.text;
      inputs.segments = transcript.segments;
      inputs.persona = settings.persona;
      // The worker owns its inputs: they are moved in and released when it ends.
      auto answer = run_on_worker(
          [inputs = std::move(inputs), &options]() mutable { return summary::generate_cloud_recap(std::move(inputs), options.recap); });
      if (!answer) {
        log::warn(kFlowTarget, "LLM recap thread panicked, falling back to rule-based", {{"meeting_id", meeting_id}});
        produced.rules_notice = rules_fallback_notice("cloud", "its worker thread could not run");
      } else if (!*answer && answer->error().kind == records::SummaryError::Kind::Cancelled) {
        return {};
      } else if (!*answer) {
        produced.rules_notice = warn_rules_fallback("LLM", answer->error(), meeting_id);
      } else {
        recap = std::move(**answer);
        recap->source = "llm-cloud";
      }
    }
  }
  if (recap) return produced;

  auto rules = rule_based_recap(transcript.text, meeting_id, "Rule-based recap failed (non-fatal)");
  if (!rules) return {};
  recap = std::move(*rules);
  return produced;
}

FlowResult run_full_flow(core::AppState& state, int64_t meeting_id, const ProgressCallback& callback,
                         const FlowOptions& options) {
  storage::Database& db = *state.db;
  const Reporter progress(&callback, meeting_id);

  auto meeting = storage::get_meeting_detail(db, meeting_id);
  if (!meeting) return std::unexpected(PipelineError::step_failed("load_meeting", meeting.error().message()));
  if (meeting->audio_path.empty()) {
    return std::unexpected(PipelineError::invalid_state("Meeting has no audio file — cannot process"));
  }
  const std::string audio_path = meeting->audio_path;
  // What was made during the recording is used by this run or not at all: it goes with it.
  const live_results::ForgetAtEnd forget_kept{audio_path};
  auto loaded = storage::load_settings(db);
  if (!loaded) return std::unexpected(PipelineError::step_failed("load_settings", loaded.error().message()));
  records::AppSettings settings = std::move(*loaded);
  std::optional<std::string> language = full_requested_language(settings);
  if (options.language_override) {
    language = options.language_override;
    // The English-only models cannot hear another language.
    if (*language != "en") settings.language_mode = records::LanguageMode::Multilingual;
  }

  // The earlier transcripts and recaps stay readable until the new transcript replaces
  // them in one transaction (save_transcription_step).
  (void)storage::begin_processing_run(db, meeting_id, storage::RunKind::Processing, meeting->status,
                                      meeting->error_msg);
  const Clock::time_point started = Clock::now();

  std::optional<std::string> account_token;
  if (auto token = run_on_worker([&] { return load_cloud_token_or_none(db); })) account_token = std::move(*token);

  progress("transcribing", 1, kFullTotalSteps, "Transcribing audio...");

  std::optional<TranscriptionResult> transcript =
      whisperx_step(audio_path, state.data_dir, settings, language, meeting_id, options.sidecar);
  if (auto stop = stopped_at("transcription")) return std::unexpected(std::move(*stop));
  const bool from_sidecar = transcript.has_value();
  std::optional<std::string> transcription_failure;
  if (!transcript) {
    progress("transcribing", 1, kFullTotalSteps, "Transcribing audio with Whisper...");
    log::info(kFlowTarget, "Starting local transcription", {{"meeting_id", meeting_id}});
    auto engine = state.transcription_engine.lock();
    if (engine.was_poisoned()) return std::unexpected(core::engine_poisoned_error(std::move(engine)));
    auto local = local_whisper_step(engine_in(*engine, state), db, audio_path, settings, language, meeting_id,
                                    false, progress, kFullTotalSteps);
    { auto released = std::move(engine); }
    if (!local) return std::unexpected(std::move(local.error()));
    if (auto stop = stopped_at("transcription")) return std::unexpected(std::move(*stop));
    if (!local->result) {
      log::info(kFlowTarget, "Skipping summary — no transcript available", {{"meeting_id", meeting_id}});
      return finalize_step(db, meeting_id, false, settings.auto_delete_audio, false, audio_path, started, progress,
                           kFullTotalSteps, local->failure);
    }
    transcript = std::move(local->result);
  }
  TranscriptionResult& working = *transcript;

  const std::string source = from_sidecar ? "whisperx:" + settings.whisperx_model
                             : settings.language_mode == records::LanguageMode::EnglishOnly ? "smallen"
                                                                                              : "small";

  (void)assign_speakers_step(working.segments, working.timed_segments, audio_path, state.data_dir, settings,
                             meeting_id, from_sidecar);
  voiceprint_match_step(working.segments, audio_path, state.data_dir, db, meeting_id);
  // The diarisation tool the quit or a cancel ended leaves no speakers: nothing of such a run is stored.
  if (auto stop = stopped_at("speakers")) return std::unexpected(std::move(*stop));

  merge_speaker_turns_step(working, meeting_id);

  const std::vector<std::string> vocabulary = persona_vocabulary(settings.persona);
  if (auto saved = save_transcription_step(db, meeting_id, working, vocabulary, source, progress, kFullTotalSteps,
                                           full_flow_skipped_steps());
      !saved) {
    return std::unexpected(std::move(saved.error()));
  }

  if (settings.enable_transcript_polish) {
    progress("transcribing", 1, kFullTotalSteps, "Polishing transcript with Cloud AI...");
    const std::string app_token = flow_app_token(options);
    auto polished = run_on_worker([&] {
      return polish_transcript_step(db, meeting_id, working.text, working.segments, working.language, source,
                                    settings, account_token, app_token);
    });
    if (polished && *polished) {
      working.text = std::move((*polished)->text);
      working.segments = std::move((*polished)->segments);
    }
  }

  if (settings.target_language && *settings.target_language != working.language) {
    translate_step(state, meeting_id, working, *settings.target_language, progress);
  }

  progress("summarizing", 3, kFullTotalSteps, "Generating meeting recap...");
  log::info(kFlowTarget, "Generating recap",
            {{"meeting_id", meeting_id}, {"summary_mode", records::debug_name(settings.summary_mode)}});
  auto [recap, rules_notice] = produce_recap(state, meeting_id, settings, audio_path, working, account_token, progress, options);
  // A recap made after the quit or a cancel ended the language-model tool would be the rules' stand-in
  // for the model the user chose: none is stored.
  if (auto stop = stopped_at("summary")) return std::unexpected(std::move(*stop));

  bool recap_saved = false;
  std::optional<std::string> recap_notice;
  if (recap) {
    const std::optional<std::string> not_stored = save_recap_or_notice(db, meeting_id, *recap, working.language);
    recap_saved = !not_stored;
    recap_notice = recap_saved ? rules_notice : not_stored;
    progress("generating-title", 4, kFullTotalSteps, "Generating meeting title...");
    auto_title_step(db, meeting_id, &*recap, working.text);
  } else if (!working.text.empty()) {
    progress("generating-title", 4, kFullTotalSteps, "Generating meeting title...");
    auto_title_step(db, meeting_id, nullptr, working.text);
  }
  return finalize_step(db, meeting_id, recap_saved, settings.auto_delete_audio, true, audio_path, started, progress,
                       kFullTotalSteps, std::nullopt, recap_notice);
}

}  // namespace

FlowResult process_meeting_flow(core::AppState& state, int64_t meeting_id, const ProgressCallback& progress,
                                const FlowOptions& options) {
  return run_claimed(state, meeting_id, [&] {
    const std::optional<int64_t> earlier = stored_transcript_id(*state.db, meeting_id);
    return kept_after_failure(*state.db, meeting_id, earlier, run_full_flow(state, meeting_id, progress, options));
  });
}

}  // namespace tw::pipeline
