// The summary columns shared by the meeting list, the search and the day view, the
// reading of summary rows, the record of runs in progress, and the meetings files' log
// target.
#pragma once

#include "records/library.hpp"
#include "storage/database.hpp"
#include "storage/sqlite.hpp"

#include <string_view>
#include <vector>

namespace tw::storage::detail {

// The thirteen columns in MeetingSummary field order, over `meetings m`.
inline constexpr std::string_view kSummaryColumns =
    "m.id, m.uuid, m.title, m.started_at, m.duration_sec, "
    "EXISTS(SELECT 1 FROM transcripts t WHERE t.meeting_id = m.id AND t.is_translation = 0), "
    "EXISTS(SELECT 1 FROM recaps r WHERE r.meeting_id = m.id), "
    "m.status, m.error_msg, "
    "(SELECT SUBSTR(r2.summary, 1, 120) FROM recaps r2 WHERE r2.meeting_id = m.id ORDER BY r2.id LIMIT 1), "
    "(SELECT COUNT(*) FROM action_items a WHERE a.meeting_id = m.id), "
    "m.is_favorite, m.quality_tier";

sql::Result<records::MeetingSummary> read_summary_row(const sql::Statement& stmt);
// Every row of a statement over kSummaryColumns.
StorageResult<std::vector<records::MeetingSummary>> read_summaries(sql::Statement& stmt);

// The record of the runs in progress. Made when first needed, so that it exists whatever
// version the store's layout was made at.
inline constexpr std::string_view kCreateProcessingRuns = R"sql(
CREATE TABLE IF NOT EXISTS processing_runs (
    meeting_id      INTEGER PRIMARY KEY REFERENCES meetings(id) ON DELETE CASCADE,
    kind            TEXT NOT NULL,
    previous_status TEXT NOT NULL,
    previous_error  TEXT
);
)sql";

// The log target of the meetings repository's files.
inline constexpr std::string_view kMeetingsTarget = "tallywick_lib::storage::meetings";

// The search without the transcript index: every title and transcript read with LIKE.
// The indexed search must always answer the same; tests and benchmarks compare the two.
StorageResult<std::vector<records::MeetingSummary>> search_meeting_summaries_by_scan(Database& db,
                                                                                    std::string_view query,
                                                                                    uint32_t limit);

// How much of a long transcript the search reads first (a common word is found there
// without reading the text whole); tests place words across this cut.
inline constexpr int kSearchOpeningBytes = 3500;

// Readies a connection the search runs on: registers the SQL functions its statements use
// and keeps their compiled plans across bindings.
sql::Result<void> prepare_for_search(sql::Connection& conn);

// The ten action-item columns, over `action_items`.
inline constexpr std::string_view kActionItemColumns =
    "id, uuid, meeting_id, text, owner, due_date, status, created_at, updated_at, origin";

// Reads the ten columns starting at `first`.
sql::Result<records::ActionItem> read_action_item_row(const sql::Statement& stmt, int first = 0);

}  // namespace tw::storage::detail
