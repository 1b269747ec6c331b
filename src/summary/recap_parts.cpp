// Recaps in parts: the transcript's pieces packed into parts, one model run per part, the
// parts' summaries combined by one more run (in rounds when their notes are long) and their
// lists joined without repeats.
#include "summary/recap_parts.hpp"

#include "common/log.hpp"
#include "common/quit.hpp"
#include "common/text.hpp"
#include "records/json.hpp"
#include "summary/llm.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace tw::summary {
namespace {

// Below this a part holds too little of a meeting to be worth a model run: a model whose
// context cannot take that much besides its prompt cannot recap in parts at all.
constexpr std::size_t kMinPartSize = 256;

std::string_view shown_label(std::string_view label) {
  return label.empty() || label == "speaker_0" ? std::string_view("Speaker") : label;
}

// The text cut at sentence ends (never inside a "[…]", where the program's notices stand),
// with the white space around each sentence dropped.
std::vector<std::string_view> sentences_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '[') ++depth;
    if (c == ']' && depth > 0) --depth;
    const bool end = depth == 0 && (c == '.' || c == '?' || c == '!') &&
                     (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n' || text[i + 1] == '\t');
    if (end) {
      if (auto s = text::trim(text.substr(start, i + 1 - start)); !s.empty()) out.push_back(s);
      start = i + 1;
    }
  }
  if (auto s = text::trim(text.substr(start)); !s.empty()) out.push_back(s);
  return out;
}

// Greedily packs `items` (joined by one space) into pieces of at most `limit`; an item
// larger than `limit` is broken by `smaller` first.
template <typename Smaller>
void pack(const std::vector<std::string_view>& items, std::size_t limit, SizeMeasure measure,
          std::vector<std::string>& out, Smaller smaller) {
  std::string current;
  auto flush = [&] {
    if (!current.empty()) out.push_back(std::move(current));
    current.clear();
  };
  for (std::string_view item : items) {
    if (text_size(item, measure) > limit) {
      flush();
      smaller(item);
      continue;
    }
    const std::size_t joined = text_size(current, measure) + (current.empty() ? 0 : 1) + text_size(item, measure);
    if (!current.empty() && joined > limit) flush();
    if (!current.empty()) current.push_back(' ');
    current.append(item);
  }
  flush();
}

// The text in pieces of at most `limit`: whole sentences where they fit, else whole words,
// else (a "word" longer than the limit) runs of whole characters.
std::vector<std::string> split_text(std::string_view text, std::size_t limit, SizeMeasure measure) {
  limit = std::max<std::size_t>(limit, 16);
  std::vector<std::string> out;
  pack(sentences_of(text), limit, measure, out, [&](std::string_view sentence) {
    pack(text::split_words(sentence), limit, measure, out, [&](std::string_view word) {
      while (!word.empty()) {
        std::string_view head = text::first_chars_bytewise_invalid(word, limit);
        if (measure == SizeMeasure::Bytes) {
          // Whole characters within `limit` bytes.
          std::size_t n = std::min(word.size(), limit);
          while (n > 0 && n < word.size() && (static_cast<unsigned char>(word[n]) & 0xC0) == 0x80) --n;
          head = word.substr(0, n == 0 ? std::min(word.size(), limit) : n);
        }
        out.emplace_back(head);
        word.remove_prefix(head.size());
      }
    });
  });
  return out;
}

// A list item as compared for repeats: lower case, single spaces, no closing punctuation.
std::string item_key(std::string_view item) {
  std::string key = text::collapse_whitespace(text::to_lower(item));
  while (!key.empty() && std::string_view(".!;,:").find(key.back()) != std::string_view::npos) key.pop_back();
  return key;
}

void append_unique(std::vector<std::string>& into, std::set<std::string>& seen, const std::vector<std::string>& items) {
  for (const auto& item : items) {
    if (text::trim(item).empty()) continue;
    if (seen.insert(item_key(item)).second) into.push_back(item);
  }
}

// The persona blocks joined: the entries of every block that is a list, each once; else the
// first block there is.
std::optional<std::string> join_persona_blocks(const std::vector<records::GeneratedRecap>& parts) {
  nlohmann::json joined = nlohmann::json::array();
  std::set<std::string> seen;
  std::optional<std::string> first;
  bool any_list = false;
  for (const auto& part : parts) {
    if (!part.persona_insights) continue;
    if (!first) first = part.persona_insights;
    auto block = records::parse_json(*part.persona_insights);
    if (!block || !block->is_array()) continue;
    any_list = true;
    for (const auto& entry : *block) {
      const std::string key = entry.is_string() ? item_key(entry.get<std::string>()) : records::write_value(entry);
      if (seen.insert(key).second) joined.push_back(entry);
    }
  }
  if (!any_list) return first;
  return records::write_value(joined);
}

std::string part_span(const TranscriptPart& part) {
  if (!part.start_secs || !part.end_secs) return "";
  return fmt::format(" ({} - {})", transcript_clock(*part.start_secs), transcript_clock(*part.end_secs));
}

// What a combine run reads of one part: its place, times, summary, key points and decisions.
std::string part_note(std::size_t number, const TranscriptPart& part, const records::GeneratedRecap& recap) {
  std::string note = fmt::format("Part {}{}: {}", number, part_span(part), text::trim(recap.summary.value_or("")));
  if (!recap.key_points.empty()) note += fmt::format("\nKey points: {}", text::join(recap.key_points, "; "));
  if (!recap.decisions.empty()) note += fmt::format("\nDecisions: {}", text::join(recap.decisions, "; "));
  return note;
}

struct Note {
  std::string text;     // as the combine run reads it
  std::string summary;  // the summary alone
  std::size_t first_part = 1;
  std::size_t last_part = 1;
};

std::string joined_summaries(const std::vector<Note>& notes) {
  std::vector<std::string_view> summaries;
  for (const auto& n : notes) {
    if (!text::trim(n.summary).empty()) summaries.push_back(text::trim(n.summary));
  }
  return text::join(summaries, " ");
}

// One summary from the parts' notes: combine runs over groups of notes that fit a run, in
// rounds, until one summary is left. When no combine run can be had (a run fails, or the
// notes cannot be grouped any smaller) the summaries stand one after another.
std::expected<std::string, records::SummaryError> combined_summary(std::vector<Note> notes,
                                                                  const PartsRecapper& recapper) {
  std::size_t limit = recapper.part_size;
  while (notes.size() > 1) {
    std::vector<std::vector<std::size_t>> groups;
    std::size_t size = 0;
    for (std::size_t i = 0; i < notes.size(); ++i) {
      const std::size_t n = text_size(notes[i].text, recapper.measure) + 2;
      if (groups.empty() || size + n > limit) {
        groups.emplace_back();
        size = 0;
      }
      groups.back().push_back(i);
      size += n;
    }
    if (groups.size() == notes.size()) {
      log::warn(recapper.log_target, "The parts' summaries are too long to combine; they are kept one after another",
                {{"parts", notes.size()}});
      return joined_summaries(notes);
    }
    std::vector<Note> next;
    bool overflowed = false;
    for (const auto& group : groups) {
      if (recap_should_stop(recapper.should_stop)) return std::unexpected(records::SummaryError::cancelled());
      if (group.size() == 1) {
        next.push_back(notes[group[0]]);
        continue;
      }
      std::vector<std::string_view> texts;
      for (std::size_t i : group) texts.push_back(notes[i].text);
      const std::string text = text::join(texts, "\n\n");
      const std::size_t first = notes[group.front()].first_part;
      const std::size_t last = notes[group.back()].last_part;
      PartAnswer answer = recapper.run_combine(text, group.size());
      if (answer.too_long) {
        limit = std::min(answer.fits.value_or(limit / 2), text_size(text, recapper.measure) - 1);
        overflowed = true;
        break;
      }
      if (!answer.recap && answer.recap.error().kind == records::SummaryError::Kind::Cancelled) {
        return std::unexpected(answer.recap.error());
      }
      if (!answer.recap || !answer.recap->summary || text::trim(*answer.recap->summary).empty()) {
        log::warn(recapper.log_target, "Combining the parts' summaries failed; they are kept one after another",
                  {{"error", answer.recap ? std::string("no summary") : answer.recap.error().message()}});
        return joined_summaries(notes);
      }
      const std::string summary(text::trim(*answer.recap->summary));
      next.push_back(Note{fmt::format("Parts {} to {}: {}", first, last, summary), summary, first, last});
    }
    if (overflowed) {
      if (limit < kMinPartSize) return joined_summaries(notes);
      continue;
    }
    notes = std::move(next);
  }
  return notes.empty() ? std::string() : notes[0].summary;
}

}  // namespace

bool recap_should_stop(const StopHook& hook) { return common::stop_requested() || (hook && hook()); }

std::size_t text_size(std::string_view text, SizeMeasure measure) {
  return measure == SizeMeasure::Bytes ? text.size() : text::char_count_bytewise_invalid(text);
}

// ---- Splitting ---------------------------------------------------------------------

TranscriptSplitter::TranscriptSplitter(std::string_view plain_text,
                                       const std::vector<records::TranscriptSegment>& segments, SizeMeasure measure)
    : measure_(measure) {
  for (const auto& segment : segments) {
    Unit unit{segment.text, std::string(shown_label(segment.speaker_label)), segment.start_secs, segment.end_secs,
              true, false};
    // A segment that writes nothing (blank, or only a notice that is left out) is no piece.
    if (cost_alone(unit) == 0) continue;
    units_.push_back(std::move(unit));
  }
  if (units_.empty()) {
    const std::string text = format_transcript_for_llm(plain_text, {});
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (auto line = text::trim(std::string_view(text).substr(start, end - start)); !line.empty()) {
        units_.push_back(Unit{std::string(line), "", 0, 0, false, true});
      }
      start = end + 1;
    }
  }
  whole_ = format_transcript_for_llm(plain_text, segments);
}

std::string TranscriptSplitter::whole_text() const { return whole_; }

std::size_t TranscriptSplitter::cost_alone(const Unit& unit) const {
  if (!unit.timed) return text_size(unit.text, measure_);
  records::TranscriptSegment segment{unit.start_secs, unit.end_secs, unit.text, unit.label, std::nullopt};
  return text_size(format_transcript_for_llm("", {segment}), measure_);
}

void TranscriptSplitter::break_oversized(std::size_t from, std::size_t max_size) {
  for (std::size_t i = from; i < units_.size(); ++i) {
    const std::size_t alone = cost_alone(units_[i]);
    if (alone <= max_size) continue;
    // What a piece may hold besides the line's head ("[mm:ss - mm:ss] Label: ").
    const std::size_t head = alone - std::min(alone, text_size(text::trim(units_[i].text), measure_));
    std::size_t limit = max_size > head + 16 ? max_size - head - 8 : 16;
    std::vector<Unit> pieces;
    while (true) {
      pieces.clear();
      bool fits = true;
      for (auto& piece : split_text(units_[i].text, limit, measure_)) {
        Unit unit = units_[i];
        unit.text = std::move(piece);
        unit.new_line = units_[i].new_line && pieces.empty();
        fits = fits && cost_alone(unit) <= max_size;
        pieces.push_back(std::move(unit));
      }
      if (fits || limit <= 16) break;
      limit = std::max<std::size_t>(16, limit * 3 / 4);
    }
    units_.erase(units_.begin() + static_cast<std::ptrdiff_t>(i));
    units_.insert(units_.begin() + static_cast<std::ptrdiff_t>(i), pieces.begin(), pieces.end());
    i += pieces.size() - 1;
  }
}

std::string TranscriptSplitter::text_of(std::size_t first, std::size_t end) const {
  if (first >= end) return "";
  if (units_[first].timed) {
    std::vector<records::TranscriptSegment> segments;
    segments.reserve(end - first);
    for (std::size_t i = first; i < end; ++i) {
      segments.push_back({units_[i].start_secs, units_[i].end_secs, units_[i].text, units_[i].label, std::nullopt});
    }
    return format_transcript_for_llm("", segments);
  }
  std::string out;
  for (std::size_t i = first; i < end; ++i) {
    if (i > first) out.push_back(units_[i].new_line ? '\n' : ' ');
    out.append(units_[i].text);
  }
  return out;
}

std::size_t TranscriptSplitter::plan_end(std::size_t first, std::size_t max_size) const {
  // An estimate from each piece's own size, checked against the written text below.
  std::size_t size = 0;
  std::size_t end = first;
  std::vector<std::size_t> size_before(1, 0);
  for (; end < units_.size(); ++end) {
    const Unit& unit = units_[end];
    std::size_t cost;
    if (end > first && unit.timed && unit.label == units_[end - 1].label) {
      cost = 1 + text_size(text::trim(unit.text), measure_);
    } else {
      cost = cost_alone(unit) + (end > first ? 1 : 0);
    }
    if (end > first && size + cost > max_size) break;
    size += cost;
    size_before.push_back(size);
  }
  if (end < units_.size()) {
    // Rather end at a turn (a new line) in the last quarter than inside one.
    for (std::size_t k = end - 1; k > first; --k) {
      if (size_before[k - first] < max_size - max_size / 4) break;
      const bool turn = units_[k].timed ? units_[k].label != units_[k - 1].label : units_[k].new_line;
      if (turn) {
        end = k;
        break;
      }
    }
  }
  return end;
}

TranscriptPart TranscriptSplitter::peek(std::size_t max_size) {
  if (next_ == 0 && text_size(whole_, measure_) <= max_size) {
    peeked_end_ = units_.size();
    TranscriptPart part{whole_, std::nullopt, std::nullopt};
    if (!units_.empty() && units_.front().timed) {
      part.start_secs = units_.front().start_secs;
      part.end_secs = units_.back().end_secs;
    }
    return part;
  }
  break_oversized(next_, max_size);
  std::size_t end = plan_end(next_, max_size);
  std::string text = text_of(next_, end);
  // The estimate can miss what the writing adds (a note line of its own): the part gives
  // back pieces until it fits.
  while (end > next_ + 1 && text_size(text, measure_) > max_size) {
    --end;
    text = text_of(next_, end);
  }
  peeked_end_ = end;
  TranscriptPart part{std::move(text), std::nullopt, std::nullopt};
  if (end > next_ && units_[next_].timed) {
    part.start_secs = units_[next_].start_secs;
    part.end_secs = units_[end - 1].end_secs;
  }
  return part;
}

void TranscriptSplitter::take() { next_ = std::max(next_, peeked_end_); }

std::size_t TranscriptSplitter::parts_left(std::size_t max_size) {
  if (next_ == 0 && text_size(whole_, measure_) <= max_size) return units_.empty() ? 0 : 1;
  break_oversized(next_, max_size);
  std::size_t count = 0;
  for (std::size_t i = next_; i < units_.size(); i = plan_end(i, max_size)) ++count;
  return count;
}

std::vector<TranscriptPart> TranscriptSplitter::split_all(std::size_t max_size) {
  next_ = 0;
  std::vector<TranscriptPart> parts;
  while (!done()) {
    parts.push_back(peek(max_size));
    take();
  }
  return parts;
}

// ---- Running and joining ---------------------------------------------------------------

std::string combine_user_message(std::string_view notes, std::size_t parts) {
  return fmt::format(
      "These are the notes of the {} consecutive parts of one meeting, in order, each with the time it covers. "
      "Write the recap of the whole meeting from them: its summary covers the whole meeting, not one part."
      "\n\n--- PART NOTES ---\n{}\n--- END ---",
      parts, notes);
}

records::GeneratedRecap join_part_recaps(const std::vector<records::GeneratedRecap>& parts,
                                         std::optional<std::string> summary) {
  records::GeneratedRecap out;
  if (parts.empty()) return out;
  std::set<std::string> key_points, action_items, decisions, open_questions;
  std::vector<std::string_view> summaries;
  for (const auto& part : parts) {
    append_unique(out.key_points, key_points, part.key_points);
    append_unique(out.action_items, action_items, part.action_items);
    append_unique(out.decisions, decisions, part.decisions);
    append_unique(out.open_questions, open_questions, part.open_questions);
    if (part.summary && !text::trim(*part.summary).empty()) summaries.push_back(text::trim(*part.summary));
  }
  out.summary = summary ? std::move(summary) : std::optional<std::string>(text::join(summaries, " "));
  out.source = parts.front().source;
  out.persona = parts.front().persona;
  out.persona_insights = join_persona_blocks(parts);
  return out;
}

std::expected<records::GeneratedRecap, records::SummaryError> recap_in_parts(TranscriptSplitter& transcript,
                                                                            const PartsRecapper& recapper) {
  if (transcript.done()) {
    // Nothing to cut (a transcript without a word of speech): the text goes as it is.
    PartAnswer answer = recapper.run_part(TranscriptPart{transcript.whole_text(), std::nullopt, std::nullopt}, 1, 1);
    if (answer.too_long) {
      return std::unexpected(records::SummaryError::generation_failed("The transcript is longer than the model's context."));
    }
    return std::move(answer.recap);
  }
  std::size_t part_size = recapper.part_size;
  std::vector<records::GeneratedRecap> recaps;
  std::vector<TranscriptPart> parts;
  while (!transcript.done()) {
    if (recap_should_stop(recapper.should_stop)) return std::unexpected(records::SummaryError::cancelled());
    TranscriptPart part = transcript.peek(part_size);
    const std::size_t count = recaps.size() + transcript.parts_left(part_size);
    const std::size_t number = recaps.size() + 1;
    if (count > 1) {
      log::info(recapper.log_target, "Recapping a part of the transcript",
                {{"part", number}, {"parts", count}, {"part_size", text_size(part.text, recapper.measure)}});
      if (recapper.on_part) recapper.on_part(number, count);
    }
    PartAnswer answer = recapper.run_part(part, number, count);
    if (answer.too_long) {
      const std::size_t now = text_size(part.text, recapper.measure);
      const std::size_t next = std::min(answer.fits.value_or(now / 2), now - std::min<std::size_t>(now, 1));
      log::warn(recapper.log_target, "The part is too long for the model's context; it is cut again",
                {{"part", number}, {"part_size", now}, {"next_part_size", next}});
      if (next < kMinPartSize) {
        return std::unexpected(records::SummaryError::generation_failed(
            "The model's context is too small to read even a short part of the transcript."));
      }
      part_size = std::min(part_size, next);
      continue;
    }
    if (!answer.recap) return std::unexpected(std::move(answer.recap.error()));
    recaps.push_back(std::move(*answer.recap));
    parts.push_back(std::move(part));
    transcript.take();
  }
  if (recaps.empty()) return std::unexpected(records::SummaryError::empty_transcript());
  if (recaps.size() == 1) return std::move(recaps.front());

  std::vector<Note> notes;
  for (std::size_t i = 0; i < recaps.size(); ++i) {
    notes.push_back(Note{part_note(i + 1, parts[i], recaps[i]), std::string(text::trim(recaps[i].summary.value_or(""))),
                         i + 1, i + 1});
  }
  PartsRecapper combining = recapper;
  combining.part_size = part_size;
  auto summary = combined_summary(std::move(notes), combining);
  if (!summary) return std::unexpected(std::move(summary.error()));
  records::GeneratedRecap joined = join_part_recaps(recaps, std::move(*summary));
  log::info(recapper.log_target, "Recap joined from the parts",
            {{"parts", recaps.size()},
             {"key_points", joined.key_points.size()},
             {"action_items", joined.action_items.size()},
             {"decisions", joined.decisions.size()},
             {"open_questions", joined.open_questions.size()}});
  return joined;
}

}  // namespace tw::summary
