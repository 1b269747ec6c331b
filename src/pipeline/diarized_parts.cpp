// What the diarised cloud transcription sends and how its answers come together: the
// engines' WAV when it fits one upload, else the same samples as FLAC, else overlapping
// FLAC parts, each under the service's size and length limits, whose speaker labels are
// then matched across every overlap.
#include "pipeline/steps.hpp"

#include "audio/audio_file.hpp"
#include "common/text.hpp"
#include "wav/wav.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace tw::pipeline {

namespace {

// What a part holds beyond its share, so that both neighbours hear the same turns.
constexpr double kPartOverlapSecs = 30.0;
// Room under the size limit for a part whose audio compresses worse than the average.
constexpr double kSizeMargin = 0.9;
// Room under the length limit: the service measures the length itself.
constexpr double kLengthMarginSecs = 20.0;

std::uintmax_t size_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? std::uintmax_t{0} : size;
}

// The words of a text, lower case, letters and digits only.
std::set<std::string> words_of(std::string_view text) {
  std::set<std::string> out;
  std::string word;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || u >= 0x80) {
      word.push_back(static_cast<char>(std::tolower(u)));
    } else if (!word.empty()) {
      out.insert(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.insert(std::move(word));
  return out;
}

// The share of the shorter segment's words the other one also holds.
double word_agreement(const std::set<std::string>& a, const std::set<std::string>& b) {
  if (a.empty() || b.empty()) return 0.0;
  std::size_t common = 0;
  for (const auto& w : a) common += b.count(w);
  return static_cast<double>(common) / static_cast<double>(std::min(a.size(), b.size()));
}

double midpoint(const TranscriptSegment& s) { return (s.start_secs + s.end_secs) / 2.0; }

// A label no speaker of the joined transcript has yet: the next free capital letter (the
// service's own style), then "speaker_N".
std::string fresh_label(const std::set<std::string>& used) {
  for (char c = 'A'; c <= 'Z'; ++c)
    if (!used.contains(std::string(1, c))) return std::string(1, c);
  for (std::size_t n = used.size();; ++n)
    if (auto label = fmt::format("speaker_{}", n); !used.contains(label)) return label;
}

}  // namespace

std::expected<std::vector<DiarizedUpload>, std::string> plan_diarized_uploads(const std::filesystem::path& wav_file,
                                                                             const std::filesystem::path& scratch,
                                                                             std::uintmax_t size_limit,
                                                                             double max_secs) {
  auto layout = wav::read_layout(wav_file);
  if (!layout) return std::unexpected(fmt::format("Cannot read {}: {}", wav_file.string(), layout.error()));
  if (layout->block_align == 0 || layout->sample_rate == 0)
    return std::unexpected(fmt::format("Cannot read {}: no audio format", wav_file.string()));
  const double rate = layout->sample_rate;
  const std::uint64_t total = layout->data_bytes / layout->block_align;
  const double total_secs = static_cast<double>(total) / rate;
  const double length_limit = max_secs - kLengthMarginSecs;
  if (total_secs <= length_limit && size_of(wav_file) <= size_limit) return std::vector<DiarizedUpload>{{wav_file, 0.0, total_secs}};

  // The whole recording as FLAC first: one upload when it fits, and the rate of bytes per
  // second the parts are cut by when it does not.
  const auto whole = scratch / "diarize.flac";
  if (auto ok = audio::write_flac_range(wav_file, whole, 0, total); !ok) return std::unexpected(ok.error());
  const std::uintmax_t whole_bytes = size_of(whole);
  if (total_secs <= length_limit && whole_bytes <= size_limit) return std::vector<DiarizedUpload>{{whole, 0.0, total_secs}};
  std::error_code ec;
  std::filesystem::remove(whole, ec);

  const double bytes_per_sec = total_secs > 0 ? static_cast<double>(whole_bytes) / total_secs : 0.0;
  double part_secs = length_limit;
  if (bytes_per_sec > 0) part_secs = std::min(part_secs, kSizeMargin * static_cast<double>(size_limit) / bytes_per_sec);
  // A part whose audio compresses worse than the average is cut shorter, and the plan made
  // again from there.
  for (int tries = 0; tries < 6 && part_secs > 2 * kPartOverlapSecs; ++tries, part_secs *= 0.8) {
    const auto part_frames = static_cast<std::uint64_t>(std::floor(part_secs * rate));
    const auto step_frames = part_frames - static_cast<std::uint64_t>(kPartOverlapSecs * rate);
    std::vector<DiarizedUpload> parts;
    bool fits = true;
    for (std::uint64_t first = 0;; first += step_frames) {
      const auto file = scratch / fmt::format("part_{}.flac", parts.size());
      auto written = audio::write_flac_range(wav_file, file, first, part_frames);
      if (!written) return std::unexpected(written.error());
      if (size_of(file) > size_limit) {
        fits = false;
        break;
      }
      parts.push_back({file, static_cast<double>(first) / rate, static_cast<double>(first + *written) / rate});
      if (first + part_frames >= total) break;
    }
    if (fits) return parts;
  }
  return std::unexpected(fmt::format("the recording does not compress into parts under the service's {} MB",
                                     size_limit / (1024 * 1024)));
}

TranscriptionResult join_diarized_parts(std::vector<DiarizedPart> parts) {
  TranscriptionResult joined;
  if (parts.empty()) return joined;
  joined.language = parts.front().result.language;
  if (parts.size() == 1) return std::move(parts.front().result);

  // Every part's segments on the recording's clock.
  for (auto& part : parts) {
    for (auto& s : part.result.segments) {
      s.start_secs += part.start_secs;
      s.end_secs += part.start_secs;
    }
  }
  std::set<std::string> used;
  for (const auto& s : parts.front().result.segments) used.insert(s.speaker_label);
  std::vector<TranscriptSegment> kept;
  double from = -std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < parts.size(); ++k) {
    auto& part = parts[k];
    if (k > 0) {
      // The labels of this part are matched to those the joined transcript gave the
      // previous part: each pair scores the seconds in the overlap where the two parts
      // heard the same words, a segment of each overlapping in time, weighted by how many
      // of the words agree. The best pairs are taken first, one to one; a speaker with no
      // partner is new.
      const auto& before = parts[k - 1];
      const double lo = part.start_secs, hi = before.end_secs;
      std::map<std::pair<std::string, std::string>, double> score;  // (this part's, joined) label
      for (const auto& b : part.result.segments) {
        const auto bw = words_of(b.text);
        for (const auto& a : before.result.segments) {
          const double t = std::min({a.end_secs, b.end_secs, hi}) - std::max({a.start_secs, b.start_secs, lo});
          if (t <= 0) continue;
          if (const double agree = word_agreement(words_of(a.text), bw); agree > 0)
            score[{b.speaker_label, a.speaker_label}] += t * agree;
        }
      }
      std::vector<std::pair<double, std::pair<std::string, std::string>>> ranked;
      for (const auto& [pair, s] : score) ranked.emplace_back(s, pair);
      std::stable_sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
      std::map<std::string, std::string> mapping;
      std::set<std::string> taken;
      for (const auto& [s, pair] : ranked) {
        if (mapping.contains(pair.first) || taken.contains(pair.second)) continue;
        mapping[pair.first] = pair.second;
        taken.insert(pair.second);
      }
      for (auto& s : part.result.segments) {
        auto it = mapping.find(s.speaker_label);
        if (it == mapping.end()) {
          const std::string label = fresh_label(used);
          used.insert(label);
          it = mapping.emplace(s.speaker_label, label).first;
        }
        s.speaker_label = it->second;
      }
    }
    // Each part gives the segments whose middle lies between the middles of its overlaps.
    const double to = k + 1 < parts.size() ? (parts[k + 1].start_secs + part.end_secs) / 2.0
                                           : std::numeric_limits<double>::infinity();
    for (const auto& s : part.result.segments)
      if (midpoint(s) >= from && midpoint(s) < to) kept.push_back(s);
    from = to;
  }
  std::vector<std::string_view> texts;
  for (const auto& s : kept) texts.push_back(s.text);
  joined.text = text::join(texts, " ");
  joined.segments = std::move(kept);
  return joined;
}

}  // namespace tw::pipeline
