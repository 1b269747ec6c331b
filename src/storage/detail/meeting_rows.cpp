// Row readers shared by the meeting list, the search, the day view and the action items.
#include "storage/detail/meeting_rows.hpp"

#include "storage/detail/try.hpp"

namespace tw::storage::detail {

sql::Result<records::MeetingSummary> read_summary_row(const sql::Statement& s) {
  records::MeetingSummary m;
  TW_LET(m.id, s.get_int64(0));
  if (!s.is_null(1)) {
    TW_LET(m.uuid, s.get_text(1));
  }
  TW_LET(m.title, s.get_text(2));
  TW_LET(m.started_at, s.get_text(3));
  if (!s.is_null(4)) {
    TW_LET(m.duration_secs, s.get_number(4));
  }
  TW_LET(m.has_transcript, s.get_flag32(5));
  TW_LET(m.has_recap, s.get_flag32(6));
  if (s.is_null(7)) {
    m.status = "captured";
  } else {
    TW_LET(m.status, s.get_text(7));
  }
  TW_LET(m.error_msg, s.get_opt_text(8));
  TW_LET(m.summary_preview, s.get_opt_text(9));
  if (!s.is_null(10)) {
    TW_LET(auto count, s.get_int64(10));
    m.action_item_count = static_cast<uint32_t>(count);
  }
  auto fav = s.get_flag32(11);
  m.is_favorite = fav && *fav;
  TW_LET(m.quality_tier, s.get_opt_text(12));
  return m;
}

StorageResult<std::vector<records::MeetingSummary>> read_summaries(sql::Statement& stmt) {
  std::vector<records::MeetingSummary> out;
  for (;;) {
    TW_LET(bool has_row, stmt.step());
    if (!has_row) break;
    TW_LET(auto row, read_summary_row(stmt));
    out.push_back(std::move(row));
  }
  return out;
}

sql::Result<records::ActionItem> read_action_item_row(const sql::Statement& s, int f) {
  records::ActionItem a;
  TW_LET(a.id, s.get_int64(f + 0));
  TW_LET(a.uuid, s.get_text(f + 1));
  TW_LET(a.meeting_id, s.get_int64(f + 2));
  TW_LET(a.text, s.get_text(f + 3));
  TW_LET(a.owner, s.get_opt_text(f + 4));
  TW_LET(a.due_date, s.get_opt_text(f + 5));
  TW_LET(std::string status, s.get_text(f + 6));
  a.status = records::action_item_status_from_column(status);
  TW_LET(a.created_at, s.get_text(f + 7));
  TW_LET(a.updated_at, s.get_text(f + 8));
  TW_LET(std::string origin, s.get_text(f + 9));
  a.origin = records::action_item_origin_from_column(origin);
  return a;
}

}  // namespace tw::storage::detail
