// The sync-queueing tail shared by the meeting edits and the speaker tags.
#include "commands/detail/handler.hpp"

#include "sync/changes.hpp"

namespace tw::commands::detail {

void queue_meeting_upsert(storage::Database& db, int64_t meeting_id, std::string_view warn_text) {
  if (auto queued = sync::enqueue_meeting_upsert(db, meeting_id); !queued)
    log::warn(kCommandsTarget, warn_text,
              {{"meeting_id", meeting_id}, {"e", records::SyncError(queued.error()).message()}});
}

}  // namespace tw::commands::detail
