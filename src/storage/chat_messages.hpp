// The Ask AI conversations: one per meeting, its question-and-answer turns in order. They
// stay on this device (no sync mark) and go with their meeting (the foreign key cascades).
#pragma once

#include "storage/database.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw::storage {

struct ChatMessage {
  int64_t id = 0;
  std::string uuid;
  int64_t meeting_id = 0;
  std::string question;
  std::string answer;
  std::string source;                // what answered: "cloud", "cloud-proxy", "local", "extractive"
  std::optional<std::string> model;  // the model that answered, when one did
  std::string created_at;
};

struct NewChatMessage {
  std::string question;
  std::string answer;
  std::string source;
  std::optional<std::string> model;
};

// The meeting's turns, oldest first. This and clear_chat_messages fail with
// meeting_not_found for a meeting that is not there.
StorageResult<std::vector<ChatMessage>> list_chat_messages(Database& db, int64_t meeting_id);
// Adds one turn; a meeting that is not there (deleted meanwhile, say) stores nothing and
// fails with meeting_not_found.
StorageResult<ChatMessage> insert_chat_message(Database& db, int64_t meeting_id, const NewChatMessage& message);
// Removes the meeting's turns; answers how many there were.
StorageResult<int64_t> clear_chat_messages(Database& db, int64_t meeting_id);

}  // namespace tw::storage
