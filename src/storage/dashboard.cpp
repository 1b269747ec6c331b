// daily_notes and the day view.
#include "storage/dashboard.hpp"

#include "storage/detail/meeting_rows.hpp"
#include "storage/detail/time.hpp"
#include "storage/detail/try.hpp"

#include <fmt/format.h>

namespace tw::storage {

StorageResult<void> upsert_daily_note(Database& db, std::string_view date, std::string_view content) {
  auto conn = lock_connection(db);
  TW_TRY(conn->execute("INSERT INTO daily_notes (date, content, updated_at) VALUES (?1, ?2, datetime('now')) "
                       "ON CONFLICT(date) DO UPDATE SET content = excluded.content, updated_at = datetime('now')",
                       date, content));
  return {};
}

StorageResult<records::DailyDashboard> load_daily_dashboard(Database& db, std::string_view date) {
  auto conn = lock_connection(db);
  records::DailyDashboard out;
  out.date = std::string(date);
  {
    // Only the starts that can fall on the local day are read, through the start-time index,
    // and only those near its edges have their local date worked out.
    const auto range = detail::local_days_start_range(date, date);
    TW_LET(auto stmt, conn->prepare_cached(fmt::format(
                          "SELECT {} FROM meetings m WHERE {} ORDER BY m.started_at DESC", detail::kSummaryColumns,
                          range ? "m.started_at >= ?2 AND m.started_at < ?3 AND ((m.started_at >= ?4 AND "
                                  "m.started_at < ?5) OR date(m.started_at, 'localtime') = ?1)"
                                : "date(m.started_at, 'localtime') = ?1")));
    TW_TRY(stmt.bind(1, date));
    if (range) {
      TW_TRY(stmt.bind(2, range->from));
      TW_TRY(stmt.bind(3, range->to));
      TW_TRY(stmt.bind(4, range->sure_from));
      TW_TRY(stmt.bind(5, range->sure_to));
    }
    for (;;) {
      TW_LET(bool has_row, stmt.step());
      if (!has_row) break;
      TW_LET(auto m, detail::read_summary_row(stmt));
      out.meetings.push_back(std::move(m));
    }
  }
  if (!out.meetings.empty()) {
    std::string placeholders;
    for (size_t i = 0; i < out.meetings.size(); ++i) placeholders += i == 0 ? "?" : ",?";
    TW_LET(auto stmt, conn->prepare(fmt::format("SELECT {} FROM action_items WHERE meeting_id IN ({}) "
                                                "ORDER BY created_at ASC, id ASC",
                                                detail::kActionItemColumns, placeholders)));
    for (size_t i = 0; i < out.meetings.size(); ++i) TW_TRY(stmt.bind(static_cast<int>(i + 1), out.meetings[i].id));
    for (;;) {
      TW_LET(bool has_row, stmt.step());
      if (!has_row) break;
      TW_LET(auto item, detail::read_action_item_row(stmt));
      out.action_items.push_back(std::move(item));
    }
  }
  out.stats.meeting_count = static_cast<uint32_t>(out.meetings.size());
  for (const auto& m : out.meetings) out.stats.total_duration_secs += m.duration_secs;
  out.stats.action_item_count = static_cast<uint32_t>(out.action_items.size());
  for (const auto& a : out.action_items)
    if (a.status == records::ActionItemStatus::Open) ++out.stats.pending_action_items;

  TW_LET(auto stmt, conn->prepare_cached("SELECT content FROM daily_notes WHERE date = ?1"));
  TW_TRY(stmt.bind(1, date));
  TW_LET(bool has_note, stmt.step());
  if (has_note) {
    TW_LET(out.daily_note, stmt.get_text(0));
  }
  return out;
}

}  // namespace tw::storage
