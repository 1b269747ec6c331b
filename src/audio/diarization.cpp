// The diarisation program as a below-normal-priority child, its output lines, speaker
// folding and renumbering.
#include "audio/diarization.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/processors.hpp"
#include "common/run_stop.hpp"
#include "common/text.hpp"
#include "wav/wav.hpp"
#include "platform/process/process.hpp"

namespace tw::audio {
namespace {

constexpr const char* kDiarizationTarget = "tallywick_lib::audio::diarization";
using records::AudioError;
using records::IoError;

std::mutex& pid_mutex() {
  static std::mutex m;
  return m;
}
std::vector<uint32_t>& pid_list() {
  static std::vector<uint32_t> pids;
  return pids;
}

bool is_valid_utf8(std::string_view s) { return text::utf8_lossy(s) == s; }

// Letters and numerals of any script, and underscores.
bool is_label_text(std::string_view s) {
  int32_t len = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) return false;
    if (c == '_') continue;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) continue;
    auto type = u_charType(c);
    if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) continue;
    return false;
  }
  return true;
}

std::optional<double> parse_number(std::string_view s) {
  double v = 0.0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

size_t distinct_labels(const std::vector<SpeakerTurn>& turns) {
  std::vector<std::string_view> seen;
  for (const auto& t : turns) {
    if (std::find(seen.begin(), seen.end(), t.speaker) == seen.end()) seen.push_back(t.speaker);
  }
  return seen.size();
}

}  // namespace

void register_diarization_pid(uint32_t pid) {
  std::lock_guard lock(pid_mutex());
  pid_list().push_back(pid);
}

void unregister_diarization_pid(uint32_t pid) {
  std::lock_guard lock(pid_mutex());
  std::erase(pid_list(), pid);
}

std::vector<uint32_t> diarization_pids() {
  std::lock_guard lock(pid_mutex());
  return pid_list();
}

bool is_diarization_cli_installed(const std::filesystem::path& bin_dir) {
  return path_exists(bin_dir / kDiarizationCliName);
}
bool is_embedding_model_installed(const std::filesystem::path& models_dir) {
  return path_exists(models_dir / "diarization" / "embedding.onnx");
}
bool is_segmentation_model_installed(const std::filesystem::path& models_dir) {
  return path_exists(models_dir / "diarization" / "segmentation.onnx");
}

unsigned diarization_thread_count(unsigned logical_processors) {
  return std::clamp(logical_processors / 2, 2u, 4u);
}

std::optional<uint32_t> fixed_speaker_count(std::optional<uint32_t> expected) {
  // An expected count of one is a fixed count too: a remote side with one speaker must
  // come back as exactly one speaker, not as up to six found by the threshold.
  if (expected && *expected >= 1) return expected;
  return std::nullopt;
}

std::vector<std::string> diarization_args(const std::string& segmentation_model,
                                          const std::string& embedding_model,
                                          const std::string& audio,
                                          std::string_view cluster_threshold,
                                          std::optional<uint32_t> fixed_speakers, unsigned threads) {
  std::vector<std::string> args;
  args.push_back("--segmentation.pyannote-model=" + segmentation_model);
  args.push_back("--embedding.model=" + embedding_model);
  if (fixed_speakers) {
    args.push_back(fmt::format("--clustering.num-clusters={}", *fixed_speakers));
  } else {
    args.push_back(fmt::format("--clustering.cluster-threshold={}", cluster_threshold));
  }
  args.push_back("--min-duration-off=1.5");
  args.push_back(fmt::format("--segmentation.num-threads={}", threads));
  args.push_back(fmt::format("--embedding.num-threads={}", threads));
  args.push_back(audio);
  return args;
}

std::expected<void, IoError> repair_wav_header(const std::filesystem::path& path) {
  auto r = wav::repair_header_sizes(path);
  if (!r) return std::unexpected(IoError::from_error_code(r.error()));
  if (r->cause == wav::HeaderRepair::Cause::None) return {};
  tw::log::info(kDiarizationTarget,
                r->cause == wav::HeaderRepair::Cause::Zeroed ? "Repairing WAV header with zeroed sizes"
                                                             : "Repairing WAV header whose data size runs past the file's end",
                {{"path", path.string()}, {"file_len", r->file_len}});
  tw::log::info(kDiarizationTarget, "WAV header repaired", {{"riff_size", r->riff_size}, {"data_size", r->data_size}});
  return {};
}

std::expected<std::filesystem::path, AudioError> find_diarization_cli(
    const std::filesystem::path& bin_dir) {
  auto local = bin_dir / kDiarizationCliName;
  if (path_exists(local)) return local;
  if (auto on_path = platform::find_in_path(kDiarizationCliName)) return *on_path;
  return std::unexpected(AudioError::other(fmt::format(
      "{} not found. Place it in the bin/ folder or install to PATH.", kDiarizationCliName)));
}

std::vector<SpeakerTurn> parse_diarization_output(std::string_view output) {
  std::vector<SpeakerTurn> turns;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    std::string_view line =
        output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? output.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty()) continue;

    std::string_view fields[4];
    size_t count = 0;
    std::string_view rest = line;
    while (count < 3) {
      size_t sp = rest.find(' ');
      if (sp == std::string_view::npos) break;
      fields[count++] = rest.substr(0, sp);
      rest.remove_prefix(sp + 1);
    }
    if (count < 3) continue;
    fields[3] = rest;

    auto start = parse_number(fields[0]);
    auto end = parse_number(fields[2]);
    if (!start || fields[1] != "--" || !end) continue;
    std::string_view label = text::trim(fields[3]);
    if (!label.starts_with("speaker_") || !is_label_text(label)) continue;
    if (*start > *end) continue;
    turns.push_back(SpeakerTurn{*start, *end, std::string(label)});
  }
  return turns;
}

std::vector<SpeakerTurn> renumber_speakers(std::vector<SpeakerTurn> turns) {
  std::unordered_map<std::string, size_t> index;
  for (auto& t : turns) {
    auto [it, inserted] = index.try_emplace(t.speaker, index.size());
    t.speaker = fmt::format("speaker_{:02}", it->second);
  }
  return turns;
}

std::vector<SpeakerTurn> merge_minor_speakers(std::vector<SpeakerTurn> turns, size_t k) {
  if (k == 0 || turns.empty()) return turns;

  // Totals per label, in order of first appearance (so ties keep that order).
  std::vector<std::pair<std::string, double>> totals;
  for (const auto& t : turns) {
    auto it = std::find_if(totals.begin(), totals.end(),
                           [&](const auto& e) { return e.first == t.speaker; });
    if (it == totals.end()) {
      totals.emplace_back(t.speaker, 0.0);
      it = totals.end() - 1;
    }
    it->second += t.end_secs - t.start_secs;
  }
  std::stable_sort(totals.begin(), totals.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  const double threshold = std::min(0.15 * totals.front().second, 15.0);
  const size_t n = std::min(k, totals.size());

  std::vector<std::pair<std::string, double>> majors;
  for (size_t i = 0; i < n; ++i) {
    if (i == 0 || totals[i].second >= threshold) majors.push_back(totals[i]);
  }
  if (majors.size() < totals.size()) {
    std::string major_list = "[";
    for (size_t i = 0; i < majors.size(); ++i) {
      if (i) major_list += ", ";
      major_list += fmt::format("\"{}:{:.1f}s\"", majors[i].first, majors[i].second);
    }
    major_list += "]";
    tw::log::info(kDiarizationTarget, "Merging minor speakers into major ones",
                  {{"original", totals.size()},
                   {"major_count", majors.size()},
                   {"threshold_secs", fmt::format("{:.1f}", threshold)},
                   {"major", major_list}});

    std::vector<std::pair<double, size_t>> midpoints;  // (midpoint, index into majors)
    for (const auto& t : turns) {
      for (size_t m = 0; m < majors.size(); ++m) {
        if (majors[m].first == t.speaker) midpoints.emplace_back((t.start_secs + t.end_secs) * 0.5, m);
      }
    }
    auto is_major = [&](const std::string& label) {
      return std::any_of(majors.begin(), majors.end(), [&](const auto& e) { return e.first == label; });
    };
    for (auto& t : turns) {
      if (is_major(t.speaker)) continue;
      double mid = (t.start_secs + t.end_secs) * 0.5;
      size_t best = 0;
      double best_distance = INFINITY;
      for (const auto& [m_mid, m] : midpoints) {
        double d = std::fabs(m_mid - mid);
        if (d < best_distance) {
          best_distance = d;
          best = m;
        }
      }
      t.speaker = majors[best].first;
    }
  }
  return renumber_speakers(std::move(turns));
}

std::expected<std::vector<SpeakerTurn>, AudioError> run_diarization(
    const std::filesystem::path& audio_path, const std::filesystem::path& models_dir,
    const std::filesystem::path& bin_dir, std::string_view cluster_threshold,
    std::optional<uint32_t> expected_speakers) {
  if (auto repaired = repair_wav_header(audio_path); !repaired) {
    return std::unexpected(AudioError(repaired.error()));
  }
  auto cli = find_diarization_cli(bin_dir);
  if (!cli) return std::unexpected(cli.error());

  const auto segmentation = models_dir / "diarization" / "segmentation.onnx";
  const auto embedding = models_dir / "diarization" / "embedding.onnx";
  if (!path_exists(segmentation)) {
    return std::unexpected(AudioError::other("Segmentation model not found. Download diarization models first."));
  }
  if (!path_exists(embedding)) {
    return std::unexpected(AudioError::other("Embedding model not found. Download diarization models first."));
  }
  if (!is_valid_utf8(segmentation.native())) {
    return std::unexpected(AudioError::other("Segmentation model path contains invalid characters"));
  }
  if (!is_valid_utf8(embedding.native())) {
    return std::unexpected(AudioError::other("Embedding model path contains invalid characters"));
  }
  if (!is_valid_utf8(audio_path.native())) {
    return std::unexpected(AudioError::other("Audio path contains invalid characters"));
  }

  const auto fixed = fixed_speaker_count(expected_speakers);
  const unsigned threads = diarization_thread_count(processors::usable());
  if (fixed) tw::log::info(kDiarizationTarget, "Using fixed cluster count for diarization", {{"num_clusters", *fixed}});
  std::vector<std::string> argv{cli->string()};
  auto args = diarization_args(segmentation.string(), embedding.string(), audio_path.string(),
                               cluster_threshold, fixed, threads);
  argv.insert(argv.end(), args.begin(), args.end());

  tw::log::info(kDiarizationTarget, "Running sherpa-onnx speaker diarization",
                {{"cli", cli->string()}, {"audio", audio_path.string()}, {"n_threads", threads}});
  platform::ProcessOptions options;
  options.priority = platform::ProcessPriority::BelowNormal;
  std::optional<uint32_t> child;
  options.on_spawn = [&child](pid_t pid) {
    child = static_cast<uint32_t>(pid);
    register_diarization_pid(*child);
  };
  auto run = platform::run_process(argv, options);
  if (child) unregister_diarization_pid(*child);
  if (platform::ended_by_stop(run)) {
    const std::string cancelled = common::cancelled_by_stop("sherpa-onnx diarization");
    tw::log::info(kDiarizationTarget, cancelled);
    return std::unexpected(AudioError::other(cancelled));
  }
  if (!run) {
    std::string text = IoError::from_errno(run.error().error_number).message();
    if (run.error().kind == platform::ProcessError::Kind::Spawn) {
      return std::unexpected(AudioError::other("Failed to run sherpa-onnx diarization: " + text));
    }
    return std::unexpected(AudioError::other("Failed to wait for sherpa-onnx diarization: " + text));
  }
  if (!run->success()) {
    std::string err = text::utf8_lossy(run->stderr_text);
    std::string status = platform::format_exit_status(*run);
    tw::log::warn(kDiarizationTarget, "sherpa-onnx diarization failed", {{"exit_code", status}, {"stderr", err}});
    return std::unexpected(AudioError::other(fmt::format("sherpa-onnx diarization exited with {}: {}",
                                                         status, text::first_chars_unchecked(err, 500))));
  }
  auto turns = parse_diarization_output(text::utf8_lossy(run->stdout_text));
  if (turns.empty()) {
    tw::log::warn(kDiarizationTarget, "sherpa-onnx diarization produced no segments");
    return std::unexpected(AudioError::other("Diarization produced no speaker segments"));
  }
  tw::log::info(kDiarizationTarget, "Diarization raw output",
                {{"segments", turns.size()}, {"speakers", distinct_labels(turns)}});
  auto merged = merge_minor_speakers(std::move(turns), fixed ? *fixed : 6);
  tw::log::info(kDiarizationTarget, "Diarization after speaker merge",
                {{"segments", merged.size()}, {"speakers", distinct_labels(merged)}});
  return merged;
}

}  // namespace tw::audio
