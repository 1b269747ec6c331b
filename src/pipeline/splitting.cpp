// Segment splitting at speaker changes, by word timings or by sharing words out.
#include "pipeline/splitting.hpp"

#include "common/log.hpp"
#include "pipeline/attribution.hpp"
#include "pipeline/detail/channel_stream.hpp"
#include "common/text.hpp"
#include "records/json.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tw::pipeline {

namespace {
constexpr std::string_view kSplittingTarget = "tallywick_lib::pipeline::helpers";
constexpr std::size_t kWindowSamples = 32000;
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

double length_ratio(std::string_view a, std::string_view b) {
  const std::size_t longer = std::max(a.size(), b.size());
  if (longer == 0) return 1.0;
  return static_cast<double>(std::min(a.size(), b.size())) / static_cast<double>(longer);
}

// Rounds to nearest, halves away from zero, into a count of at least 1; NaN counts as 1.
std::size_t share_count(double value) {
  const double rounded = std::round(value);
  if (!(rounded >= 1.0)) return 1;
  if (rounded >= 1e18) return static_cast<std::size_t>(1e18);
  return static_cast<std::size_t>(rounded);
}

// Shares the segment's words among the spans in proportion to their durations.
std::vector<TranscriptSegment> share_words(const TranscriptSegment& segment, const std::vector<SpeakerSpan>& spans) {
  const auto words = text::split_words(segment.text);
  std::vector<TranscriptSegment> parts;
  const std::size_t n = spans.size();
  const std::size_t total_words = words.size();
  if (n == 0 || total_words == 0) return parts;
  double total_secs = 0.0;
  for (const auto& span : spans) total_secs += span.end - span.start;
  const std::size_t default_share =
      share_count(static_cast<double>(total_words) / static_cast<double>(n));

  std::size_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t remainder = total_words - next;
    std::size_t take = 0;
    if (i + 1 == n) {
      take = remainder;
    } else if (total_secs > 0.0) {
      const double duration = spans[i].end - spans[i].start;
      take = std::min(share_count(duration / total_secs * static_cast<double>(total_words)), remainder);
    } else {
      take = std::min(default_share, remainder);
    }
    if (take == 0) continue;
    std::vector<std::string_view> mine(words.begin() + static_cast<std::ptrdiff_t>(next),
                                       words.begin() + static_cast<std::ptrdiff_t>(next + take));
    next += take;
    TranscriptSegment part = segment;
    part.start_secs = spans[i].start;
    part.end_secs = spans[i].end;
    part.text = text::join(mine, " ");
    part.speaker_label = spans[i].label;
    parts.push_back(std::move(part));
  }
  return parts;
}

const TimedSegment* timed_at(const std::vector<TimedSegment>& timed, std::size_t i) {
  return i < timed.size() ? &timed[i] : nullptr;
}

struct Window {
  double start;
  double end;
  bool you;
};

}  // namespace

std::string normalize_for_token_match(std::string_view value) {
  return text::to_lower(text::collapse_whitespace(value));
}

std::vector<SpeakerSpan> overlapping_turns(const std::vector<SpeakerTurn>& turns, const TranscriptSegment& segment) {
  std::vector<SpeakerSpan> spans;
  for (const auto& turn : turns) {
    const double start = std::max(turn.start_secs, segment.start_secs);
    const double end = std::min(turn.end_secs, segment.end_secs);
    if (end - start > 0.01) spans.push_back({start, end, turn.speaker});
  }
  return spans;
}

std::optional<std::vector<TranscriptSegment>> split_segment_by_tokens(const TranscriptSegment& segment,
                                                                      const TimedSegment* timed,
                                                                      const std::vector<SpeakerSpan>& spans) {
  if (timed == nullptr) {
    log::debug(kSplittingTarget, "Token split: no timed_segment at index", {{"seg_start", segment.start_secs}});
    return std::nullopt;
  }
  // The recogniser's own markers are no speech, wherever its tokens came from.
  std::vector<transcription::TimedToken> tokens;
  for (const auto& token : timed->tokens) {
    if (!transcription::is_recogniser_marker(token.text)) tokens.push_back(token);
  }
  if (tokens.empty() || spans.empty()) {
    log::debug(kSplittingTarget, "Token split: empty tokens or splits",
               {{"seg_start", segment.start_secs}, {"tokens", tokens.size()}, {"splits", spans.size()}});
    return std::nullopt;
  }
  std::string concatenated;
  for (const auto& token : tokens) concatenated.append(token.text);
  // A character the tokens hold only in halves (bytes, or replacement characters the
  // segment's text does not have) would be stored broken: the words are shared out instead.
  if (!records::is_valid_utf8(concatenated) ||
      (concatenated.find(kReplacementCharacter) != std::string::npos &&
       segment.text.find(kReplacementCharacter) == std::string::npos)) {
    log::debug(kSplittingTarget, "Token split: tokens hold a broken character", {{"seg_start", segment.start_secs}});
    return std::nullopt;
  }
  const std::string a = normalize_for_token_match(concatenated);
  const std::string b = normalize_for_token_match(segment.text);
  if (a != b) {
    log::debug(kSplittingTarget, "Token split: text normalization mismatch — using fuzzy match",
               {{"seg_start", segment.start_secs},
                {"token_len", a.size()},
                {"seg_len", b.size()},
                {"token_preview", text::first_chars(a, 80)},
                {"seg_preview", text::first_chars(b, 80)}});
    const double ratio = length_ratio(a, b);
    if (ratio < 0.85) {
      log::debug(kSplittingTarget, fmt::format("Token split: length ratio {:.2f} too low, giving up", ratio),
                 {{"seg_start", segment.start_secs}});
      return std::nullopt;
    }
  }

  std::vector<std::vector<std::size_t>> assigned(spans.size());
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    const auto& token = tokens[t];
    const double mid = (token.start_secs + token.end_secs) * 0.5;
    std::optional<std::size_t> chosen;
    for (std::size_t s = 0; s < spans.size(); ++s) {
      if (spans[s].start - 0.05 <= mid && mid <= spans[s].end + 0.05) {
        chosen = s;
        break;
      }
    }
    if (!chosen) {
      if (spans.size() == 1) {
        chosen = 0;
      } else {
        double best = -1.0;
        for (std::size_t s = 0; s < spans.size(); ++s) {
          double overlap = std::min(token.end_secs, spans[s].end) - std::max(token.start_secs, spans[s].start);
          if (!(overlap > 0.0)) overlap = 0.0;
          if (overlap >= best) {
            best = overlap;
            chosen = s;
          }
        }
      }
    }
    assigned[*chosen].push_back(t);
  }

  std::vector<TranscriptSegment> parts;
  for (std::size_t s = 0; s < spans.size(); ++s) {
    if (assigned[s].empty()) continue;
    std::string joined;
    for (auto t : assigned[s]) joined.append(tokens[t].text);
    // A part that would end or begin inside a character is no cut to make.
    if (!records::is_valid_utf8(joined)) {
      log::debug(kSplittingTarget, "Token split: a cut falls inside a character", {{"seg_start", segment.start_secs}});
      return std::nullopt;
    }
    const auto trimmed = text::trim(joined);
    if (trimmed.empty()) continue;
    TranscriptSegment part = segment;
    part.start_secs = spans[s].start;
    part.end_secs = spans[s].end;
    part.text = std::string(trimmed);
    part.speaker_label = spans[s].label;
    parts.push_back(std::move(part));
  }
  if (parts.empty()) return std::nullopt;

  std::vector<std::string_view> texts;
  for (const auto& p : parts) texts.push_back(p.text);
  const std::string rebuilt = normalize_for_token_match(text::join(texts, " "));
  if (rebuilt == b || length_ratio(rebuilt, b) >= 0.85) return parts;
  log::debug(kSplittingTarget, "Token split: reconstructed text too different from original",
             {{"seg_start", segment.start_secs}});
  return std::nullopt;
}

namespace {

// The split itself, given each long segment's 2 s windows (with their sides).
template <typename WindowsOf>
std::vector<TranscriptSegment> split_by_windows(std::vector<TranscriptSegment> segments,
                                                const std::vector<TimedSegment>& timed, WindowsOf windows_of) {
  const std::size_t original = segments.size();
  std::vector<TranscriptSegment> out;
  out.reserve(segments.size());
  std::size_t splits = 0;
  std::vector<Window> windows;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto& segment = segments[i];
    if (segment.end_secs - segment.start_secs < 8.0) {
      out.push_back(std::move(segment));
      continue;
    }
    windows.clear();
    windows_of(i, windows);
    if (windows.size() < 2) {
      out.push_back(std::move(segment));
      continue;
    }
    std::vector<Window> runs;
    for (const auto& w : windows) {
      if (!runs.empty() && runs.back().you == w.you) {
        runs.back().end = w.end;
      } else {
        runs.push_back(w);
      }
    }
    if (runs.size() < 2) {
      out.push_back(std::move(segment));
      continue;
    }
    std::erase_if(runs, [](const Window& r) { return r.end - r.start < 1.5; });
    if (runs.size() < 2) {
      out.push_back(std::move(segment));
      continue;
    }
    std::vector<SpeakerSpan> spans;
    spans.reserve(runs.size());
    for (const auto& r : runs) spans.push_back({r.start, r.end, r.you ? "You" : "Remote"});

    if (auto parts = split_segment_by_tokens(segment, timed_at(timed, i), spans)) {
      for (auto& p : *parts) out.push_back(std::move(p));
      ++splits;
      continue;
    }
    auto shared = share_words(segment, spans);
    if (shared.empty()) {
      out.push_back(std::move(segment));
      continue;
    }
    for (auto& p : shared) {
      out.push_back(std::move(p));
      ++splits;
    }
  }
  if (splits > 0) {
    log::info(kSplittingTarget, "Split long dual-source segments at speaker boundaries",
              {{"original_segments", original}, {"result_segments", out.size()}, {"splits_made", splits}});
  }
  return out;
}

bool you_by_levels(double mic_level, double lb_level) { return mic_level / (lb_level + mic_level + 1e-10) > 0.55; }

}  // namespace

std::vector<TranscriptSegment> split_dual_source_segments(std::vector<TranscriptSegment> segments,
                                                          const std::vector<TimedSegment>& timed,
                                                          std::span<const int16_t> mic,
                                                          std::span<const int16_t> loopback) {
  const std::size_t limit = std::max(mic.size(), loopback.size());
  auto windows_of = [&](std::size_t i, std::vector<Window>& windows) {
    const auto& segment = segments[i];
    const std::size_t z = sample_index(segment.end_secs, limit);
    for (std::size_t a = sample_index(segment.start_secs, limit); a < z;) {
      const std::size_t end = std::min(a + kWindowSamples, z);
      const double mic_level = range_rms(mic, a, std::min(end, mic.size()));
      const double lb_level = range_rms(loopback, a, std::min(end, loopback.size()));
      windows.push_back({static_cast<double>(a) / kChannelSampleRate, static_cast<double>(end) / kChannelSampleRate,
                         you_by_levels(mic_level, lb_level)});
      a = end;
    }
  };
  // The windows read the segments before the split moves them.
  std::vector<std::vector<Window>> all(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].end_secs - segments[i].start_secs < 8.0) continue;
    windows_of(i, all[i]);
  }
  return split_by_windows(std::move(segments), timed,
                          [&](std::size_t i, std::vector<Window>& windows) { windows = std::move(all[i]); });
}

std::expected<DualSourceWindows, std::string> measure_dual_source_windows(
    const std::vector<std::pair<double, double>>& times, const std::filesystem::path& mic_path,
    const std::filesystem::path& loopback_path) {
  auto mic = detail::ChannelStream::open(mic_path);
  if (!mic) return std::unexpected(mic.error());
  auto lb = detail::ChannelStream::open(loopback_path);
  if (!lb) return std::unexpected(lb.error());

  // The windows of every long segment, from its start towards its end, made as the read
  // reaches them (without a limit: a window past the longer file never gets made).
  constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
  DualSourceWindows out;
  auto& sums = out.of_segment;
  sums.resize(times.size());
  struct Range {
    std::size_t s, e, index;
    std::size_t next_a;
  };
  std::vector<Range> ranges;
  for (std::size_t i = 0; i < times.size(); ++i) {
    const auto [start_secs, end_secs] = times[i];
    if (end_secs - start_secs < 8.0) continue;
    const std::size_t z = sample_index(end_secs, kNoLimit);
    const std::size_t s = sample_index(start_secs, kNoLimit);
    if (s < z) ranges.push_back({s, z, i, s});
  }
  std::stable_sort(ranges.begin(), ranges.end(), [](const Range& l, const Range& r) { return l.s < r.s; });

  std::vector<std::size_t> active;  // into ranges
  std::size_t next = 0, pos = 0;
  for (;;) {
    auto mb = mic->next();
    if (!mb) return std::unexpected(mb.error());
    auto lbb = lb->next();
    if (!lbb) return std::unexpected(lbb.error());
    if (mb->empty() && lbb->empty()) break;
    const std::size_t mic_to = pos + mb->size(), lb_to = pos + lbb->size();
    const std::size_t block_end = std::max(mic_to, lb_to);
    while (next < ranges.size() && ranges[next].s < block_end) active.push_back(next++);
    for (std::size_t r : active) {
      auto& range = ranges[r];
      auto& windows = sums[range.index];
      while (range.next_a < range.e && range.next_a < block_end) {
        const std::size_t end = range.e - range.next_a > kWindowSamples ? range.next_a + kWindowSamples : range.e;
        windows.push_back({range.next_a, end});
        range.next_a = end;
      }
      for (auto& w : windows) {
        if (w.end <= pos) continue;
        if (w.a >= block_end) break;
        const std::size_t from = std::max(w.a, pos);
        w.mic_sq = detail::add_squares(w.mic_sq, *mb, pos, from, std::max(from, std::min(w.end, mic_to)));
        w.lb_sq = detail::add_squares(w.lb_sq, *lbb, pos, from, std::max(from, std::min(w.end, lb_to)));
      }
    }
    std::erase_if(active, [&](std::size_t r) { return ranges[r].e <= block_end; });
    pos = block_end;
  }
  out.mic_size = mic->total();
  out.lb_size = lb->total();
  return out;
}

std::vector<TranscriptSegment> split_dual_source_segments_by_windows(std::vector<TranscriptSegment> segments,
                                                                     const std::vector<TimedSegment>& timed,
                                                                     const DualSourceWindows& measured) {
  const std::size_t mic_size = measured.mic_size, lb_size = measured.lb_size;
  const std::size_t limit = std::max(mic_size, lb_size);
  auto level = [](double sq, std::size_t a, std::size_t end) {
    return end > a ? std::sqrt(sq / static_cast<double>(end - a)) : 0.0;
  };
  return split_by_windows(std::move(segments), timed, [&](std::size_t i, std::vector<Window>& windows) {
    if (i >= measured.of_segment.size()) return;
    for (const auto& w : measured.of_segment[i]) {
      if (w.a >= limit) break;
      const std::size_t end = std::min(w.end, limit);
      windows.push_back({static_cast<double>(w.a) / kChannelSampleRate, static_cast<double>(end) / kChannelSampleRate,
                         you_by_levels(level(w.mic_sq, w.a, std::min(end, mic_size)),
                                       level(w.lb_sq, w.a, std::min(end, lb_size)))});
    }
  });
}

std::vector<std::pair<double, double>> segment_times(const std::vector<TranscriptSegment>& segments) {
  std::vector<std::pair<double, double>> times;
  times.reserve(segments.size());
  for (const auto& s : segments) times.emplace_back(s.start_secs, s.end_secs);
  return times;
}

std::expected<std::vector<TranscriptSegment>, std::string> split_dual_source_segments_from_files(
    std::vector<TranscriptSegment> segments, const std::vector<TimedSegment>& timed,
    const std::filesystem::path& mic_path, const std::filesystem::path& loopback_path) {
  auto measured = measure_dual_source_windows(segment_times(segments), mic_path, loopback_path);
  if (!measured) return std::unexpected(measured.error());
  return split_dual_source_segments_by_windows(std::move(segments), timed, *measured);
}

std::vector<TranscriptSegment> split_segments_by_diarization(std::vector<TranscriptSegment> segments,
                                                             const std::vector<TimedSegment>& timed,
                                                             const std::vector<SpeakerTurn>& turns) {
  if (turns.empty()) return segments;
  const std::size_t original = segments.size();
  std::vector<TranscriptSegment> out;
  out.reserve(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto& segment = segments[i];
    auto spans = overlapping_turns(turns, segment);
    if (spans.empty()) {
      const double mid = (segment.start_secs + segment.end_secs) / 2.0;
      const SpeakerTurn* nearest = &turns.front();
      double best = std::abs((nearest->start_secs + nearest->end_secs) / 2.0 - mid);
      for (std::size_t t = 1; t < turns.size(); ++t) {
        const double distance = std::abs((turns[t].start_secs + turns[t].end_secs) / 2.0 - mid);
        if (distance < best) {
          best = distance;
          nearest = &turns[t];
        }
      }
      segment.speaker_label = nearest->speaker;
      out.push_back(std::move(segment));
      continue;
    }
    const bool one_label = std::all_of(spans.begin(), spans.end(),
                                       [&](const SpeakerSpan& s) { return s.label == spans.front().label; });
    if (one_label) {
      segment.speaker_label = spans.front().label;
      out.push_back(std::move(segment));
      continue;
    }
    // NaN starts sort last so the comparison stays a strict weak order.
    auto key = [](double v) { return std::isnan(v) ? HUGE_VAL : v; };
    std::stable_sort(spans.begin(), spans.end(),
                     [&](const SpeakerSpan& x, const SpeakerSpan& y) { return key(x.start) < key(y.start); });
    std::vector<SpeakerSpan> merged;
    for (auto& span : spans) {
      if (!merged.empty() && merged.back().label == span.label && std::abs(span.start - merged.back().end) < 0.05) {
        merged.back().end = std::max(merged.back().end, span.end);
      } else {
        merged.push_back(std::move(span));
      }
    }
    if (auto parts = split_segment_by_tokens(segment, timed_at(timed, i), merged)) {
      for (auto& p : *parts) out.push_back(std::move(p));
      continue;
    }
    auto shared = share_words(segment, merged);
    if (shared.empty()) {
      segment.speaker_label = merged.front().label;
      out.push_back(std::move(segment));
      continue;
    }
    for (auto& p : shared) out.push_back(std::move(p));
  }
  log::info(kSplittingTarget, "Split transcript segments by diarization boundaries",
            {{"original_segments", original}, {"split_segments", out.size()}});
  return out;
}

}  // namespace tw::pipeline
