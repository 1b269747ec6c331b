// meetings rows: writes, cloud merges, the processing runs with the start-up recovery of
// stale ones, and the row of a recording recovered at start.
#include "storage/meetings.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "records/json.hpp"
#include "records/time.hpp"
#include "storage/detail/meeting_rows.hpp"
#include "storage/detail/time.hpp"
#include "storage/detail/transaction.hpp"
#include "storage/detail/try.hpp"
#include "storage/detail/uuid.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>

namespace tw::storage {
namespace {

using detail::kMeetingsTarget;

// One UPDATE of a meeting by id (the id bound last); no changed row is MeetingNotFound.
template <typename... Ts>
StorageResult<void> update_one(sql::Connection& conn, int64_t id, std::string_view sql, const Ts&... values) {
  TW_LET(auto changed, conn.execute(sql, values..., id));
  if (changed == 0) return std::unexpected(StorageError::meeting_not_found(id));
  return {};
}

}  // namespace

std::string new_uuid_string() { return detail::new_uuid(); }

StorageResult<int64_t> create_meeting(Database& db, std::string_view title, std::string_view started_at) {
  auto conn = lock_connection(db);
  TW_TRY(conn->execute("INSERT INTO meetings (uuid, title, started_at) VALUES (?1, ?2, ?3)", detail::new_uuid(), title,
                       started_at));
  return conn->last_insert_rowid();
}

StorageResult<void> finish_meeting(Database& db, int64_t id, std::string_view ended_at, double duration_secs,
                                   std::string_view audio_path) {
  auto conn = lock_connection(db);
  return update_one(*conn, id,
                    "UPDATE meetings SET ended_at = ?1, duration_sec = ?2, audio_path = ?3, status = 'captured' "
                    "WHERE id = ?4",
                    ended_at, duration_secs, audio_path);
}

std::expected<int64_t, CaptureRowError> store_finished_capture(Database& db, std::string_view title,
                                                               const records::CaptureResult& capture) {
  auto id = create_meeting(db, title, records::format_rfc3339_offset(capture.started_at));
  if (!id) return std::unexpected(CaptureRowError{CaptureRowError::Step::Create, std::move(id.error())});
  auto finished = finish_meeting(db, *id, records::format_rfc3339_offset(capture.ended_at), capture.duration_secs,
                                 text::utf8_lossy(capture.audio_path.string()));
  if (!finished) {
    (void)delete_meeting_row(db, *id);
    return std::unexpected(CaptureRowError{CaptureRowError::Step::Finish, std::move(finished.error()), *id});
  }
  return *id;
}

StorageResult<void> set_meeting_duration(Database& db, int64_t id, double duration_secs) {
  auto conn = lock_connection(db);
  return update_one(*conn, id, "UPDATE meetings SET duration_sec = ?1 WHERE id = ?2", duration_secs);
}

StorageResult<void> update_meeting_status(Database& db, int64_t id, std::string_view status,
                                          std::optional<std::string_view> error_msg) {
  auto conn = lock_connection(db);
  return update_one(*conn, id, "UPDATE meetings SET status = ?1, error_msg = ?2 WHERE id = ?3", status, error_msg);
}

StorageResult<void> set_meeting_title(Database& db, int64_t id, std::string_view title) {
  auto conn = lock_connection(db);
  return update_one(*conn, id, "UPDATE meetings SET title = ?1, updated_at = datetime('now') WHERE id = ?2", title);
}

StorageResult<void> set_meeting_notes(Database& db, int64_t id, std::string_view notes) {
  auto conn = lock_connection(db);
  return update_one(*conn, id, "UPDATE meetings SET notes = ?1, updated_at = datetime('now') WHERE id = ?2", notes);
}

StorageResult<void> set_meeting_description(Database& db, int64_t id, std::string_view description) {
  auto conn = lock_connection(db);
  return update_one(*conn, id, "UPDATE meetings SET description = ?1, updated_at = datetime('now') WHERE id = ?2",
                    description);
}

StorageResult<bool> toggle_meeting_favorite(Database& db, int64_t id) {
  auto conn = lock_connection(db);
  TW_TRY(update_one(*conn, id,
                    "UPDATE meetings SET is_favorite = CASE WHEN is_favorite = 0 THEN 1 ELSE 0 END, "
                    "updated_at = datetime('now') WHERE id = ?1"));
  TW_LET(auto row, conn->query_row("SELECT is_favorite FROM meetings WHERE id = ?1", id));
  TW_LET(auto fav, row.get_int32(0));
  return fav != 0;
}

StorageResult<void> set_meeting_quality(Database& db, int64_t id, double quality_score,
                                        std::optional<std::string_view> quality_tier,
                                        std::string_view detected_language) {
  auto conn = lock_connection(db);
  return update_one(*conn, id,
                    "UPDATE meetings SET quality_score = ?1, quality_tier = ?2, detected_language = ?3 WHERE id = ?4",
                    quality_score, quality_tier, detected_language);
}

StorageResult<void> set_processing_time(Database& db, int64_t id, double seconds) {
  auto conn = lock_connection(db);
  return update_one(*conn, id, "UPDATE meetings SET processing_time_secs = ?1 WHERE id = ?2", seconds);
}

StorageResult<std::optional<std::string>> delete_meeting_row(Database& db, int64_t id) {
  auto conn = lock_connection(db);
  auto row = conn->query_row("SELECT audio_path FROM meetings WHERE id = ?1", id);
  if (!row) {
    if (row.error().is_no_rows()) return std::unexpected(StorageError::meeting_not_found(id));
    return std::unexpected(StorageError(row.error()));
  }
  TW_LET(auto path, row->get_opt_text(0));
  TW_TRY(conn->execute("DELETE FROM meetings WHERE id = ?1", id));
  return path;
}

StorageResult<bool> merge_cloud_meeting_update(Database& db, std::string_view uuid, std::optional<std::string> title,
                                               std::optional<std::string> notes,
                                               std::optional<std::string> description, std::optional<bool> favorite,
                                               std::optional<std::string> remote_updated_at) {
  auto conn = lock_connection(db);
  if (!remote_updated_at) return false;
  auto row = conn->query_row("SELECT id, updated_at FROM meetings WHERE uuid = ?1", uuid);
  if (!row) {
    if (row.error().is_no_rows()) return false;
    return std::unexpected(StorageError(row.error()));
  }
  TW_LET(int64_t id, row->get_int64(0));
  TW_LET(auto local, row->get_opt_text(1));
  if (local && !detail::remote_is_newer(*remote_updated_at, *local)) {
    log::debug(kMeetingsTarget, "Skipping cloud update — local is newer",
               {{"uuid", uuid}, {"cloud_ts", *remote_updated_at}, {"local_ts", *local}});
    return true;
  }
  std::optional<int64_t> fav;
  if (favorite) fav = *favorite ? 1 : 0;
  TW_LET(auto changed, conn->execute("UPDATE meetings SET title = COALESCE(?1, title), notes = COALESCE(?2, notes), "
                                     "description = COALESCE(?3, description), "
                                     "is_favorite = COALESCE(?4, is_favorite), updated_at = ?5 WHERE id = ?6",
                                     title, notes, description, fav, *remote_updated_at, id));
  return changed > 0;
}

namespace {

using detail::kCreateProcessingRuns;

std::string_view run_kind_text(RunKind kind) { return kind == RunKind::Regeneration ? "regenerate" : "process"; }

}  // namespace

StorageResult<void> begin_processing_run(Database& db, int64_t id, RunKind kind, std::string_view previous_status,
                                         std::optional<std::string_view> previous_error) {
  std::string uuid;
  {
    auto conn = lock_connection(db);
    TW_TRY(conn->execute_batch(kCreateProcessingRuns));
    detail::Transaction tx(*conn);
    TW_TRY(tx.begin());
    TW_TRY(update_one(*conn, id, "UPDATE meetings SET status = 'processing', error_msg = NULL WHERE id = ?1"));
    TW_TRY(conn->execute(
        "INSERT OR REPLACE INTO processing_runs (meeting_id, kind, previous_status, previous_error) "
        "VALUES (?1, ?2, ?3, ?4)",
        id, run_kind_text(kind), previous_status, previous_error));
    TW_LET(auto row, conn->query_row("SELECT uuid FROM meetings WHERE id = ?1", id));
    TW_LET(uuid, row.get_text(0));
    TW_TRY(tx.commit());
  }
  // What an earlier run of the meeting could not store is the past now; while the new run
  // is refused, it still holds.
  drop_kept_status(db, id);
  reserve_kept_status(db, id, uuid);
  return {};
}

StorageResult<void> end_processing_run(Database& db, int64_t id) {
  release_kept_reservation(db, id);
  auto conn = lock_connection(db);
  TW_TRY(conn->execute_batch(kCreateProcessingRuns));
  TW_TRY(conn->execute("DELETE FROM processing_runs WHERE meeting_id = ?1", id));
  return {};
}

StorageResult<std::optional<StatusBeforeRun>> status_before_run(Database& db, int64_t id) {
  auto conn = lock_connection(db);
  TW_TRY(conn->execute_batch(kCreateProcessingRuns));
  auto row = conn->query_row("SELECT previous_status, previous_error FROM processing_runs WHERE meeting_id = ?1", id);
  if (!row) {
    if (row.error().is_no_rows()) return std::optional<StatusBeforeRun>{};
    return std::unexpected(StorageError(row.error()));
  }
  StatusBeforeRun out;
  TW_LET(out.status, row->get_text(0));
  TW_LET(out.error_msg, row->get_opt_text(1));
  return std::optional<StatusBeforeRun>{std::move(out)};
}

StorageResult<StaleRecovery> recover_stale_processing(Database& db) {
  // The outcomes the store refused before the quit are the true ends of their runs; what
  // the store still refuses now is stored by the handle's thread as soon as it can be.
  (void)store_kept_statuses(db);
  keep_storing_kept_statuses(db);
  auto conn = lock_connection(db);
  TW_TRY(conn->execute_batch(kCreateProcessingRuns));
  detail::Transaction tx(*conn);
  TW_TRY(tx.begin());
  // First the full runs that had moved their meeting on to "transcribed": a meeting that
  // was "transcribed" before a run that stored nothing is given that status back below and
  // is no interrupted recap. A low-confidence warning stays in front of the notice.
  TW_LET(auto named, conn->execute("UPDATE meetings SET error_msg = CASE WHEN error_msg IS NULL OR error_msg = '' "
                                   "THEN ?1 ELSE error_msg || char(10) || char(10) || ?1 END "
                                   "WHERE status = 'transcribed' AND id IN "
                                   "(SELECT meeting_id FROM processing_runs WHERE kind = 'process')",
                                   kRecapInterruptedMessage));
  // A run cut off before it stored anything (the meeting is still "processing": its
  // transcript save would have moved it on) changed nothing of the meeting; it reads as
  // it did before the run.
  TW_LET(auto restored,
         conn->execute("UPDATE meetings SET status = r.previous_status, error_msg = r.previous_error "
                       "FROM processing_runs AS r "
                       "WHERE r.meeting_id = meetings.id AND meetings.status = 'processing' "
                       "AND r.previous_status <> 'processing'"));
  TW_TRY(conn->execute("DELETE FROM processing_runs"));
  TW_LET(auto failed, conn->execute("UPDATE meetings SET status = 'failed', error_msg = ?1 WHERE status = 'processing'",
                                    kInterruptedMessage));
  TW_TRY(tx.commit());
  remove_kept_reservations(db);
  const StaleRecovery out{static_cast<uint64_t>(restored), static_cast<uint64_t>(named), static_cast<uint64_t>(failed)};
  if (out.restored > 0)
    log::info(kMeetingsTarget,
              fmt::format("Startup: {} interrupted run(s) had stored nothing; their meeting(s) read as before the run",
                          out.restored),
              {{"count", out.restored}});
  if (out.recap_interrupted > 0)
    log::warn(kMeetingsTarget,
              fmt::format("Startup: {} run(s) were interrupted while the recap was being written; the transcript is kept",
                          out.recap_interrupted),
              {{"count", out.recap_interrupted}});
  if (out.failed > 0)
    log::warn(kMeetingsTarget,
              fmt::format("Startup: {} meeting(s) still processing from an earlier run marked 'failed'", out.failed),
              {{"count", out.failed}});
  return out;
}

namespace {

// Back slashes as forward slashes and ASCII letters in lower case, as
// LOWER(REPLACE(path, '\\', '/')) folds them in SQLite.
std::string fold_path(std::string_view path) {
  std::string out(path);
  for (auto& c : out) {
    if (c == '\\') {
      c = '/';
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// The start in milliseconds since 1970 as a time point; nothing when it lies too far from
// now for the time points (with room for the length).
std::optional<records::UtcTime> start_from_ms(std::optional<int64_t> ms) {
  constexpr int64_t kFarthestMs = 9'000'000'000'000;  // about 285 years from 1970
  if (!ms || *ms > kFarthestMs || *ms < -kFarthestMs) return std::nullopt;
  return records::UtcTime{std::chrono::milliseconds{*ms}};
}

}  // namespace

bool AudioReferences::contains(std::string_view path) const { return folded_.contains(fold_path(path)); }

void AudioReferences::add(std::string_view path) { folded_.insert(fold_path(path)); }

StorageResult<AudioReferences> read_audio_references(Database& db) {
  auto conn = lock_connection(db);
  TW_LET(auto stmt, conn->prepare("SELECT audio_path FROM meetings WHERE audio_path IS NOT NULL"));
  AudioReferences out;
  for (;;) {
    TW_LET(bool has_row, stmt.step());
    if (!has_row) break;
    if (auto text = stmt.get_text(0)) out.add(*text);
  }
  return out;
}

StorageResult<int64_t> insert_recovered_meeting(Database& db, std::string_view audio_path,
                                                std::optional<int64_t> start_ms, double duration_secs) {
  const records::UtcTime start = start_from_ms(start_ms).value_or(records::utc_now());
  const std::string started_text = records::format_rfc3339_offset(start);
  const std::string ended_text =
      records::format_rfc3339_offset(start + std::chrono::seconds{static_cast<int64_t>(std::floor(duration_secs))});
  std::string title = fmt::format("Recovered Meeting {}", records::format_minutes_utc(start));
  auto conn = lock_connection(db);
  TW_TRY(conn->execute(
      "INSERT INTO meetings (uuid, title, started_at, ended_at, duration_sec, audio_path, status) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'captured')",
      detail::new_uuid(), title, started_text, ended_text, duration_secs, audio_path));
  return conn->last_insert_rowid();
}
}  // namespace tw::storage
