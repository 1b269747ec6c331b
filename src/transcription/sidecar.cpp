// The speech engine sidecar: look-ups, one process per transcription, the line protocol.
#include "transcription/sidecar.hpp"

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tw::transcription {
namespace {

namespace fs = std::filesystem;
using records::TranscriptionError;

constexpr std::string_view kSidecarTarget = "tallywick_lib::transcription::sidecar";

std::atomic<uint64_t> g_request_counter{1};

// Waits for the sidecar to end, killing it when it has not ended within `limit`.
std::optional<platform::ProcessResult> bounded_wait(platform::ChildProcess& child, std::chrono::milliseconds limit) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return done; })) {
      log::warn(kSidecarTarget, "WhisperX sidecar did not end in time, killing it", {{"pid", child.pid()}});
      child.kill();
    }
  });
  auto result = child.wait();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
  if (!result) return std::nullopt;
  return std::move(*result);
}

}  // namespace

SidecarSearch SidecarSearch::current() {
  SidecarSearch s;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) s.exe_dir = exe.has_parent_path() ? exe.parent_path() : fs::path(".");
#if defined(TALLYWICK_DEV_BUILD) && defined(TALLYWICK_SOURCE_ROOT)
  s.dev_root = fs::path(TALLYWICK_SOURCE_ROOT);
  s.allow_bare_python = true;
#endif
  return s;
}

std::string whisperx_model_size(const records::AppSettings& settings) {
  const std::string value(text::trim_unchecked(settings.whisperx_model));
  if (value.empty() || value == "small")
    return settings.language_mode == records::LanguageMode::Multilingual ? "small" : "small.en";
  log::warn(kSidecarTarget,
            "settings.whisperx_model override in use — this field is deprecated; language-aware selection will "
            "replace it (ADR-065)",
            {{"value", value}});
  return value;
}

std::optional<fs::path> find_python() { return find_python(SidecarSearch::current()); }

std::optional<fs::path> find_python(const SidecarSearch& search) {
  if (search.dev_root) {
    const fs::path venv = *search.dev_root / ".venv" / "bin" / "python";
    if (path_exists(venv)) return venv;
  }
  if (search.allow_bare_python) return fs::path(kPythonName);
  return std::nullopt;
}

std::optional<SidecarLaunch> locate_whisperx_sidecar(const fs::path& data_dir) {
  return locate_whisperx_sidecar(data_dir, SidecarSearch::current());
}

std::optional<SidecarLaunch> locate_whisperx_sidecar(const fs::path& data_dir, const SidecarSearch& search) {
  const fs::path exe_name(kSidecarExeName);
  if (search.exe_dir) {
    const fs::path p = *search.exe_dir / "whisperx-sidecar" / exe_name;
    if (path_exists(p)) return SidecarLaunch{SidecarLaunch::Kind::Executable, p, {}};
  }
  if (const fs::path p = data_dir / "bin" / "whisperx-sidecar" / exe_name; path_exists(p))
    return SidecarLaunch{SidecarLaunch::Kind::Executable, p, {}};
  auto script_form = [&](const fs::path& script) -> std::optional<SidecarLaunch> {
    if (!path_exists(script)) return std::nullopt;
    auto python = find_python(search);
    if (!python) return std::nullopt;  // no interpreter may be used in this build
    return SidecarLaunch{SidecarLaunch::Kind::Script, *python, script};
  };
  if (auto l = script_form(data_dir / "sidecar" / "whisperx" / "main.py")) return l;
  if (search.dev_root) {
    if (auto l = script_form(*search.dev_root / "sidecar" / "whisperx" / "main.py")) return l;
  }
  return std::nullopt;
}

std::optional<fs::path> find_whisperx_models_dir(const fs::path& data_dir) {
  return find_whisperx_models_dir(data_dir, SidecarSearch::current());
}

std::optional<fs::path> find_whisperx_models_dir(const fs::path& data_dir, const SidecarSearch& search) {
  if (search.exe_dir) {
    if (fs::path p = *search.exe_dir / "models" / "whisperx"; path_exists(p)) return p;
  }
  if (fs::path p = data_dir / "models" / "whisperx"; path_exists(p)) return p;
  if (search.dev_root) {
    if (fs::path p = *search.dev_root / "models" / "whisperx"; path_exists(p)) return p;
  }
  return std::nullopt;
}

nlohmann::json build_whisperx_request(const WhisperxRequest& r) {
  // nlohmann's object keeps its keys in ascending byte order.
  nlohmann::json j = nlohmann::json::object();
  j["id"] = r.id;
  j["action"] = "transcribe_diarize";
  j["audio_path"] = r.audio_path;
  if (r.language) j["language"] = *r.language;
  j["min_speakers"] = r.min_speakers;
  j["max_speakers"] = r.max_speakers;
  j["model_size"] = r.model_size;
  j["device"] = r.device;
  if (r.models_dir) j["models_dir"] = *r.models_dir;
  if (r.hf_token) j["hf_token"] = *r.hf_token;
  if (r.initial_prompt) j["initial_prompt"] = *r.initial_prompt;
  return j;
}

std::optional<records::TranscriptSegment> parse_whisperx_segment(const nlohmann::json& s) {
  if (!s.is_object()) return std::nullopt;
  auto text = s.find("text");
  auto start = s.find("start_secs");
  auto end = s.find("end_secs");
  if (text == s.end() || !text->is_string()) return std::nullopt;
  if (start == s.end() || !start->is_number() || end == s.end() || !end->is_number()) return std::nullopt;
  records::TranscriptSegment seg;
  seg.start_secs = start->get<double>();
  seg.end_secs = end->get<double>();
  seg.text = text->get<std::string>();
  auto label = s.find("speaker_label");
  seg.speaker_label = (label != s.end() && label->is_string()) ? label->get<std::string>() : std::string("speaker_0");
  return seg;
}

std::expected<nlohmann::json, TranscriptionError> send_sidecar_request(platform::ChildProcess& sidecar,
                                                                       const nlohmann::json& value,
                                                                       std::optional<std::chrono::milliseconds> timeout,
                                                                       std::chrono::milliseconds stderr_wait) {
  std::string line;
  try {
    line = value.dump();
  } catch (const std::exception& e) {
    return std::unexpected(TranscriptionError::failed(fmt::format("JSON serialization failed: {}", e.what())));
  }
  line += "\n";
  if (auto w = sidecar.write_stdin(line); !w) {
    if (w.error().kind == platform::ProcessError::Kind::Closed)
      return std::unexpected(TranscriptionError::failed("WhisperX sidecar stdin unavailable"));
    return std::unexpected(TranscriptionError::failed(fmt::format("Failed to write to WhisperX sidecar: {}", w.error().message)));
  }
  auto read = sidecar.read_line(timeout);
  if (!read) {
    return std::unexpected(
        TranscriptionError::failed(fmt::format("Failed to read from WhisperX sidecar: {}", read.error().message)));
  }
  const std::string reply = read->value_or("");
  const std::string_view trimmed = text::trim_unchecked(reply);
  if (trimmed.empty()) {
    // Standard error has been drained all along; it is complete once the sidecar has ended.
    std::string stderr_text;
    if (auto ended = bounded_wait(sidecar, stderr_wait)) stderr_text = text::utf8_lossy(ended->stderr_text);
    return std::unexpected(
        TranscriptionError::failed(fmt::format("WhisperX sidecar returned empty response. stderr: {}", stderr_text)));
  }
  try {
    return nlohmann::json::parse(trimmed);
  } catch (const std::exception& e) {
    return std::unexpected(
        TranscriptionError::failed(fmt::format("Failed to parse WhisperX response: {}\nRaw: {}", e.what(), reply)));
  }
}

std::expected<TranscriptionResult, TranscriptionError> transcribe_diarize(
    const fs::path& audio_path, const fs::path& data_dir, const std::string& model_size,
    const std::optional<std::string>& language, uint32_t min_speakers, uint32_t max_speakers,
    const std::optional<std::string>& hf_token, const std::optional<std::string>& initial_prompt,
    const SidecarOptions& options) {
  if (!path_exists(audio_path)) return std::unexpected(TranscriptionError::audio_file_not_found(audio_path.string()));

  const uint64_t id = g_request_counter.fetch_add(1);
  WhisperxRequest req;
  req.id = id;
  req.audio_path = text::utf8_lossy(audio_path.string());
  req.language = language;
  req.min_speakers = min_speakers;
  req.max_speakers = max_speakers;
  req.model_size = model_size;
  if (auto models = find_whisperx_models_dir(data_dir, options.search))
    req.models_dir = text::utf8_lossy(models->string());
  req.hf_token = hf_token;
  if (initial_prompt && !text::trim_unchecked(*initial_prompt).empty()) req.initial_prompt = *initial_prompt;
  const nlohmann::json request = build_whisperx_request(req);

  log::info(kSidecarTarget, "Starting WhisperX transcription + diarization", {{"audio", audio_path.string()}, {"model", model_size}});

  auto launch = locate_whisperx_sidecar(data_dir, options.search);
  if (!launch) {
    return std::unexpected(TranscriptionError::failed(
        "WhisperX sidecar not found. Ensure whisperx-sidecar or sidecar/whisperx/main.py exists."));
  }
  std::vector<std::string> argv;
  platform::ProcessOptions popts;
  popts.priority = platform::ProcessPriority::BelowNormal;
  if (launch->kind == SidecarLaunch::Kind::Executable) {
    log::info(kSidecarTarget, "Launching bundled WhisperX sidecar", {{"exe", launch->program.string()}});
    argv = {launch->program.string()};
  } else {
    log::info(kSidecarTarget, "Launching WhisperX Python sidecar", {{"python", launch->program.string()}, {"script", launch->script.string()}});
    argv = {launch->program.string(), "-u", launch->script.string()};
    popts.search_path = !launch->program.has_parent_path();
  }
  auto spawned = platform::ChildProcess::spawn(argv, popts);
  if (!spawned) {
    return std::unexpected(TranscriptionError::failed(fmt::format("Failed to spawn WhisperX sidecar: {}", spawned.error().message)));
  }
  platform::ChildProcess child = std::move(*spawned);

  auto reply = send_sidecar_request(child, request, std::nullopt, options.shutdown_timeout);
  if (!reply) {
    child.kill();
    return std::unexpected(reply.error());  // the process is reaped when `child` goes
  }

  // Ask the sidecar to end; its answer does not matter, but it gets a bounded time.
  nlohmann::json shutdown = nlohmann::json::object();
  shutdown["action"] = "shutdown";
  shutdown["id"] = id + 1;
  (void)send_sidecar_request(child, shutdown, options.shutdown_timeout, options.shutdown_timeout);
  (void)bounded_wait(child, options.shutdown_timeout);

  const nlohmann::json& r = *reply;
  const auto ok = r.is_object() ? r.find("ok") : r.end();
  if (!r.is_object() || ok == r.end() || !ok->is_boolean() || !ok->get<bool>()) {
    std::string error = "Unknown sidecar error";
    if (r.is_object()) {
      if (auto e = r.find("error"); e != r.end() && e->is_string()) error = e->get<std::string>();
    }
    return std::unexpected(TranscriptionError::failed(fmt::format("WhisperX sidecar error: {}", error)));
  }
  auto result_it = r.find("result");
  if (result_it == r.end()) return std::unexpected(TranscriptionError::failed("WhisperX response missing 'result' field"));
  const nlohmann::json& body = *result_it;

  TranscriptionResult result;
  result.language = "en";
  if (body.is_object()) {
    if (auto t = body.find("text"); t != body.end() && t->is_string()) result.text = t->get<std::string>();
    if (auto l = body.find("language"); l != body.end() && l->is_string()) result.language = l->get<std::string>();
    if (auto segs = body.find("segments"); segs != body.end() && segs->is_array()) {
      for (const auto& s : *segs) {
        if (auto seg = parse_whisperx_segment(s)) result.segments.push_back(std::move(*seg));
      }
    }
  }
  log::info(kSidecarTarget, "WhisperX transcription + diarization complete",
            {{"segments", result.segments.size()}, {"language", result.language}, {"text_len", result.text.size()}});
  return result;
}

}  // namespace tw::transcription
