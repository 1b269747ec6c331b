// action_items rows.
#include "storage/action_items.hpp"

#include "common/text.hpp"
#include "storage/detail/meeting_rows.hpp"
#include "storage/detail/time.hpp"
#include "storage/detail/transaction.hpp"
#include "storage/detail/try.hpp"
#include "storage/detail/uuid.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace tw::storage {
namespace {

using records::ActionItem;

// Inserts one item on the held connection and reads back its timestamps.
StorageResult<ActionItem> insert_on(sql::Connection& conn, int64_t meeting_id, const NewActionItem& item,
                                    records::ActionItemOrigin origin) {
  std::string uuid = detail::new_uuid();
  TW_TRY(conn.execute("INSERT INTO action_items (uuid, meeting_id, text, owner, due_date, origin) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                      uuid, meeting_id, item.text, item.owner, item.due_date, records::to_string(origin)));
  ActionItem out;
  out.id = conn.last_insert_rowid();
  TW_LET(auto row, conn.query_row("SELECT created_at, updated_at FROM action_items WHERE id = ?1", out.id));
  TW_LET(out.created_at, row.get_text(0));
  TW_LET(out.updated_at, row.get_text(1));
  out.uuid = std::move(uuid);
  out.meeting_id = meeting_id;
  out.text = item.text;
  out.owner = item.owner;
  out.due_date = item.due_date;
  out.status = records::ActionItemStatus::Open;
  out.origin = origin;
  return out;
}

// The form in which two item texts count as the same: white space collapsed, lower case.
std::string same_text_key(std::string_view text) { return text::to_lower(text::collapse_whitespace(text)); }

// Runs "UPDATE action_items SET {assignments}, updated_at = datetime('now'), origin = 'user'
// WHERE {key} = ?" with the anonymous parameters in list order and the key last: an item the
// user changed is the user's, and a new recap keeps it.
template <typename Key>
StorageResult<int64_t> run_dynamic_update(sql::Connection& conn, const std::vector<std::string_view>& assignments,
                                          const std::vector<std::optional<std::string>>& params,
                                          std::string_view key_column, const Key& key) {
  std::string sets;
  for (auto a : assignments) {
    sets += a;
    sets += ", ";
  }
  sets += "updated_at = datetime('now'), origin = 'user'";
  TW_LET(auto stmt, conn.prepare(fmt::format("UPDATE action_items SET {} WHERE {} = ?", sets, key_column)));
  int index = 0;
  for (const auto& p : params) TW_TRY(stmt.bind(++index, p));
  TW_TRY(stmt.bind(++index, key));
  TW_TRY(stmt.run());
  return conn.changes();
}

}  // namespace

StorageResult<ActionItem> insert_action_item(Database& db, int64_t meeting_id, const NewActionItem& item) {
  auto conn = lock_connection(db);
  return insert_on(*conn, meeting_id, item, records::ActionItemOrigin::User);
}

StorageResult<ActionItem> update_action_item_fields(Database& db, int64_t id, std::optional<std::string> text,
                                                    NullableChange owner, NullableChange due_date) {
  auto conn = lock_connection(db);
  std::vector<std::string_view> assignments;
  std::vector<std::optional<std::string>> params;
  if (text) {
    assignments.push_back("text = ?");
    params.emplace_back(std::move(*text));
  }
  if (owner) {
    assignments.push_back("owner = ?");
    params.push_back(std::move(*owner));
  }
  if (due_date) {
    assignments.push_back("due_date = ?");
    params.push_back(std::move(*due_date));
  }
  if (!assignments.empty()) TW_TRY(run_dynamic_update(*conn, assignments, params, "id", id));
  TW_LET(auto row, conn->query_row(fmt::format("SELECT {} FROM action_items WHERE id = ?1", detail::kActionItemColumns),
                                   id));
  return detail::read_action_item_row(row);
}

StorageResult<ActionItem> toggle_action_item_status(Database& db, int64_t id) {
  auto conn = lock_connection(db);
  ActionItem item;
  {
    TW_LET(auto row, conn->query_row("SELECT status, uuid, meeting_id, text, owner, due_date, created_at "
                                     "FROM action_items WHERE id = ?1",
                                     id));
    TW_LET(std::string status, row.get_text(0));
    item.status = status == "done" ? records::ActionItemStatus::Open : records::ActionItemStatus::Done;
    TW_LET(item.uuid, row.get_text(1));
    TW_LET(item.meeting_id, row.get_int64(2));
    TW_LET(item.text, row.get_text(3));
    TW_LET(item.owner, row.get_opt_text(4));
    TW_LET(item.due_date, row.get_opt_text(5));
    TW_LET(item.created_at, row.get_text(6));
  }
  item.id = id;
  item.origin = records::ActionItemOrigin::User;
  TW_TRY(conn->execute("UPDATE action_items SET status = ?1, updated_at = datetime('now'), origin = 'user' "
                       "WHERE id = ?2",
                       records::to_string(item.status), id));
  TW_LET(auto row, conn->query_row("SELECT updated_at FROM action_items WHERE id = ?1", id));
  TW_LET(item.updated_at, row.get_text(0));
  return item;
}

StorageResult<std::optional<int64_t>> delete_action_item_by_id(Database& db, int64_t id) {
  auto conn = lock_connection(db);
  auto row = conn->query_row("DELETE FROM action_items WHERE id = ?1 RETURNING meeting_id", id);
  if (!row) {
    if (row.error().is_no_rows()) return std::optional<int64_t>{};
    return std::unexpected(StorageError(row.error()));
  }
  TW_LET(int64_t meeting_id, row->get_int64(0));
  return std::optional<int64_t>{meeting_id};
}

StorageResult<std::vector<ActionItem>> list_all_action_items(Database& db, std::optional<std::string_view> status) {
  auto conn = lock_connection(db);
  std::string sql =
      "SELECT a.id, a.uuid, a.meeting_id, a.text, a.owner, a.due_date, a.status, a.created_at, a.updated_at, "
      "a.origin, m.title "
      "FROM action_items a LEFT JOIN meetings m ON m.id = a.meeting_id";
  if (status) sql += " WHERE a.status = ?1";
  sql += " ORDER BY a.created_at DESC, a.id DESC";
  TW_LET(auto stmt, conn->prepare(sql));
  if (status) TW_TRY(stmt.bind(1, *status));
  std::vector<ActionItem> out;
  for (;;) {
    TW_LET(bool has_row, stmt.step());
    if (!has_row) break;
    TW_LET(auto item, detail::read_action_item_row(stmt));
    TW_LET(item.meeting_title, stmt.get_opt_text(10));
    out.push_back(std::move(item));
  }
  return out;
}

StorageResult<std::vector<ActionItem>> list_meeting_action_items(sql::Connection& conn, int64_t meeting_id) {
  TW_LET(auto stmt, conn.prepare(fmt::format("SELECT {} FROM action_items WHERE meeting_id = ?1 "
                                             "ORDER BY created_at ASC, id ASC",
                                             detail::kActionItemColumns)));
  TW_TRY(stmt.bind(1, meeting_id));
  std::vector<ActionItem> out;
  for (;;) {
    TW_LET(bool has_row, stmt.step());
    if (!has_row) break;
    TW_LET(auto item, detail::read_action_item_row(stmt));
    out.push_back(std::move(item));
  }
  return out;
}

StorageResult<bool> update_action_item_by_uuid(Database& db, std::string_view uuid,
                                               std::optional<std::string_view> status,
                                               std::optional<std::string_view> text) {
  auto conn = lock_connection(db);
  std::vector<std::string_view> assignments;
  std::vector<std::optional<std::string>> params;
  if (status) {
    assignments.push_back("status = ?");
    params.emplace_back(std::string(*status));
  }
  if (text) {
    assignments.push_back("text = ?");
    params.emplace_back(std::string(*text));
  }
  if (assignments.empty()) return false;
  TW_LET(auto changed, run_dynamic_update(*conn, assignments, params, "uuid", uuid));
  return changed > 0;
}

StorageResult<CloudItemMerge> merge_cloud_action_item(Database& db, std::string_view uuid,
                                                      std::optional<std::string_view> status,
                                                      std::optional<std::string_view> text,
                                                      std::optional<std::string_view> remote_updated_at) {
  if (!remote_updated_at) {
    TW_LET(bool changed, update_action_item_by_uuid(db, uuid, status, text));
    return changed ? CloudItemMerge::Applied : CloudItemMerge::NotFound;
  }
  if (!status && !text) return CloudItemMerge::NotFound;
  auto conn = lock_connection(db);
  auto row = conn->query_row("SELECT updated_at FROM action_items WHERE uuid = ?1", uuid);
  if (!row) {
    if (row.error().is_no_rows()) return CloudItemMerge::NotFound;
    return std::unexpected(StorageError(row.error()));
  }
  TW_LET(auto local, row->get_opt_text(0));
  if (local && !detail::remote_is_newer(*remote_updated_at, *local)) return CloudItemMerge::LocalNewer;
  TW_TRY(conn->execute("UPDATE action_items SET status = COALESCE(?1, status), text = COALESCE(?2, text), "
                       "updated_at = ?3, origin = 'user' WHERE uuid = ?4",
                       status, text, *remote_updated_at, uuid));
  return CloudItemMerge::Applied;
}

StorageResult<std::vector<ActionItem>> replace_meeting_action_items(Database& db, int64_t meeting_id,
                                                                    const std::vector<NewActionItem>& items) {
  auto conn = lock_connection(db);
  detail::Transaction tx(*conn);
  TW_TRY(tx.begin());
  TW_TRY(conn->execute("DELETE FROM action_items WHERE meeting_id = ?1 AND origin = 'recap'", meeting_id));
  // What stays is the user's; a new item that says the same is not added beside it.
  std::unordered_set<std::string> kept;
  {
    TW_LET(auto stmt, conn->prepare("SELECT text FROM action_items WHERE meeting_id = ?1"));
    TW_TRY(stmt.bind(1, meeting_id));
    for (;;) {
      TW_LET(bool has_row, stmt.step());
      if (!has_row) break;
      TW_LET(std::string text, stmt.get_text(0));
      kept.insert(same_text_key(text));
    }
  }
  std::vector<ActionItem> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    if (kept.contains(same_text_key(item.text))) continue;
    TW_LET(auto inserted, insert_on(*conn, meeting_id, item, records::ActionItemOrigin::Recap));
    out.push_back(std::move(inserted));
  }
  TW_TRY(tx.commit());
  return out;
}

}  // namespace tw::storage
