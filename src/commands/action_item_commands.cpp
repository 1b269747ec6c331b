// The action item commands: one meeting's items, every item, and the item edits.
#include "commands/commands.hpp"

#include "commands/detail/handler.hpp"
#include "records/library.hpp"
#include "storage/action_items.hpp"
#include "storage/sync_repo.hpp"

#include <optional>
#include <string>

namespace tw::commands {
namespace {

using detail::null_reply;
using detail::storage_failure;

// A clearable field of the partial update: an absent key keeps the column, null clears it,
// a string sets it. Any other value is refused with the shell's text.
std::expected<storage::NullableChange, std::string> clearable(const core::CommandArgs& args, std::string_view key) {
  const auto& raw = args.raw();
  if (!raw.is_object()) return storage::NullableChange{};
  auto it = raw.find(key);
  if (it == raw.end()) return storage::NullableChange{};
  if (it->is_null()) return storage::NullableChange{std::optional<std::string>{}};
  auto value = args.required<std::string>(key);
  if (!value) return std::unexpected(value.error());
  return storage::NullableChange{std::optional<std::string>{std::move(*value)}};
}

// An item's change is a change of its meeting, which carries the items to other devices:
// the meeting is marked changed (a failure there is made up for by the sync loop's backfill
// of never-pushed meetings) and queued, as a speaker tag does.
void meeting_changed(storage::Database& db, int64_t meeting_id, std::string_view warn_text) {
  (void)storage::mark_meeting_unsynced(db, meeting_id);
  detail::queue_meeting_upsert(db, meeting_id, warn_text);
}

// How a clearable field shows in the span: None (kept), null (cleared) or its text.
std::string change_field(const storage::NullableChange& c) {
  if (!c) return "None";
  if (!*c) return "null";
  return **c;
}

core::CommandReply get_action_items(core::CommandContext& ctx) {
  TW_ARG(meeting_id, ctx.args().required<int64_t>("meetingId"));
  log::Span span("get_action_items", {{"meeting_id", meeting_id}});
  TW_STATE(st);
  auto items = [&] {
    auto conn = storage::lock_connection(*st.db);
    return storage::list_meeting_action_items(*conn, meeting_id);
  }();
  if (!items) return storage_failure(items.error());
  return records::to_json_string(*items);
}

core::CommandReply get_all_action_items(core::CommandContext& ctx) {
  TW_ARG(status_filter, ctx.args().optional<std::string>("statusFilter"));
  log::Span span("get_all_action_items", {{"status_filter", status_filter}});
  TW_STATE(st);
  std::optional<std::string_view> filter;
  if (status_filter) filter = *status_filter;
  auto items = storage::list_all_action_items(*st.db, filter);
  if (!items) return storage_failure(items.error());
  return records::to_json_string(*items);
}

core::CommandReply create_action_item(core::CommandContext& ctx) {
  TW_ARG(meeting_id, ctx.args().required<int64_t>("meetingId"));
  TW_ARG(text, ctx.args().required<std::string>("text"));
  TW_ARG(owner, ctx.args().optional<std::string>("owner"));
  TW_ARG(due_date, ctx.args().optional<std::string>("dueDate"));
  log::Span span("create_action_item",
                 {{"meeting_id", meeting_id}, {"text", text}, {"owner", owner}, {"due_date", due_date}});
  TW_STATE(st);
  auto item = storage::insert_action_item(*st.db, meeting_id,
                                          {.text = std::move(text), .owner = std::move(owner), .due_date = std::move(due_date)});
  if (!item) return storage_failure(item.error());
  meeting_changed(*st.db, item->meeting_id, "Failed to enqueue sync after action item change");
  return records::action_item_response(std::move(*item));
}

core::CommandReply update_action_item(core::CommandContext& ctx) {
  TW_ARG(action_item_id, ctx.args().required<int64_t>("actionItemId"));
  // A null text is no change: the column cannot be cleared.
  TW_ARG(text, ctx.args().optional<std::string>("text"));
  TW_ARG(owner, clearable(ctx.args(), "owner"));
  TW_ARG(due_date, clearable(ctx.args(), "dueDate"));
  log::Span span("update_action_item", {{"action_item_id", action_item_id},
                                        {"text", text},
                                        {"owner", change_field(owner)},
                                        {"due_date", change_field(due_date)}});
  TW_STATE(st);
  auto item = storage::update_action_item_fields(*st.db, action_item_id, std::move(text), std::move(owner),
                                                 std::move(due_date));
  if (!item) return storage_failure(item.error());
  meeting_changed(*st.db, item->meeting_id, "Failed to enqueue sync after action item change");
  return records::action_item_response(std::move(*item));
}

core::CommandReply toggle_action_item(core::CommandContext& ctx) {
  TW_ARG(action_item_id, ctx.args().required<int64_t>("actionItemId"));
  log::Span span("toggle_action_item", {{"action_item_id", action_item_id}});
  TW_STATE(st);
  auto item = storage::toggle_action_item_status(*st.db, action_item_id);
  if (!item) return storage_failure(item.error());
  meeting_changed(*st.db, item->meeting_id, "Failed to enqueue sync after action item change");
  return records::action_item_response(std::move(*item));
}

core::CommandReply delete_action_item(core::CommandContext& ctx) {
  TW_ARG(action_item_id, ctx.args().required<int64_t>("actionItemId"));
  log::Span span("delete_action_item", {{"action_item_id", action_item_id}});
  TW_STATE(st);
  auto meeting_id = storage::delete_action_item_by_id(*st.db, action_item_id);
  if (!meeting_id) return storage_failure(meeting_id.error());
  if (*meeting_id) meeting_changed(*st.db, **meeting_id, "Failed to enqueue sync after action item change");
  return null_reply();
}

}  // namespace

void register_action_item_commands(core::CommandRouter& router) {
  router.add("get_action_items", get_action_items);
  router.add("get_all_action_items", get_all_action_items);
  router.add("create_action_item", create_action_item);
  router.add("update_action_item", update_action_item);
  router.add("toggle_action_item", toggle_action_item);
  router.add("delete_action_item", delete_action_item);
}

}  // namespace tw::commands
