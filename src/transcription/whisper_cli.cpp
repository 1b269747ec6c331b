// whisper-cli: command line, child process, finding its output and speech-only mode.
#include "transcription/whisper_cli.hpp"

#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>


#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/processors.hpp"
#include "common/run_stop.hpp"
#include "common/scratch.hpp"
#include "platform/process/process.hpp"
#include "common/text.hpp"
#include "wav/wav.hpp"

namespace tw::transcription {
namespace {

constexpr const char* kWhisperCliTarget = "tallywick_lib::transcription::whisper";

std::mutex& pid_mutex() {
  static std::mutex m;
  return m;
}
std::vector<uint32_t>& pid_list() {
  static std::vector<uint32_t> pids;
  return pids;
}
void register_whisper_pid(uint32_t pid) {
  std::lock_guard lock(pid_mutex());
  pid_list().push_back(pid);
}

std::string io_text(int err) { return records::IoError::from_errno(err).message(); }

// A unique folder in the program's scratch root, removed when the guard ends.
struct TempFolder {
  std::filesystem::path path;
  ~TempFolder() {
    if (!path.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
};

std::expected<std::filesystem::path, int> make_temp_folder() { return scratch::make_folder("tallywick-whisper-"); }

void shift_result_times(TranscriptionResult& r, const SpeechTimeMap& map) {
  for (auto& s : r.segments) {
    s.start_secs = map_to_source_time(map, s.start_secs);
    s.end_secs = map_to_source_time(map, s.end_secs);
  }
  for (auto& ts : r.timed_segments) {
    ts.start_secs = map_to_source_time(map, ts.start_secs);
    ts.end_secs = map_to_source_time(map, ts.end_secs);
    for (auto& tok : ts.tokens) {
      tok.start_secs = map_to_source_time(map, tok.start_secs);
      tok.end_secs = map_to_source_time(map, tok.end_secs);
    }
  }
}

}  // namespace

std::vector<uint32_t> whisper_child_pids() {
  std::lock_guard lock(pid_mutex());
  return pid_list();
}

void unregister_whisper_pid(uint32_t pid) {
  std::lock_guard lock(pid_mutex());
  std::erase(pid_list(), pid);
}

unsigned whisper_thread_count(unsigned logical_processors) {
  unsigned q = logical_processors / 4;
  return q >= 3 ? std::min(q, 4u) : 2u;
}

std::string whisper_language(const std::optional<std::string>& language, WhisperModel model) {
  if (language) return *language;
  return model == WhisperModel::BaseEn ? "en" : "auto";
}

std::optional<std::string> whisper_prompt(const std::optional<std::string>& initial_prompt) {
  if (!initial_prompt) return std::nullopt;
  std::string trimmed(text::trim_unchecked(*initial_prompt));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::vector<std::string> whisper_cli_args(const std::filesystem::path& model_path,
                                          const std::filesystem::path& audio_path,
                                          std::string_view language, unsigned threads,
                                          const std::optional<std::string>& prompt) {
  std::vector<std::string> args{"-m",
                                model_path.string(),
                                "-f",
                                audio_path.string(),
                                "-l",
                                std::string(language),
                                "-t",
                                std::to_string(threads),
                                "--output-json-full",
                                "--no-prints",
                                "--temperature",
                                "0.0",
                                "--no-speech-thold",
                                "0.6",
                                "--entropy-thold",
                                "2.8",
                                "--logprob-thold",
                                "-1.0",
                                "--suppress-nst",
                                "--word-thold",
                                "0.01"};
  if (prompt) {
    args.push_back("--prompt");
    args.push_back(*prompt);
    args.push_back("--carry-initial-prompt");
  }
  return args;
}

std::vector<std::filesystem::path> whisper_json_candidates(const std::filesystem::path& audio_path) {
  std::vector<std::filesystem::path> names{audio_path.string() + ".json"};
  for (const char* extension : {"wav.json", "json"}) {
    auto name = audio_path;
    name.replace_extension(extension);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

namespace {

// The speech of the request's segments alone, written as a WAV in `temp`, with the map from
// its times back to the recording's; the recording itself when no segments are given.
std::expected<std::filesystem::path, TranscriptionError> speech_only_audio(const WhisperRequest& request,
                                                                           TempFolder& temp,
                                                                           std::optional<SpeechTimeMap>& time_map) {
  if (!request.speech_segments || request.speech_segments->empty()) return request.audio_path;
  auto samples = read_wav_mono_16k(request.audio_path);
  if (!samples) return std::unexpected(samples.error());
  auto speech = extract_speech_audio(*samples, *request.speech_segments);
  if (!speech) return std::unexpected(speech.error());
  samples->clear();
  samples->shrink_to_fit();
  auto folder = make_temp_folder();
  if (!folder) {
    return std::unexpected(
        TranscriptionError::failed("Failed to create temp dir: " + io_text(folder.error())));
  }
  temp.path = *folder;
  const std::filesystem::path effective_audio = temp.path / "speech_only.wav";
  auto writer = wav::Writer::create(effective_audio, wav::kBulkFile);
  if (!writer) {
    return std::unexpected(TranscriptionError::failed("Failed to create temp WAV: " + writer.error()));
  }
  if (auto ok = writer->write_samples(speech->samples); !ok) {
    return std::unexpected(TranscriptionError::failed("Failed to write sample: " + ok.error()));
  }
  if (auto ok = writer->finalize(); !ok) {
    return std::unexpected(TranscriptionError::failed("Failed to finalize WAV: " + ok.error()));
  }
  tw::log::info(kWhisperCliTarget, "Extracted speech segments into temp WAV",
                {{"original_audio", request.audio_path.string()},
                 {"segments", request.speech_segments->size()},
                 {"extracted_samples", speech->samples.size()}});
  time_map = std::move(speech->map);
  return effective_audio;
}

// The recogniser's whole command line, its own path first.
std::vector<std::string> whisper_argv(const std::filesystem::path& cli, const std::filesystem::path& model_path,
                                      const std::filesystem::path& audio, const std::string& lang, unsigned threads,
                                      const std::optional<std::string>& initial_prompt) {
  auto prompt = whisper_prompt(initial_prompt);
  if (prompt) {
    if (prompt->size() > 800) {
      tw::log::warn(kWhisperCliTarget,
                    "Initial prompt is large; whisper may truncate. Consider trimming vocab.",
                    {{"prompt_len", prompt->size()}});
    }
    tw::log::info(kWhisperCliTarget, "Using initial prompt (carried) for whisper",
                  {{"prompt_len", prompt->size()}});
  }
  std::vector<std::string> argv{cli.string()};
  auto args = whisper_cli_args(model_path, audio, lang, threads, prompt);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The recogniser run as a child at idle priority, its pid registered while it runs; a run
// the quit or its run's stop ended is "cancelled", one that did not succeed is its error.
std::expected<platform::ProcessResult, TranscriptionError> spawn_whisper(const std::vector<std::string>& argv,
                                                                         const std::filesystem::path& bin_dir,
                                                                         unsigned threads, bool background) {
  platform::ProcessOptions options;
  options.working_dir = bin_dir;
  options.priority = platform::ProcessPriority::Idle;
  options.idle_scheduling = background;
  tw::log::info(kWhisperCliTarget, "Spawning whisper-cli subprocess", {{"n_threads", threads}});
  std::optional<uint32_t> child_pid;
  options.on_spawn = [&child_pid](pid_t pid) {
    child_pid = static_cast<uint32_t>(pid);
    register_whisper_pid(*child_pid);
  };
  auto run = platform::run_process(argv, options);
  if (child_pid) unregister_whisper_pid(*child_pid);
  if (platform::ended_by_stop(run)) {
    tw::log::info(kWhisperCliTarget, common::cancelled_by_stop("whisper-cli run"));
    return std::unexpected(TranscriptionError::cancelled());
  }
  if (!run) {
    std::string text = io_text(run.error().error_number);
    if (run.error().kind == platform::ProcessError::Kind::Spawn) {
      tw::log::error(kWhisperCliTarget, "Failed to spawn whisper-cli: " + text);
      return std::unexpected(TranscriptionError::failed("Failed to run whisper-cli: " + text));
    }
    std::string msg = "Failed to wait for whisper-cli: " + text;
    tw::log::error(kWhisperCliTarget, msg);
    return std::unexpected(TranscriptionError::failed(msg));
  }
  if (!run->success()) {
    std::string err = text::utf8_lossy(run->stderr_text);
    std::string status = platform::format_exit_status(*run);
    tw::log::error(kWhisperCliTarget, "whisper-cli failed", {{"exit_code", status}, {"stderr", err}});
    return std::unexpected(TranscriptionError::failed(
        fmt::format("whisper-cli exited with {}: {}", status, text::first_chars_unchecked(err, 200))));
  }
  return std::move(*run);
}

// The transcript of a successful run: the first of its JSON file's names that exists (read
// and removed), else its standard output.
std::expected<TranscriptionResult, TranscriptionError> whisper_run_transcript(
    const platform::ProcessResult& run, const std::vector<std::filesystem::path>& json_names, const std::string& lang,
    const std::filesystem::path& keep_json) {
  for (const auto& name : json_names) {
    if (!path_exists(name)) continue;
    if (!keep_json.empty()) {
      std::error_code ec;
      if (!std::filesystem::copy_file(name, keep_json, std::filesystem::copy_options::overwrite_existing, ec)) {
        tw::log::warn(kWhisperCliTarget, "Could not keep the recogniser's output", {{"error", ec.message()}});
        std::filesystem::remove(keep_json, ec);
      }
    }
    return parse_whisper_cli_json(name, lang);
  }
  tw::log::warn(kWhisperCliTarget, "No JSON output file found, using stdout");
  TranscriptionResult r;
  r.text = std::string(text::trim_unchecked(text::utf8_lossy(run.stdout_text)));
  if (r.text.empty()) {
    // Exit code 0 with neither output: the recogniser read no audio (it says why on
    // standard error and goes on to exit 0), which is not a silent recording.
    std::string err(text::trim_unchecked(text::utf8_lossy(run.stderr_text)));
    tw::log::error(kWhisperCliTarget, "whisper-cli wrote no transcript", {{"stderr", err}});
    std::string msg = "whisper-cli wrote no transcript (exit code 0)";
    if (!err.empty()) msg += ": " + text::first_chars_unchecked(err, 200);
    return std::unexpected(TranscriptionError::failed(msg));
  }
  r.language = lang;
  return r;
}

}  // namespace

std::expected<TranscriptionResult, TranscriptionError> run_whisper_cli(WhisperEngine& engine,
                                                                       WhisperRequest request) {
  const auto cli = engine.bin_dir / kWhisperCliName;
  if (!path_exists(cli)) return std::unexpected(TranscriptionError::model_not_loaded());
  const auto model_path = resolve_model_path(engine, request.model);
  if (!path_exists(model_path)) {
    return std::unexpected(TranscriptionError::model_file_not_found(model_path.string()));
  }
  if (!path_exists(request.audio_path)) {
    return std::unexpected(TranscriptionError::audio_file_not_found(request.audio_path.string()));
  }
  engine.set_loaded_model(request.model);
  const std::string lang = whisper_language(request.language, request.model);

  std::optional<SpeechTimeMap> time_map;
  TempFolder temp;
  auto effective = speech_only_audio(request, temp, time_map);
  if (!effective) return std::unexpected(std::move(effective.error()));
  const std::filesystem::path effective_audio = std::move(*effective);

  tw::log::info(kWhisperCliTarget, "Running whisper-cli",
                {{"cli", cli.string()},
                 {"model_path", model_path.string()},
                 {"effective_audio", effective_audio.string()},
                 {"lang", lang}});

  const unsigned threads = request.threads.value_or(whisper_thread_count(processors::usable()));
  const auto argv = whisper_argv(cli, model_path, effective_audio, lang, threads, request.initial_prompt);

  // A JSON file left by an earlier run of the same audio must never be taken for this
  // run's output (a failed run would otherwise return an old transcript).
  const auto json_names = whisper_json_candidates(effective_audio);
  for (const auto& stale : json_names) {
    std::error_code ec;
    std::filesystem::remove(stale, ec);
  }

  auto run = spawn_whisper(argv, engine.bin_dir, threads, request.background);
  if (!run) return std::unexpected(std::move(run.error()));
  auto result = whisper_run_transcript(*run, json_names, lang, request.keep_json);
  if (result && time_map) shift_result_times(*result, *time_map);
  return result;
}

}  // namespace tw::transcription
