// What a processing run may change of a meeting, read before the run and put back when the
// user calls the run off: rows copied value for value (every column, whatever the layout's
// version), so that the meeting reads exactly as it did.
#include "storage/meetings.hpp"

#include "storage/detail/meeting_rows.hpp"
#include "storage/detail/transaction.hpp"
#include "storage/detail/try.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>

namespace tw::storage {
// Named, not anonymous: RunSnapshot::Rows holds them.
namespace detail {

struct ValueFree {
  void operator()(sqlite3_value* v) const { sqlite3_value_free(v); }
};
using Value = std::unique_ptr<sqlite3_value, ValueFree>;

// The rows of one table that a run may replace.
struct Part {
  std::string_view table;
  std::string_view filter;  // over the meeting's id, ?1
};
constexpr std::array<Part, 4> kParts{{
    {"transcripts", "meeting_id = ?1"},
    {"recaps", "meeting_id = ?1"},
    {"meeting_speaker_tags", "meeting_id = ?1"},
    // The user's own items are no run's: they stay as they are whatever the run did.
    {"action_items", "meeting_id = ?1 AND origin = 'recap'"},
}};

// The meeting's columns a run writes.
constexpr std::string_view kMeetingColumns =
    "status, error_msg, title, quality_score, quality_tier, detected_language, processing_time_secs, updated_at";
constexpr std::string_view kMeetingRestore =
    "UPDATE meetings SET status = ?1, error_msg = ?2, title = ?3, quality_score = ?4, quality_tier = ?5, "
    "detected_language = ?6, processing_time_secs = ?7, updated_at = ?8 WHERE id = ?9";

struct TableRows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

}  // namespace detail

namespace {

using detail::kMeetingColumns;
using detail::kMeetingRestore;
using detail::kParts;
using detail::Part;
using detail::TableRows;
using detail::Value;

// Every column of the statement's current row, copied.
sql::Result<std::vector<Value>> copy_row(sql::Connection& conn, const sql::Statement& stmt) {
  std::vector<Value> row;
  const int n = sqlite3_column_count(stmt.raw());
  row.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    Value v(sqlite3_value_dup(sqlite3_column_value(stmt.raw(), i)));
    if (!v) return std::unexpected(conn.last_error(SQLITE_NOMEM));
    row.push_back(std::move(v));
  }
  return row;
}

sql::Result<void> bind_values(sql::Connection& conn, sql::Statement& stmt, const std::vector<Value>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int rc = sqlite3_bind_value(stmt.raw(), static_cast<int>(i) + 1, values[i].get());
    if (rc != SQLITE_OK) return std::unexpected(conn.last_error(rc));
  }
  return {};
}

sql::Result<TableRows> read_part(sql::Connection& conn, const Part& part, int64_t id) {
  TW_LET(auto stmt, conn.prepare(fmt::format("SELECT * FROM {} WHERE {}", part.table, part.filter)));
  TW_TRY(stmt.bind(1, id));
  TableRows out;
  const int n = sqlite3_column_count(stmt.raw());
  for (int i = 0; i < n; ++i) out.columns.emplace_back(sqlite3_column_name(stmt.raw(), i));
  for (;;) {
    TW_LET(bool has_row, stmt.step());
    if (!has_row) break;
    TW_LET(auto row, copy_row(conn, stmt));
    out.rows.push_back(std::move(row));
  }
  return out;
}

sql::Result<void> restore_part(sql::Connection& conn, const Part& part, const TableRows& saved, int64_t id) {
  TW_TRY(conn.execute(fmt::format("DELETE FROM {} WHERE {}", part.table, part.filter), id));
  if (saved.rows.empty()) return {};
  std::string names, slots;
  for (std::size_t i = 0; i < saved.columns.size(); ++i) {
    if (i > 0) {
      names += ", ";
      slots += ", ";
    }
    names += fmt::format("\"{}\"", saved.columns[i]);
    slots += fmt::format("?{}", i + 1);
  }
  TW_LET(auto insert, conn.prepare(fmt::format("INSERT INTO {} ({}) VALUES ({})", part.table, names, slots)));
  for (const auto& row : saved.rows) {
    TW_TRY(bind_values(conn, insert, row));
    TW_TRY(insert.run());
    insert.reset();
  }
  return {};
}

}  // namespace

using detail::kMeetingColumns;
using detail::kMeetingRestore;
using detail::kParts;

struct RunSnapshot::Rows {
  std::vector<detail::Value> meeting;  // kMeetingColumns
  std::array<detail::TableRows, detail::kParts.size()> parts;
};

RunSnapshot::RunSnapshot(int64_t id, std::unique_ptr<Rows> rows) : meeting_id_(id), rows_(std::move(rows)) {}
RunSnapshot::RunSnapshot(RunSnapshot&&) noexcept = default;
RunSnapshot& RunSnapshot::operator=(RunSnapshot&&) noexcept = default;
RunSnapshot::~RunSnapshot() = default;

StorageResult<RunSnapshot> read_run_snapshot(Database& db, int64_t id) {
  auto conn = lock_connection(db);
  auto rows = std::make_unique<RunSnapshot::Rows>();
  // One read transaction: the parts agree with each other.
  TW_TRY(conn->execute_batch("BEGIN"));
  auto read = [&]() -> StorageResult<void> {
    auto meeting = conn->query_row(fmt::format("SELECT {} FROM meetings WHERE id = ?1", kMeetingColumns), id);
    if (!meeting) {
      if (meeting.error().is_no_rows()) return std::unexpected(StorageError::meeting_not_found(id));
      return std::unexpected(StorageError(meeting.error()));
    }
    TW_LET(rows->meeting, copy_row(*conn, *meeting));
    for (std::size_t i = 0; i < kParts.size(); ++i) {
      TW_LET(rows->parts[i], read_part(*conn, kParts[i], id));
    }
    return {};
  };
  auto ok = read();
  (void)conn->execute_batch("COMMIT");
  if (!ok) return std::unexpected(std::move(ok.error()));
  return RunSnapshot(id, std::move(rows));
}

StorageResult<void> restore_run_snapshot(Database& db, const RunSnapshot& snapshot) {
  const int64_t id = snapshot.meeting_id_;
  // A status the store refused during the run is the run's, not the meeting's.
  drop_kept_status(db, id);
  auto conn = lock_connection(db);
  TW_TRY(conn->execute_batch(detail::kCreateProcessingRuns));
  detail::Transaction tx(*conn);
  TW_TRY(tx.begin());
  for (std::size_t i = 0; i < kParts.size(); ++i) TW_TRY(restore_part(*conn, kParts[i], snapshot.rows_->parts[i], id));
  {
    TW_LET(auto update, conn->prepare(kMeetingRestore));
    TW_TRY(bind_values(*conn, update, snapshot.rows_->meeting));
    TW_TRY(update.bind(static_cast<int>(snapshot.rows_->meeting.size()) + 1, id));
    TW_TRY(update.run());
  }
  TW_TRY(conn->execute("DELETE FROM processing_runs WHERE meeting_id = ?1", id));
  TW_TRY(tx.commit());
  return {};
}

}  // namespace tw::storage
