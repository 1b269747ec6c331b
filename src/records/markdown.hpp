// The Markdown document of a meeting, for reading: title, date, length, summary, action
// items, the transcript with the speakers' tagged names, and the notes.
#pragma once

#include "records/library.hpp"

#include <string>
#include <vector>

namespace tw::records {

// A speaker label of the transcript and the name the user tagged it with.
struct TaggedSpeaker {
  std::string label;
  std::string name;
};

// The document of `m` as stored (its segment list walked in the stored form). A segment
// shows the name of the first tag with exactly its label, else its own label; blocks the
// meeting has nothing for are left out.
std::string meeting_markdown(const MeetingDetail& m, const std::vector<TaggedSpeaker>& speakers);

}  // namespace tw::records
