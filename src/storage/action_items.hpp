// The editable action items of meetings.
#pragma once

#include "records/library.hpp"
#include "storage/database.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::storage {

struct NewActionItem {
  std::string text;
  std::optional<std::string> owner;
  std::optional<std::string> due_date;
};

// A column change: absent leaves the column; present-without-value sets NULL.
using NullableChange = std::optional<std::optional<std::string>>;

StorageResult<records::ActionItem> insert_action_item(Database& db, int64_t meeting_id, const NewActionItem& item);
StorageResult<records::ActionItem> update_action_item_fields(Database& db, int64_t id,
                                                             std::optional<std::string> text, NullableChange owner,
                                                             NullableChange due_date);
StorageResult<records::ActionItem> toggle_action_item_status(Database& db, int64_t id);
// The meeting the deleted item belonged to; none when there was no such item.
StorageResult<std::optional<int64_t>> delete_action_item_by_id(Database& db, int64_t id);
// Every item with its meeting's title, newest first (by created_at, then by id).
StorageResult<std::vector<records::ActionItem>> list_all_action_items(Database& db,
                                                                      std::optional<std::string_view> status);
// The items of one meeting, oldest first, on a connection the caller already holds.
StorageResult<std::vector<records::ActionItem>> list_meeting_action_items(sql::Connection& conn, int64_t meeting_id);
StorageResult<bool> update_action_item_by_uuid(Database& db, std::string_view uuid,
                                               std::optional<std::string_view> status,
                                               std::optional<std::string_view> text);

// A pulled change of an action item. With the remote time of the change, a local item edited
// later (compared as instants) is kept, and an applied change takes the remote time as its
// `updated_at`; without one the change is applied as update_action_item_by_uuid does.
enum class CloudItemMerge : uint8_t { NotFound, Applied, LocalNewer };
StorageResult<CloudItemMerge> merge_cloud_action_item(Database& db, std::string_view uuid,
                                                      std::optional<std::string_view> status,
                                                      std::optional<std::string_view> text,
                                                      std::optional<std::string_view> remote_updated_at);
// A new recap's items, in one transaction: the items an earlier recap made and nobody changed
// go, the user's stay, and a new item whose text one of those already says (white space and
// case aside) is not added again. Answers the items added.
StorageResult<std::vector<records::ActionItem>> replace_meeting_action_items(Database& db, int64_t meeting_id,
                                                                             const std::vector<NewActionItem>& items);

}  // namespace tw::storage
