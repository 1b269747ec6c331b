// The transcript made during a recording: the keys of recogniser runs, the kept results'
// reading, the chunks' background transcription and its thread.
#include "pipeline/live_transcript.hpp"

#include "audio/session.hpp"
#include "common/fs.hpp"
#include "common/live_results.hpp"
#include "common/log.hpp"
#include "common/processors.hpp"
#include "common/quit.hpp"
#include "common/run_stop.hpp"
#include "common/sha256.hpp"
#include "core/app_state.hpp"
#include "core/application.hpp"
#include "persona/persona.hpp"
#include "pipeline/steps.hpp"
#include "platform/process/process.hpp"
#include "quality/quality.hpp"
#include "records/json.hpp"
#include "recorder/recorder.hpp"
#include "storage/settings_repo.hpp"
#include "transcription/whisper_cli.hpp"
#include "wav/wav.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <mutex>
#include <future>
#include <thread>

namespace tw::pipeline {
namespace {

namespace fs = std::filesystem;
using transcription::AudioChunk;
constexpr const char* kLiveTarget = "tallywick_lib::pipeline::live_transcript";
// A chunk that failed this many times in a row is left to the processing after the stop,
// and with it every chunk after it (their prompts carry its text).
constexpr unsigned kFailuresBeforeGivingUp = 2;
constexpr std::chrono::milliseconds kPollInterval{1000};

// Chunk `index` of every plan of a recording that has passed its end.
AudioChunk plan_chunk(uint64_t index) {
  const uint64_t start = index * transcription::kChunkStepSamples;
  const uint64_t end = start + transcription::kChunkSamples;
  return AudioChunk{start, end, static_cast<double>(start) / wav::kSampleRate,
                    static_cast<double>(end - start) / wav::kSampleRate, index, 0};
}

// The samples the recording holds on disk so far (its header's sizes are written only at
// the stop).
uint64_t recorded_samples(const fs::path& recording) {
  auto layout = wav::read_layout(recording);
  if (!layout || layout->sample_rate != wav::kSampleRate || layout->channels != wav::kChannels ||
      layout->bits_per_sample != wav::kBitsPerSample || layout->format != wav::kFormatPcm)
    return 0;
  return layout->data_bytes / wav::kBytesPerSample;
}

}  // namespace

std::optional<std::string> chunk_run_key(const transcription::WhisperEngine& engine, const fs::path& chunk_file,
                                         const AudioChunk& chunk, records::WhisperModel model,
                                         const std::optional<std::string>& language,
                                         const std::optional<std::string>& prompt) {
  common::Sha256 samples;
  if (!common::sha256_update_from_file(samples, chunk_file)) return std::nullopt;
  const auto prompt_given = transcription::whisper_prompt(prompt);
  return fmt::format("{}\n{}\n{}-{}\n{}\n{}\n{}\n{}{}", kChunkResultKind, samples.hex_digest(), chunk.start_sample, chunk.end_sample,
                     file_identity(transcription::resolve_model_path(engine, model)),
                     file_identity(engine.bin_dir / transcription::kWhisperCliName),
                     transcription::whisper_language(language, model), prompt_given ? "prompt:" : "none",
                     prompt_given.value_or(""));
}

std::optional<TranscriptionResult> kept_chunk_transcript(transcription::WhisperEngine& engine, const fs::path& recording,
                                                         const fs::path& chunk_file, const AudioChunk& chunk,
                                                         records::WhisperModel model,
                                                         const std::optional<std::string>& language,
                                                         const std::optional<std::string>& prompt) {
  if (!live_results::any(recording)) return std::nullopt;
  auto key = chunk_run_key(engine, chunk_file, chunk, model, language, prompt);
  if (!key) return std::nullopt;
  const fs::path copy = chunk_file.string() + ".kept.json";
  if (!live_results::take(recording, *key, copy)) return std::nullopt;
  auto result = transcription::parse_whisper_cli_json(copy, transcription::whisper_language(language, model));
  std::error_code ec;
  fs::remove(copy, ec);
  if (!result) {
    log::warn(kLiveTarget, "A chunk transcript kept from the recording could not be read; it is made again",
              {{"chunk", chunk.index}, {"error", result.error().message()}});
    return std::nullopt;
  }
  engine.set_loaded_model(model);
  log::info(kLiveTarget, "Took the chunk's transcript made during the recording", {{"chunk", chunk.index}});
  return std::move(*result);
}

unsigned background_recogniser_threads() {
  const unsigned usable = processors::usable();
  unsigned threads = std::max(1u, usable / 2);
  double load = 0.0;
  if (::getloadavg(&load, 1) == 1) {
    const double idle = static_cast<double>(usable) - load;
    threads = std::min(threads, static_cast<unsigned>(std::max(1.0, std::floor(idle))));
  }
  return std::max(1u, threads);
}

LiveTranscript::LiveTranscript(fs::path recording) : recording_(std::move(recording)) {}

double LiveTranscript::transcribed_to_secs() const {
  if (kept_to_ == 0) return 0.0;
  const AudioChunk last = plan_chunk(kept_to_ - 1);
  return last.start_secs + last.duration_secs;
}

LiveTranscript::Step LiveTranscript::advance(const transcription::WhisperEngine& engine_in,
                                             const records::AppSettings& settings, unsigned threads) {
  // The speech sidecar, when it is on, makes the transcript after the stop instead.
  if (settings.enable_whisperx || given_up_) return Step::Waiting;
  transcription::WhisperEngine engine = engine_in;
  const std::optional<std::string> language = full_requested_language(settings);
  const auto model = transcription::choose_available_whisper_model(engine, preferred_local_model(settings, language));
  if (!model || !path_exists(engine.bin_dir / transcription::kWhisperCliName)) return Step::Waiting;
  const std::optional<std::string> base_prompt = build_transcription_prompt(settings);
  const std::size_t workers = std::clamp<std::size_t>(settings.parallel_chunks, 1, 4);

  // The chunks made so far hold only for the settings they were made with.
  const std::string settings_key = fmt::format("{}|{}|{}|{}", records::debug_name(*model), language.value_or(""),
                                               base_prompt.value_or(""), workers);
  if (settings_key != settings_key_) {
    if (!done_.empty()) {
      log::info(kLiveTarget, "The transcription settings changed during the recording; its chunks begin again",
                {{"recording", recording_.string()}});
    }
    settings_key_ = settings_key;
    done_.clear();
    ++version_;
    kept_to_ = 0;
    failures_ = 0;
  }

  const uint64_t index = done_.size();
  const AudioChunk chunk = plan_chunk(index);
  // A recording shorter than the chunked length is transcribed in one piece after the stop.
  if (recorded_samples(recording_) < std::max(chunk.end_sample, transcription::kChunkMinSamples)) return Step::Waiting;

  // The prompt the run after the stop gives this chunk: the base prompt and the carry-over
  // of the last sound chunk before its batch.
  std::string context;
  const uint64_t batch_start = index / workers * workers;
  for (uint64_t i = 0; i < batch_start; ++i) {
    const auto& r = done_[i];
    const auto report = quality::assess_transcript_quality(r.text, r.segments, r.language);
    if (!weak_chunk(i, report.score)) context = carry_over_context(r.text);
  }
  const std::optional<std::string> prompt = batch_prompt(base_prompt, context);

  auto failed = [&](const std::string& cause) {
    ++failures_;
    log::warn(kLiveTarget, "A chunk could not be transcribed during the recording; it is transcribed after the stop",
              {{"recording", recording_.string()}, {"chunk", index}, {"error", cause}});
    if (failures_ >= kFailuresBeforeGivingUp) {
      given_up_ = true;
      log::warn(kLiveTarget, "The rest of the recording is transcribed after the stop",
                {{"recording", recording_.string()}, {"from_chunk", index}});
    }
    return Step::Failed;
  };

  auto folder = ScratchFolder::create();
  if (!folder) return failed(fmt::format("Failed to create temp dir: {}", folder.error()));
  auto chunk_file = transcription::write_chunk_wav(recording_, chunk, folder->path());
  if (!chunk_file) return failed(chunk_file.error().message());
  auto key = chunk_run_key(engine, *chunk_file, chunk, *model, language, prompt);
  if (!key) return failed("the chunk file could not be read");

  const fs::path output = folder->path() / "output.json";
  transcription::WhisperRequest request{*chunk_file, language, std::nullopt, prompt, *model};
  request.threads = threads;
  request.background = true;
  request.keep_json = output;
  auto result = transcription::run_whisper_cli(engine, std::move(request));
  if (common::stop_requested()) return Step::Waiting;
  if (!result) return failed(result.error().message());
  if (!path_exists(output)) return failed("the recogniser wrote no JSON output");
  auto kept = live_results::keep(recording_, *key, output);
  // Not kept (a full disk): the chunk is made again after the stop, but its text still
  // gives the next chunks their prompt, so they go on.
  done_.push_back(std::move(*result));
  ++version_;
  failures_ = 0;
  if (!kept) {
    log::warn(kLiveTarget, "A chunk transcribed during the recording could not be kept; it is transcribed after the stop",
              {{"recording", recording_.string()}, {"chunk", index}, {"error", kept.error()}});
    return Step::Failed;
  }
  if (kept_to_ == index) kept_to_ = index + 1;
  log::info(kLiveTarget, "Transcribed a chunk during the recording",
            {{"recording", recording_.string()}, {"chunk", index}, {"threads", threads}});
  return Step::Transcribed;
}

std::optional<StoredForm> transcript_so_far(const std::vector<TranscriptionResult>& chunks, const fs::path& recording,
                                            const fs::path& data_dir, storage::Database& db,
                                            const records::AppSettings& settings) {
  if (chunks.empty() || settings.summary_mode != records::SummaryMode::LlmLocal) return std::nullopt;
  if (settings.enable_local_diarization || settings.enable_whisperx) return std::nullopt;
  std::vector<AudioChunk> plan;
  for (uint64_t i = 0; i < chunks.size(); ++i) plan.push_back(plan_chunk(i));
  TranscriptionResult working = merge_transcribed_chunks(chunks, plan);
  (void)assign_speakers_step(working.segments, working.timed_segments, recording, data_dir, settings, 0, false);
  voiceprint_match_step(working.segments, recording, data_dir, db, 0);
  merge_speaker_turns_step(working, 0);
  StoredForm form = stored_transcript_form(working, persona_vocabulary(settings.persona));
  if (form.score < kHardQualityGate) return std::nullopt;
  return form;
}

LiveRecap::LiveRecap(fs::path recording) : recording_(std::move(recording)) {}

void LiveRecap::refresh(const LiveTranscript& live, const fs::path& data_dir, storage::Database& db,
                        const records::AppSettings& settings) {
  const std::string built_for =
      fmt::format("{}|{}|{}|{}|{}|{}", live.version(), records::debug_name(settings.summary_mode),
                  records::debug_name(settings.persona), records::debug_name(settings.local_llm_model),
                  settings.enable_local_diarization, settings.enable_whisperx);
  if (built_for == built_for_) return;
  built_for_ = built_for;
  settled_ = false;
  so_far_ = transcript_so_far(live.chunks(), recording_, data_dir, db, settings);
}

summary::AheadStep LiveRecap::advance(const fs::path& data_dir, const records::AppSettings& settings,
                                      const summary::LocalRecapOptions& options, unsigned threads) {
  if (!so_far_ || settled_) return summary::AheadStep::Nothing;
  // A part whose run failed twice is left to the recap after the stop.
  constexpr unsigned kTries = 2;
  std::string attempted;
  summary::AheadHooks hooks;
  hooks.threads = threads;
  hooks.done = [&](const std::string& key) {
    auto failed = failures_.find(key);
    if (kept_.contains(key) || (failed != failures_.end() && failed->second >= kTries)) return true;
    attempted = key;
    return false;
  };
  hooks.keep = [&](const std::string& key, const std::string& output) {
    auto folder = ScratchFolder::create();
    std::expected<void, std::string> kept = std::unexpected(folder ? std::string() : folder.error());
    if (folder) {
      const fs::path file = folder->path() / "answer.txt";
      std::ofstream(file, std::ios::binary) << output;
      kept = live_results::keep(recording_, key, file);
    }
    if (!kept) {
      log::warn(kLiveTarget, "A part's recap made during the recording could not be kept; it is made after the stop",
                {{"recording", recording_.string()}, {"error", kept.error()}});
      return false;
    }
    kept_.insert(key);
    return true;
  };
  const summary::AheadStep step =
      summary::recap_part_ahead(so_far_->text, so_far_->segments, data_dir / "bin", data_dir / "models",
                                settings.local_llm_model, settings.persona, options, hooks);
  if (step == summary::AheadStep::Failed && !attempted.empty() && !common::stop_requested()) ++failures_[attempted];
  // Nothing more to make until the transcript moves on.
  settled_ = step == summary::AheadStep::Nothing && !common::stop_requested();
  return step;
}

summary::KeptAnswer kept_part_answers(const fs::path& recording) {
  return [recording](const std::string& key) -> std::optional<std::string> {
    if (!live_results::any(recording)) return std::nullopt;
    auto folder = ScratchFolder::create();
    if (!folder) return std::nullopt;
    const fs::path copy = folder->path() / "answer.txt";
    if (!live_results::take(recording, key, copy)) return std::nullopt;
    std::ifstream in(copy, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
}

namespace {

// The running recording that is transcribed as it grows: the user's, or an automatic one
// (never a warm-up, which may still be a false alarm).
std::optional<fs::path> live_recording(recorder::Recorder& recorder) {
  const recorder::Kind kind = recorder.kind();
  if (kind != recorder::Kind::Manual && kind != recorder::Kind::Automatic) return std::nullopt;
  auto guard = audio::lock_capture_session(recorder.session());
  if (!guard.session) return std::nullopt;
  return guard.session->output_path;
}

// What the page is told last, for a page that opens during the recording.
struct Reached {
  std::mutex mu;
  fs::path recording;
  double secs = 0.0;
};
Reached& reached() {
  static Reached r;
  return r;
}

void tell_page(core::Application& app, const fs::path& recording, double secs) {
  {
    std::lock_guard lock(reached().mu);
    reached().recording = recording;
    reached().secs = secs;
  }
  records::JsonWriter w;
  w.begin_object();
  w.key("transcribedToSecs");
  w.value(secs);
  w.end_object();
  (void)app.emit("live-transcript", w.str());
}

// Ends a run and the recogniser it started.
void end_run(const std::shared_ptr<common::RunStop>& run) {
  if (run) (void)platform::stop_run(*run);
}

// The background work's stop, and the run of the recording it works on (ended at that
// recording's stop, so that a chunk the stop made useless does not run on beside the
// processing).
struct LiveWork {
  std::shared_ptr<common::RunStop> stop = std::make_shared<common::RunStop>();
  std::mutex mu;
  std::shared_ptr<common::RunStop> recording_run;
  void set_recording_run(std::shared_ptr<common::RunStop> run) {
    std::lock_guard lock(mu);
    recording_run = std::move(run);
  }
  void end() {
    end_run(stop);
    std::lock_guard lock(mu);
    end_run(recording_run);
  }
};

// What the state holds: ends the work and waits for its thread when the state goes. The
// thread runs detached and says when its loop is over: a quit ends the process without
// destructors, and a thread that ended meanwhile must not be left unjoined then.
struct LiveThread {
  std::shared_ptr<LiveWork> work = std::make_shared<LiveWork>();
  std::future<void> done;
  std::thread::id id;
  ~LiveThread() {
    work->end();
    if (!done.valid()) return;
    // The thread itself let go of the state last: it ends on its own at its next look.
    if (id == std::this_thread::get_id()) return;
    done.wait();
  }
};

void live_loop(core::Application& app, std::weak_ptr<core::AppState> weak, LiveWork& work) {
  common::InRun in(work.stop);
  std::unique_ptr<LiveTranscript> live;
  std::unique_ptr<LiveRecap> recap;
  std::shared_ptr<common::RunStop> recording_run;
  auto stopped = [] { return common::stop_requested(); };
  while (common::sleep_unless_stopped(kPollInterval)) {
    auto state = weak.lock();
    if (!state) break;
    auto path = live_recording(state->recorder);
    if (live && (!path || *path != live->recording())) {
      // Its kept chunks wait for its processing; the recorder's removal of its files
      // removes them instead.
      tell_page(app, live->recording(), 0.0);
      live.reset();
      recap.reset();
      recording_run.reset();
      work.set_recording_run(nullptr);
    }
    if (!path) continue;
    if (!live) {
      live = std::make_unique<LiveTranscript>(*path);
      recap = std::make_unique<LiveRecap>(*path);
      recording_run = std::make_shared<common::RunStop>();
      work.set_recording_run(recording_run);
      live_results::open(*path, [run = recording_run] { end_run(run); });
      // The session may have stopped before it was opened: nothing is kept for it then.
      if (live_recording(state->recorder) != path) {
        live_results::close(*path);
        live.reset();
        recap.reset();
        continue;
      }
    }
    auto settings = storage::load_settings(*state->db);
    if (!settings) continue;
    const transcription::WhisperEngine engine(state->models_dir, state->bin_dir);
    const fs::path data_dir = state->data_dir;
    state.reset();
    LiveTranscript::Step step = LiveTranscript::Step::Waiting;
    {
      common::InRun in_recording(recording_run);
      if (!recording_run->requested()) step = live->advance(engine, *settings, background_recogniser_threads());
    }
    if (step == LiveTranscript::Step::Transcribed) tell_page(app, live->recording(), live->transcribed_to_secs());
    if (stopped()) break;
    // The recogniser comes first: a part of the recap is made only while no chunk waits.
    if (step != LiveTranscript::Step::Waiting || recording_run->requested()) continue;
    if (auto again = weak.lock()) recap->refresh(*live, data_dir, *again->db, *settings);
    else break;
    {
      common::InRun in_recording(recording_run);
      (void)recap->advance(data_dir, *settings, {}, background_recogniser_threads());
    }
    if (stopped()) break;
  }
  // At the quit nothing made for the recording stays.
  if (live && common::quit_requested()) live_results::forget(live->recording());
}

}  // namespace

std::optional<double> live_transcribed_to(const fs::path& recording) {
  std::lock_guard lock(reached().mu);
  if (reached().recording != recording || reached().secs <= 0.0) return std::nullopt;
  return reached().secs;
}

void start_live_transcription(core::Application& app) {
  auto state = app.state();
  if (!state || state->live_transcription) return;
  auto live = std::make_shared<LiveThread>();
  std::promise<void> over;
  live->done = over.get_future();
  std::thread thread([&app, weak = std::weak_ptr<core::AppState>(state), work = live->work,
                      over = std::move(over)]() mutable {
    pthread_setname_np(pthread_self(), "tw-live-words");
    live_loop(app, weak, *work);
    over.set_value();
  });
  live->id = thread.get_id();
  thread.detach();
  state->live_transcription = std::move(live);
}

}  // namespace tw::pipeline
