// The Markdown document of a meeting, for reading.
#include "records/markdown.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <iterator>

namespace tw::records {

namespace {

// The tagged name of a label (the first tag with exactly that label), else the label.
std::string_view speaker_name(const std::vector<TaggedSpeaker>& speakers, std::string_view label) {
  for (const auto& s : speakers)
    if (s.label == label) return s.name;
  return label;
}

// The date line of a document for reading: the stored start as it is, without the
// fraction of a second a recording's start carries ("2024-03-02T10:00:00.123456789Z" reads
// "2024-03-02T10:00:00Z"). A text of another shape is kept unchanged.
std::string readable_start(const std::string& stored) {
  static constexpr std::size_t kSeconds = 19;  // "YYYY-MM-DDTHH:MM:SS"
  if (stored.size() <= kSeconds + 1 || stored[kSeconds] != '.' || stored[10] != 'T') return stored;
  std::size_t end = kSeconds + 1;
  while (end < stored.size() && std::isdigit(static_cast<unsigned char>(stored[end]))) ++end;
  if (end == kSeconds + 1) return stored;
  return stored.substr(0, kSeconds) + stored.substr(end);
}

}  // namespace

std::string meeting_markdown(const MeetingDetail& m, const std::vector<TaggedSpeaker>& speakers) {
  std::string out;
  auto put = [&out](auto&&... parts) { (out.append(parts), ...); };
  std::size_t guess = 256 + m.title.size() + (m.notes ? m.notes->size() : 0);
  if (m.transcript) {
    guess += m.transcript->content.size() + m.transcript->segments_json.size();
    for (const auto& s : m.transcript->segments) guess += s.text.size() + s.speaker_label.size() + 24;
  }
  out.reserve(guess);

  put("# ", m.title, "\n\n");
  put("**Date:** ", readable_start(m.started_at), "\n\n");
  // fmt rounds the exact binary value, so an exact half goes to the even neighbour. A
  // length never stored (an imported file that tells none) is unknown, not 0 minutes.
  if (m.duration_secs > 0) put("**Duration:** ", fmt::format("{:.0f}", m.duration_secs / 60.0), " minutes\n\n");
  else put("**Duration:** unknown\n\n");
  if (m.recap && m.recap->summary) put("## Summary", "\n\n", *m.recap->summary, "\n\n");
  if (!m.action_items.empty()) {
    put("## Action Items\n\n");
    for (const auto& a : m.action_items) put("- [", a.status == ActionItemStatus::Done ? "x" : " ", "] ", a.text, "\n");
    put("\n");
  }
  if (m.transcript) {
    put("## Transcript", "\n\n");
    auto segment = [&](std::string_view label, double start_secs, auto&& text) {
      put("**", speaker_name(speakers, label), "** [");
      fmt::format_to(std::back_inserter(out), "{:.1f}", start_secs);
      put("s]: ");
      text();
      put("\n\n");
    };
    // A list kept in the writer's form is walked where it lies: its segments are never made
    // into records only to be written out once.
    const std::string& stored = m.transcript->segments_json;
    bool written = false;
    if (!stored.empty() && stored != "[]") {
      const std::size_t mark = out.size();
      std::string label;
      written = visit_written_segment_list(stored, [&](const WrittenSegment& s) {
        double start = 0;
        std::from_chars(s.start_secs.data(), s.start_secs.data() + s.start_secs.size(), start);
        label.clear();
        append_written_string(label, s.speaker_label);
        segment(label, start, [&] { append_written_string(out, s.text); });
      });
      if (!written) out.resize(mark);
    }
    if (!written) {
      std::vector<TranscriptSegment> read;
      if (!stored.empty()) read = read_transcript_segments(stored).value_or(read);
      const auto& segments = stored.empty() ? m.transcript->segments : read;
      if (segments.empty()) {
        put(m.transcript->content, "\n\n");
      } else {
        for (const auto& s : segments) segment(s.speaker_label, s.start_secs, [&] { put(s.text); });
      }
    }
  }
  if (m.notes && !m.notes->empty()) put("## Notes", "\n\n", *m.notes, "\n");
  return out;
}

}  // namespace tw::records
