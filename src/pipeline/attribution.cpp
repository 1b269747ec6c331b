// "You" / "Remote" attribution from the channel files, flicker smoothing, remote naming.
#include "pipeline/attribution.hpp"

#include "common/fs.hpp"
#include "common/log.hpp"
#include "pipeline/detail/channel_stream.hpp"
#include "recording_files/recording_files.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <system_error>

namespace tw::pipeline {

namespace {
constexpr std::string_view kAttributionTarget = "tallywick_lib::pipeline::helpers";

}  // namespace

std::optional<ChannelPaths> channel_paths(const std::filesystem::path& audio_path) {
  const auto name = audio_path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::string stem = audio_path.stem().string();
  if (stem.empty()) return std::nullopt;
  const auto files = recording_files::source_files(audio_path);
  return ChannelPaths{files.mic, files.lb};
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

namespace {

// The label of one segment from its two levels and the sampled correlation sums, with its
// trace line.
void label_segment(TranscriptSegment& segment, double mic_rms, double lb_rms, bool correlated, double dot, double a,
                   double b) {
  double compensated = lb_rms;
  if (lb_rms >= 1.0 && mic_rms >= 1.0 && correlated) {
    const double norm = std::sqrt(a * b);
    const double correlation = norm < 1e-10 ? 0.0 : dot / norm;
    if (correlation >= 0.1) {
      const double estimate = mic_rms * std::min(correlation, 0.8);
      compensated = std::max(lb_rms - std::min(0.5 * lb_rms, estimate), 0.0);
    }
  }
  const double mic_ratio = mic_rms / (compensated + mic_rms + 1e-10);
  segment.speaker_label = mic_ratio > 0.55 ? "You" : "Remote";
  log::trace(kAttributionTarget, "Speaker assignment for segment",
             {{"start", segment.start_secs},
              {"end", segment.end_secs},
              {"mic_rms", mic_rms},
              {"lb_rms", lb_rms},
              {"lb_rms_compensated", compensated},
              {"mic_ratio", mic_ratio},
              {"label", segment.speaker_label}});
}

std::size_t correlation_step(std::size_t n) { return std::max<std::size_t>(n / 160, 1); }

}  // namespace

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
    const std::size_t mic_len = mic_end > s ? mic_end - s : 0;
    const std::size_t lb_len = lb_end > s ? lb_end - s : 0;
    const std::size_t n = std::min(mic_len, lb_len);
    double dot = 0.0, a = 0.0, b = 0.0;
    if (lb_rms >= 1.0 && mic_rms >= 1.0) {
      for (std::size_t k = 0; k < n; k += correlation_step(n)) {
        const double m = mic[s + k];
        const double l = loopback[s + k];
        dot += m * l;
        a += m * m;
        b += l * l;
      }
    }
    label_segment(segment, mic_rms, lb_rms, n > 0, dot, a, b);
  }
}

namespace {

// Per segment: its sample range and what the in-memory rule sums over it, gathered block
// by block in the same order, so every sum comes out bit for bit the same.
struct SegmentSums {
  std::size_t s = 0, e = 0;
  std::size_t step = 1;     // the correlation stride if both files reach e
  std::size_t next_k = 0;   // next sampled offset from s
  double mic_sq = 0.0, lb_sq = 0.0;
  double dot = 0.0, a = 0.0, b = 0.0;
};

}  // namespace

std::expected<void, std::string> assign_segment_speaker_from_files(std::vector<TranscriptSegment>& segments,
                                                                   const std::filesystem::path& mic_path,
                                                                   const std::filesystem::path& loopback_path,
                                                                   std::string* failed_channel) {
  auto fail = [&](const char* channel, std::string error) -> std::expected<void, std::string> {
    if (failed_channel) *failed_channel = channel;
    return std::unexpected(std::move(error));
  };
  auto mic = detail::ChannelStream::open(mic_path);
  if (!mic) return fail("mic", mic.error());
  auto lb = detail::ChannelStream::open(loopback_path);
  if (!lb) return fail("loopback", lb.error());

  // Any limit at or above both lengths gives the ranges the in-memory rule gives: past
  // the longer file both levels are 0 either way.
  constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
  std::vector<SegmentSums> sums(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto& x = sums[i];
    x.s = sample_index(segments[i].start_secs, kNoLimit);
    x.e = sample_index(segments[i].end_secs, kNoLimit);
    x.step = correlation_step(x.e > x.s ? x.e - x.s : 0);
  }
  std::vector<std::size_t> order(segments.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t l, std::size_t r) { return sums[l].s < sums[r].s; });

  std::vector<std::size_t> active;
  std::size_t next_segment = 0;
  std::size_t pos = 0;
  for (;;) {
    auto mb = mic->next();
    if (!mb) return fail("mic", mb.error());
    auto lbb = lb->next();
    if (!lbb) return fail("loopback", lbb.error());
    if (mb->empty() && lbb->empty()) break;
    const std::size_t mic_to = pos + mb->size(), lb_to = pos + lbb->size();
    const std::size_t block_end = std::max(mic_to, lb_to);
    while (next_segment < order.size() && sums[order[next_segment]].s < block_end)
      active.push_back(order[next_segment++]);
    for (std::size_t idx : active) {
      auto& x = sums[idx];
      const std::size_t from = std::max(x.s, pos);
      x.mic_sq = detail::add_squares(x.mic_sq, *mb, pos, from, std::max(from, std::min(x.e, mic_to)));
      x.lb_sq = detail::add_squares(x.lb_sq, *lbb, pos, from, std::max(from, std::min(x.e, lb_to)));
      // The sampled positions that both blocks hold.
      const std::size_t both_to = std::min({x.e, mic_to, lb_to});
      while (x.s + x.next_k < both_to) {
        const std::size_t p = x.s + x.next_k;
        if (p >= pos) {
          const double m = (*mb)[p - pos];
          const double l = (*lbb)[p - pos];
          x.dot += m * l;
          x.a += m * m;
          x.b += l * l;
        }
        x.next_k += x.step;
      }
    }
    std::erase_if(active, [&](std::size_t idx) { return sums[idx].e <= block_end; });
    pos = block_end;
  }

  const std::size_t mic_size = mic->total(), lb_size = lb->total();
  struct Levels {
    double mic_rms, lb_rms;
    bool correlated;
  };
  std::vector<Levels> levels(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto& x = sums[i];
    const std::size_t mic_end = std::min(x.e, mic_size), lb_end = std::min(x.e, lb_size);
    const double mic_rms = x.s < mic_end ? std::sqrt(x.mic_sq / static_cast<double>(mic_end - x.s)) : 0.0;
    const double lb_rms = x.s < lb_end ? std::sqrt(x.lb_sq / static_cast<double>(lb_end - x.s)) : 0.0;
    const std::size_t n = std::min(mic_end > x.s ? mic_end - x.s : 0, lb_end > x.s ? lb_end - x.s : 0);
    if (n > 0 && n != x.e - x.s && lb_rms >= 1.0 && mic_rms >= 1.0) {
      // A file ended inside the segment, so its stride was not the one assumed while
      // streaming: read the sampled positions again.
      std::vector<std::size_t> positions;
      for (std::size_t k = 0; k < n; k += correlation_step(n)) positions.push_back(x.s + k);
      auto m = mic->at(positions);
      if (!m) return fail("mic", m.error());
      auto l = lb->at(positions);
      if (!l) return fail("loopback", l.error());
      x.dot = x.a = x.b = 0.0;
      for (std::size_t k = 0; k < positions.size(); ++k) {
        const double mv = (*m)[k], lv = (*l)[k];
        x.dot += mv * lv;
        x.a += mv * mv;
        x.b += lv * lv;
      }
    }
    levels[i] = {mic_rms, lb_rms, n > 0};
  }
  // Labels change only once everything was read.
  for (std::size_t i = 0; i < segments.size(); ++i)
    label_segment(segments[i], levels[i].mic_rms, levels[i].lb_rms, levels[i].correlated, sums[i].dot, sums[i].a,
                  sums[i].b);
  return {};
}

void assign_dual_source_speakers(std::vector<TranscriptSegment>& segments,
                                 const std::filesystem::path& audio_path) {
  if (segments.empty()) return;
  for (const auto& s : segments) {
    if (s.speaker_label != "speaker_0") return;
  }
  const auto paths = channel_paths(audio_path);
  if (!paths) return;
  if (!entry_exists(paths->mic) || !entry_exists(paths->loopback)) {
    log::debug(kAttributionTarget, "No channel WAV files found — skipping speaker assignment");
    return;
  }
  // Both files are streamed in blocks, so memory stays small whatever the length.
  std::string failed;
  if (auto r = assign_segment_speaker_from_files(segments, paths->mic, paths->loopback, &failed); !r) {
    log::warn(kAttributionTarget, failed == "mic" ? "Failed to read mic channel WAV" : "Failed to read loopback channel WAV",
              {{"error", r.error()}});
    return;
  }
  log::info(kAttributionTarget, "Speaker assignment complete",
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
    log::debug(kAttributionTarget, "Smoothed flicker segment",
               {{"index", change.index},
                {"old_label", segment.speaker_label},
                {"new_label", change.new_label},
                {"start", segment.start_secs},
                {"end", segment.end_secs}});
    segment.speaker_label = std::move(change.new_label);
  }
  if (!changes.empty()) log::info(kAttributionTarget, "Speaker label smoothing applied", {{"smoothed", changes.size()}});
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
