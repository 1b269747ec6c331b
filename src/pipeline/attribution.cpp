// "You" / "Remote" attribution from the channel files, flicker smoothing, remote naming.
#include "pipeline/attribution.hpp"

#include "common/log.hpp"
#include "transcription/wav_reader.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <system_error>

namespace tw::pipeline {

namespace {
constexpr std::string_view kTarget = "tallywick_lib::pipeline::helpers";

bool exists_entry(const std::filesystem::path& p) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(p, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}
}  // namespace

std::optional<ChannelPaths> channel_paths(const std::filesystem::path& audio_path) {
  const auto name = audio_path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::string stem = audio_path.stem().string();
  if (stem.empty()) return std::nullopt;
  std::filesystem::path folder = audio_path.parent_path();
  if (folder.empty()) folder = ".";
  return ChannelPaths{folder / (stem + "_mic.wav"), folder / (stem + "_lb.wav")};
}

std::size_t sample_index(double secs, std::size_t limit) {
  // Guarding before the conversion: a NaN, infinite or huge time would otherwise be
  // undefined behaviour or an index far past the samples.
  if (!(secs > 0.0)) return 0;
  const double index = secs * kChannelSampleRate;
  if (!(index < static_cast<double>(limit))) return limit;
  return static_cast<std::size_t>(index);
}

double range_rms(std::span<const int16_t> samples, std::size_t begin, std::size_t end) {
  end = std::min(end, samples.size());
  if (begin >= end) return 0.0;
  double sum = 0.0;
  for (std::size_t i = begin; i < end; ++i) {
    const double v = samples[i];
    sum += v * v;
  }
  return std::sqrt(sum / static_cast<double>(end - begin));
}

std::expected<std::vector<int16_t>, std::string> read_wav_i16(const std::filesystem::path& path) {
  auto reader = transcription::WavReader::open(path);
  if (!reader) return std::unexpected(fmt::format("Failed to open {}: {}", path.string(), reader.error()));
  // The reader yields integers divided by 2^(bits - 1); scaling back by 2^15 restores
  // 16-bit samples exactly and maps other depths onto the 16-bit range.
  std::vector<int16_t> samples;
  samples.reserve(static_cast<std::size_t>(std::min<uint64_t>(reader->len(), 1ULL << 32)));
  std::vector<float> block(1 << 16);
  while (true) {
    auto got = reader->read(block);
    if (!got) return std::unexpected(fmt::format("Failed to read samples: {}", got.error()));
    const std::size_t old_size = samples.size();
    samples.resize(old_size + *got);
    int16_t* dst = samples.data() + old_size;
    for (std::size_t i = 0; i < *got; ++i) {
      const float scaled = std::nearbyint(block[i] * 32768.0f);
      // Float files may hold NaN; it reads as silence rather than an undefined conversion.
      dst[i] = std::isnan(scaled) ? int16_t{0}
                                  : static_cast<int16_t>(scaled >= 32767.0f    ? 32767.0f
                                                         : scaled <= -32768.0f ? -32768.0f
                                                                               : scaled);
    }
    if (*got < block.size()) break;
  }
  return samples;
}

void assign_segment_speaker(std::vector<TranscriptSegment>& segments, std::span<const int16_t> mic,
                            std::span<const int16_t> loopback) {
  const std::size_t limit = std::max(mic.size(), loopback.size());
  for (auto& segment : segments) {
    const std::size_t s = sample_index(segment.start_secs, limit);
    const std::size_t e = sample_index(segment.end_secs, limit);
    const std::size_t mic_end = std::min(e, mic.size());
    const std::size_t lb_end = std::min(e, loopback.size());
    const double mic_rms = range_rms(mic, s, mic_end);
    const double lb_rms = range_rms(loopback, s, lb_end);

    double compensated = lb_rms;
    if (lb_rms >= 1.0 && mic_rms >= 1.0) {
      const std::size_t mic_len = mic_end > s ? mic_end - s : 0;
      const std::size_t lb_len = lb_end > s ? lb_end - s : 0;
      const std::size_t n = std::min(mic_len, lb_len);
      if (n > 0) {
        const std::size_t step = std::max<std::size_t>(n / 160, 1);
        double dot = 0.0;
        double a = 0.0;
        double b = 0.0;
        for (std::size_t k = 0; k < n; k += step) {
          const double m = mic[s + k];
          const double l = loopback[s + k];
          dot += m * l;
          a += m * m;
          b += l * l;
        }
        const double norm = std::sqrt(a * b);
        const double correlation = norm < 1e-10 ? 0.0 : dot / norm;
        if (correlation >= 0.1) {
          const double estimate = mic_rms * std::min(correlation, 0.8);
          compensated = std::max(lb_rms - std::min(0.5 * lb_rms, estimate), 0.0);
        }
      }
    }
    const double mic_ratio = mic_rms / (compensated + mic_rms + 1e-10);
    segment.speaker_label = mic_ratio > 0.55 ? "You" : "Remote";
    log::trace(kTarget, "Speaker assignment for segment",
               {{"start", segment.start_secs},
                {"end", segment.end_secs},
                {"mic_rms", mic_rms},
                {"lb_rms", lb_rms},
                {"lb_rms_compensated", compensated},
                {"mic_ratio", mic_ratio},
                {"label", segment.speaker_label}});
  }
}

void assign_dual_source_speakers(std::vector<TranscriptSegment>& segments,
                                 const std::filesystem::path& audio_path) {
  if (segments.empty()) return;
  for (const auto& s : segments) {
    if (s.speaker_label != "speaker_0") return;
  }
  const auto paths = channel_paths(audio_path);
  if (!paths) return;
  if (!exists_entry(paths->mic) || !exists_entry(paths->loopback)) {
    log::debug(kTarget, "No channel WAV files found — skipping speaker assignment");
    return;
  }
  auto mic = read_wav_i16(paths->mic);
  if (!mic) {
    log::warn(kTarget, "Failed to read mic channel WAV", {{"error", mic.error()}});
    return;
  }
  auto loopback = read_wav_i16(paths->loopback);
  if (!loopback) {
    log::warn(kTarget, "Failed to read loopback channel WAV", {{"error", loopback.error()}});
    return;
  }
  assign_segment_speaker(segments, *mic, *loopback);
  log::info(kTarget, "Speaker assignment complete",
            {{"you", count_you_segments(segments)}, {"remote", count_remote_segments(segments)}});
}

std::size_t smooth_speaker_labels(std::vector<TranscriptSegment>& segments, double flicker_limit_secs) {
  if (segments.size() < 3) return 0;
  auto is_you = [](const std::string& label) { return label == "You"; };
  struct Change {
    std::size_t index;
    std::string new_label;
  };
  std::vector<Change> changes;
  for (std::size_t i = 1; i + 1 < segments.size(); ++i) {
    const auto& prev = segments[i - 1];
    const auto& cur = segments[i];
    const auto& next = segments[i + 1];
    const double duration = cur.end_secs - cur.start_secs;
    const bool side_prev = is_you(prev.speaker_label);
    const bool side_next = is_you(next.speaker_label);
    if (duration < flicker_limit_secs && side_prev == side_next && is_you(cur.speaker_label) != side_prev) {
      changes.push_back({i, prev.speaker_label});
    }
  }
  for (auto& change : changes) {
    auto& segment = segments[change.index];
    log::debug(kTarget, "Smoothed flicker segment",
               {{"index", change.index},
                {"old_label", segment.speaker_label},
                {"new_label", change.new_label},
                {"start", segment.start_secs},
                {"end", segment.end_secs}});
    segment.speaker_label = std::move(change.new_label);
  }
  if (!changes.empty()) log::info(kTarget, "Speaker label smoothing applied", {{"smoothed", changes.size()}});
  return changes.size();
}

void label_remote_speakers(std::vector<TranscriptSegment>& segments, const std::vector<SpeakerTurn>& turns) {
  if (segments.empty() || turns.empty()) return;
  std::vector<std::string> labels;
  labels.reserve(turns.size());
  for (const auto& t : turns) labels.push_back(t.speaker);
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  std::map<std::string, std::string, std::less<>> names;
  for (std::size_t k = 0; k < labels.size(); ++k) names[labels[k]] = fmt::format("Remote {}", k + 1);

  for (auto& segment : segments) {
    if (segment.speaker_label != "Remote") continue;
    const SpeakerTurn* best = nullptr;
    double best_overlap = 0.0;
    for (const auto& turn : turns) {
      double overlap = std::min(segment.end_secs, turn.end_secs) - std::max(segment.start_secs, turn.start_secs);
      if (!(overlap > 0.0)) overlap = 0.0;
      if (overlap > best_overlap) {
        best_overlap = overlap;
        best = &turn;
      }
    }
    if (best != nullptr && best_overlap > 0.01) segment.speaker_label = names.find(best->speaker)->second;
  }
}

std::size_t count_you_segments(const std::vector<TranscriptSegment>& segments) {
  return static_cast<std::size_t>(
      std::count_if(segments.begin(), segments.end(), [](const auto& s) { return s.speaker_label == "You"; }));
}

std::size_t count_remote_segments(const std::vector<TranscriptSegment>& segments) {
  return static_cast<std::size_t>(
      std::count_if(segments.begin(), segments.end(), [](const auto& s) { return s.speaker_label == "Remote"; }));
}

}  // namespace tw::pipeline
