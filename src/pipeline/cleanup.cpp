// Segment clean-up, same-speaker merging and orphan absorption.
#include "pipeline/cleanup.hpp"

#include "common/log.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <optional>

namespace tw::pipeline {

namespace {

constexpr std::string_view kCleanupTarget = "tallywick_lib::pipeline::helpers";

// Index of the first ASCII-case-insensitive occurrence of `needle` at or after `from`.
std::size_t ifind(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  if (needle.empty() || hay.size() < needle.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (text::ascii_iequals(hay.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

// Removes every non-overlapping occurrence, left to right, in one pass: text that only
// forms an occurrence once another is cut out stays.
std::string iremove_all(std::string_view hay, std::string_view needle) {
  std::string out;
  out.reserve(hay.size());
  std::size_t pos = 0;
  while (true) {
    const auto hit = ifind(hay, needle, pos);
    if (hit == std::string_view::npos) break;
    out.append(hay.substr(pos, hit - pos));
    pos = hit + needle.size();
  }
  out.append(hay.substr(pos));
  return out;
}

std::string remove_all(std::string_view hay, std::string_view needle) {
  std::string out;
  out.reserve(hay.size());
  std::size_t pos = 0;
  while (true) {
    const auto hit = hay.find(needle, pos);
    if (hit == std::string_view::npos) break;
    out.append(hay.substr(pos, hit - pos));
    pos = hit + needle.size();
  }
  out.append(hay.substr(pos));
  return out;
}

std::string strip_markers(std::string_view raw) {
  const std::string without_arrows = remove_all(raw, ">>");
  std::string current = without_arrows;
  for (auto marker : HALLUCINATION_MARKERS) {
    // The presence test looks at the text before any marker was cut.
    if (ifind(without_arrows, marker) != std::string_view::npos) current = iremove_all(current, marker);
  }
  return current;
}

std::string comparable(std::string_view s) { return text::to_lower(text::trim(s)); }

}  // namespace

CleanedTranscript clean_transcript_segments(std::vector<TranscriptSegment> segments) {
  CleanedTranscript result;
  std::size_t removed = 0;
  std::string last_comparable;
  for (auto& segment : segments) {
    std::string cleaned = text::collapse_whitespace(strip_markers(segment.text));
    if (cleaned.empty()) {
      ++removed;
      continue;
    }
    std::string key = comparable(cleaned);
    if (!result.segments.empty() && last_comparable == key) {
      result.segments.back().end_secs = segment.end_secs;
      ++removed;
      continue;
    }
    segment.text = std::move(cleaned);
    result.segments.push_back(std::move(segment));
    last_comparable = std::move(key);
  }

  std::vector<std::string_view> texts;
  texts.reserve(result.segments.size());
  for (const auto& s : result.segments) texts.push_back(s.text);
  const std::string joined = text::join(texts, " ");
  result.text = std::string(text::trim(joined));

  if (removed > 0) {
    log::info(kCleanupTarget, "Cleaned transcript segments",
              {{"removed", removed}, {"remaining", result.segments.size()}});
  }
  return result;
}

std::vector<TranscriptSegment> spoken_segments(std::vector<TranscriptSegment> segments) {
  std::vector<TranscriptSegment> spoken;
  spoken.reserve(segments.size());
  for (auto& segment : segments) {
    std::string cleaned = text::collapse_whitespace(strip_markers(segment.text));
    if (cleaned.empty()) continue;
    segment.text = std::move(cleaned);
    spoken.push_back(std::move(segment));
  }
  return spoken;
}

double covered_secs(const std::vector<TranscriptSegment>& segments) {
  std::vector<std::pair<double, double>> spans;
  spans.reserve(segments.size());
  for (const auto& s : segments) {
    if (s.end_secs > s.start_secs) spans.emplace_back(s.start_secs, s.end_secs);
  }
  std::sort(spans.begin(), spans.end());
  double total = 0.0;
  std::optional<std::pair<double, double>> open;
  for (const auto& span : spans) {
    if (open && span.first <= open->second) {
      open->second = std::max(open->second, span.second);
      continue;
    }
    if (open) total += open->second - open->first;
    open = span;
  }
  if (open) total += open->second - open->first;
  return total;
}

std::pair<std::vector<TranscriptSegment>, std::size_t> merge_same_speaker_segments(
    std::vector<TranscriptSegment> segments) {
  if (segments.empty()) return {std::move(segments), 0};
  const std::size_t original = segments.size();
  std::vector<TranscriptSegment> out;
  out.reserve(segments.size());
  for (auto& segment : segments) {
    if (!out.empty()) {
      auto& last = out.back();
      if (last.speaker_label == segment.speaker_label && segment.end_secs - last.start_secs <= 120.0) {
        last.end_secs = segment.end_secs;
        if (!segment.text.empty()) {
          if (!last.text.empty()) last.text.push_back(' ');
          last.text.append(segment.text);
        }
        continue;
      }
    }
    out.push_back(std::move(segment));
  }
  const std::size_t absorbed = original - out.size();
  if (absorbed > 0) {
    log::info(kCleanupTarget, "Merged consecutive same-speaker segments",
              {{"original", original}, {"merged_to", out.size()}, {"absorbed", absorbed}});
  }
  return {std::move(out), absorbed};
}

std::pair<std::vector<TranscriptSegment>, std::size_t> absorb_orphan_segments(
    std::vector<TranscriptSegment> segments) {
  if (segments.size() < 3) return {std::move(segments), 0};
  std::vector<TranscriptSegment> out;
  out.reserve(segments.size());
  std::size_t absorbed = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& segment = segments[i];
    const std::size_t words = text::count_words(segment.text);
    const double duration = segment.end_secs - segment.start_secs;
    bool absorb = words <= 2 && duration <= 4.0 && !out.empty();
    if (absorb) {
      if (i + 1 < segments.size()) {
        absorb = out.back().speaker_label == segments[i + 1].speaker_label &&
                 segment.speaker_label != out.back().speaker_label;
      } else {
        absorb = words <= 1;
      }
    }
    if (absorb) {
      auto& last = out.back();
      last.end_secs = segment.end_secs;
      const auto trimmed = text::trim(segment.text);
      if (!trimmed.empty()) {
        if (!last.text.empty()) last.text.push_back(' ');
        last.text.append(trimmed);
      }
      ++absorbed;
    } else {
      out.push_back(segment);
    }
  }
  if (absorbed > 0) log::info(kCleanupTarget, "Absorbed tiny orphan segments into neighbors", {{"absorbed", absorbed}});
  return {std::move(out), absorbed};
}

}  // namespace tw::pipeline
