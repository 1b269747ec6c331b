// Long transcripts recapped in parts: the transcript cut, at segment boundaries (speaker
// turns preferred) and never inside a line that fits, into parts that a model reads whole,
// each part recapped on its own, and the parts' recaps joined into one recap of the whole
// meeting. The local and the cloud recap share it; each supplies how one model run goes.
#pragma once

#include "records/errors.hpp"
#include "records/library.hpp"
#include "records/recap.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::summary {

// A run's own reason to stop (a cancelled processing run); empty = none.
using StopHook = std::function<bool()>;

// Whether a recap stops before its next model run: the program is quitting, or the run's
// hook says so. Every loop over parts asks here and nowhere else.
bool recap_should_stop(const StopHook& hook);

// How a part's size is counted: bytes (what a local model's tokens follow) or characters
// (the cloud request's bound).
enum class SizeMeasure { Bytes, Chars };
std::size_t text_size(std::string_view text, SizeMeasure measure);

// One part of a transcript as a model reads it, with the times it covers (absent for a
// transcript without segments).
struct TranscriptPart {
  std::string text;
  std::optional<double> start_secs;
  std::optional<double> end_secs;
};

// The transcript as the pieces that parts are made of: its segments (as
// format_transcript_for_llm writes them) or, without segments, the lines of its text. A
// piece larger than a part may be is cut at sentence ends, then between words (the times of
// a segment stay with each of its pieces); nothing is ever left out.
class TranscriptSplitter {
 public:
  TranscriptSplitter(std::string_view plain_text, const std::vector<records::TranscriptSegment>& segments,
                     SizeMeasure measure);

  // Whether every piece has been taken.
  bool done() const { return next_ == units_.size(); }
  // The whole transcript as one text (what a single run reads).
  std::string whole_text() const;
  // The next part of at most `max_size`, from where the last taken part ended; at a
  // speaker turn (or a line) when one falls in the part's last quarter. Nothing is taken.
  TranscriptPart peek(std::size_t max_size);
  // Takes the part peek answered last.
  void take();
  // How many parts of `max_size` the rest makes (for progress).
  std::size_t parts_left(std::size_t max_size);
  // Every part of `max_size`, from the start.
  std::vector<TranscriptPart> split_all(std::size_t max_size);

  struct Unit {
    std::string text;
    std::string label;  // speaker as written; empty for plain text
    double start_secs = 0;
    double end_secs = 0;
    bool timed = false;
    bool new_line = false;  // plain text: starts a line of its own
  };

 private:
  std::size_t cost_alone(const Unit& unit) const;
  void break_oversized(std::size_t from, std::size_t max_size);
  std::size_t plan_end(std::size_t first, std::size_t max_size) const;
  std::string text_of(std::size_t first, std::size_t end) const;

  std::vector<Unit> units_;
  std::string whole_;
  SizeMeasure measure_;
  std::size_t next_ = 0;
  std::size_t peeked_end_ = 0;
};

// The answer of one model run over a part (or over part notes being combined).
struct PartAnswer {
  std::expected<records::GeneratedRecap, records::SummaryError> recap;
  // The model's context could not take the text: the run gave nothing and the text is cut
  // again. `fits` is the largest transcript size (in the splitter's measure) the runner
  // expects to fit now, when it can tell.
  bool too_long = false;
  std::optional<std::size_t> fits;

  static PartAnswer of(std::expected<records::GeneratedRecap, records::SummaryError> r) {
    return PartAnswer{std::move(r), false, std::nullopt};
  }
  static PartAnswer overflow(std::optional<std::size_t> fits) {
    return PartAnswer{std::unexpected(records::SummaryError::generation_failed("too long")), true, fits};
  }
};

struct PartsRecapper {
  SizeMeasure measure = SizeMeasure::Bytes;
  // The largest transcript (in `measure`) one run reads; a transcript no larger goes in one
  // run, as it always did. The runner may lower it when a run overflows.
  std::size_t part_size = 0;
  // One run over the text of a part: (text, part number from 1, parts expected in all).
  std::function<PartAnswer(const TranscriptPart& part, std::size_t number, std::size_t count)> run_part;
  // One run that writes the summary of the whole meeting from the parts' notes
  // (combine_user_message wraps them); (notes, how many parts they cover).
  std::function<PartAnswer(std::string_view notes, std::size_t parts)> run_combine;
  StopHook should_stop;
  // Told before each part's run: (part number from 1, parts expected in all).
  std::function<void(std::size_t, std::size_t)> on_part;
  // Logged with the part events.
  std::string_view log_target;
};

// The recap of the whole transcript: one run when it fits `part_size`, else one run per
// part and the parts' recaps joined (join_part_recaps, with the summary of a combine run).
// A part that overflows is cut again and run again; a stop between runs answers the
// cancelled kind; any other failure of a part is the recap's failure.
std::expected<records::GeneratedRecap, records::SummaryError> recap_in_parts(TranscriptSplitter& transcript,
                                                                            const PartsRecapper& recapper);

// The user message of a combine run: what to do with the notes, and the notes.
std::string combine_user_message(std::string_view notes, std::size_t parts);

// One recap of the parts' recaps, in the parts' order: `summary` (the combine run's, or
// the parts' summaries one after another when there is none); every key point, action
// item, decision and open question once (compared without case, spacing and closing
// punctuation), first appearance kept; the persona blocks' entries joined the same way.
records::GeneratedRecap join_part_recaps(const std::vector<records::GeneratedRecap>& parts,
                                         std::optional<std::string> summary);

}  // namespace tw::summary
