// Fresh schema script and migration steps 2..23.
#include "storage/schema.hpp"

#include "common/log.hpp"
#include "records/settings.hpp"
#include "storage/detail/transaction.hpp"
#include "storage/detail/uuid.hpp"

#include <fmt/format.h>

#include <vector>

namespace tw::storage {
namespace {

constexpr std::string_view kSchemaLogTarget = "tallywick_lib::storage::schema";

// The pragma lines of the fresh script; they run outside its transaction because SQLite
// does not change the journal mode or the foreign-key switch inside one.
constexpr std::string_view kFreshPragmas = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA foreign_keys=ON;
)sql";

// The fresh layout and its seeded settings; {default_retention_days} is the audio
// retention's default and {fresh_version} the version the layout stands for, both filled
// in before it runs.
constexpr std::string_view kFreshTables = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (
    version     INTEGER PRIMARY KEY,
    applied_at  TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS meetings (
    id                    INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid                  TEXT NOT NULL UNIQUE,
    title                 TEXT NOT NULL DEFAULT 'Untitled Meeting',
    started_at            TEXT NOT NULL,
    ended_at              TEXT,
    duration_sec          INTEGER,
    audio_path            TEXT,
    source_lang           TEXT,
    status                TEXT NOT NULL DEFAULT 'captured',
    error_msg             TEXT,
    is_favorite           INTEGER NOT NULL DEFAULT 0,
    processing_time_secs  REAL,
    notes                 TEXT,
    description           TEXT,
    synced_at             TEXT,
    quality_score         REAL,
    quality_tier          TEXT,
    detected_language     TEXT,
    created_at            TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at            TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS transcripts (
    id                       INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid                     TEXT NOT NULL UNIQUE,
    meeting_id               INTEGER NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    language                 TEXT NOT NULL,
    is_translation           INTEGER NOT NULL DEFAULT 0,
    content                  TEXT NOT NULL,
    segments_json            TEXT,
    source                   TEXT NOT NULL DEFAULT 'whisper-local',
    is_polished              INTEGER NOT NULL DEFAULT 0,
    is_diarization_repaired  INTEGER NOT NULL DEFAULT 0,
    created_at               TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS recaps (
    id                   INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid                 TEXT NOT NULL UNIQUE,
    meeting_id           INTEGER NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    language             TEXT NOT NULL,
    summary              TEXT,
    key_points_json      TEXT,
    action_items_json    TEXT,
    decisions_json       TEXT,
    source               TEXT NOT NULL DEFAULT 'rule-based',
    persona              TEXT,
    persona_insights     TEXT,
    open_questions_json  TEXT,
    created_at           TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS settings (
    key    TEXT PRIMARY KEY,
    value  TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS speakers (
    id               INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid             TEXT NOT NULL UNIQUE,
    name             TEXT NOT NULL,
    voice_embedding  BLOB,
    created_at       TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at       TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS meeting_speaker_tags (
    id             INTEGER PRIMARY KEY AUTOINCREMENT,
    meeting_id     INTEGER NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    speaker_label  TEXT NOT NULL,
    speaker_id     INTEGER NOT NULL REFERENCES speakers(id) ON DELETE CASCADE,
    UNIQUE(meeting_id, speaker_label)
);

CREATE INDEX IF NOT EXISTS idx_meetings_started_at ON meetings(started_at DESC);
CREATE INDEX IF NOT EXISTS idx_transcripts_meeting ON transcripts(meeting_id);
CREATE INDEX IF NOT EXISTS idx_recaps_meeting ON recaps(meeting_id);
CREATE INDEX IF NOT EXISTS idx_speaker_tags_meeting ON meeting_speaker_tags(meeting_id);

CREATE TABLE IF NOT EXISTS action_items (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid        TEXT NOT NULL UNIQUE,
    meeting_id  INTEGER NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    text        TEXT NOT NULL,
    owner       TEXT,
    due_date    TEXT,
    status      TEXT NOT NULL DEFAULT 'open',
    synced_at   TEXT,
    created_at  TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at  TEXT NOT NULL DEFAULT (datetime('now')),
    origin      TEXT NOT NULL DEFAULT 'user'
);
CREATE INDEX IF NOT EXISTS idx_action_items_meeting ON action_items(meeting_id);
CREATE INDEX IF NOT EXISTS idx_action_items_status ON action_items(status);

CREATE TABLE IF NOT EXISTS daily_notes (
    date        TEXT PRIMARY KEY,
    content     TEXT NOT NULL DEFAULT '',
    synced_at   TEXT,
    updated_at  TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS telemetry_events (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    event_type  TEXT NOT NULL,
    metadata    TEXT,
    created_at  TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_telemetry_type ON telemetry_events(event_type);
CREATE INDEX IF NOT EXISTS idx_telemetry_created ON telemetry_events(created_at);

CREATE TABLE IF NOT EXISTS chat_messages (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid        TEXT NOT NULL UNIQUE,
    meeting_id  INTEGER NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    question    TEXT NOT NULL,
    answer      TEXT NOT NULL,
    source      TEXT NOT NULL DEFAULT 'local',
    model       TEXT,
    created_at  TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_chat_messages_meeting ON chat_messages(meeting_id, created_at);

INSERT OR IGNORE INTO settings (key, value) VALUES
    ('whisper_model', '"small"'),
    ('target_language', 'null'),
    ('enable_vad', 'true'),
    ('vad_threshold', '0.5'),
    ('audio_retention_days', '{default_retention_days}'),
    ('summary_mode', '"rule-based"'),
    ('export_format', '"markdown"');

CREATE TABLE IF NOT EXISTS sync_queue (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    entity_type  TEXT NOT NULL,
    entity_uuid  TEXT NOT NULL,
    operation    TEXT NOT NULL,
    payload      TEXT NOT NULL,
    created_at   TEXT NOT NULL DEFAULT (datetime('now')),
    attempts     INTEGER NOT NULL DEFAULT 0,
    last_error   TEXT
);
CREATE INDEX IF NOT EXISTS idx_sync_queue_created ON sync_queue(created_at);
CREATE TABLE IF NOT EXISTS sync_state (
    key    TEXT PRIMARY KEY,
    value  TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS telemetry_outbox (
    event_id          TEXT PRIMARY KEY,
    event_type        TEXT NOT NULL,
    metadata          TEXT,
    user_uuid         TEXT,
    client_timestamp  TEXT NOT NULL,
    attempts          INTEGER NOT NULL DEFAULT 0,
    created_at        TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_telemetry_outbox_created ON telemetry_outbox(created_at);

INSERT OR IGNORE INTO schema_version (version) VALUES ({fresh_version});
)sql";

// The trigram index over transcript texts: it answers LIKE '%…%' patterns without reading
// every transcript. It holds no copy of the text (contentless) and the triggers keep it in
// step with every insert, change and delete, cascades included. Each text is indexed with
// two unit separators after it, so every character of a text begins at least one trigram:
// a query of one or two characters is then answered by the trigrams that begin with it,
// an occurrence at the very end of a text included. The instance table lists the index's
// trigrams with the transcripts that hold them.
constexpr std::string_view kCreateTranscriptIndex = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS transcripts_fts USING fts5(content, content='', tokenize='trigram');
CREATE VIRTUAL TABLE IF NOT EXISTS transcripts_fts_terms USING fts5vocab(transcripts_fts, instance);
CREATE TRIGGER IF NOT EXISTS transcripts_fts_insert AFTER INSERT ON transcripts BEGIN
    INSERT INTO transcripts_fts(rowid, content) VALUES (new.id, new.content || char(31, 31));
END;
CREATE TRIGGER IF NOT EXISTS transcripts_fts_delete AFTER DELETE ON transcripts BEGIN
    INSERT INTO transcripts_fts(transcripts_fts, rowid, content) VALUES ('delete', old.id, old.content || char(31, 31));
END;
CREATE TRIGGER IF NOT EXISTS transcripts_fts_update AFTER UPDATE OF content ON transcripts BEGIN
    INSERT INTO transcripts_fts(transcripts_fts, rowid, content) VALUES ('delete', old.id, old.content || char(31, 31));
    INSERT INTO transcripts_fts(rowid, content) VALUES (new.id, new.content || char(31, 31));
END;
)sql";

// The search walks the meetings newest first and reads every title on its way: with the
// titles in this index it reads the index alone, and a meeting's own row only for the
// meetings it answers.
constexpr std::string_view kCreateSearchOrderIndex =
    "CREATE INDEX IF NOT EXISTS idx_meetings_started_title ON meetings(started_at DESC, id, title);";

// For the search of notes and action items: the meetings that have notes (most have none,
// and a search then reads the notes of only those that do, not every meeting's row), and
// the action items' texts with their meetings (read without the rest of their rows).
constexpr std::string_view kCreateNotesIndex =
    "CREATE INDEX IF NOT EXISTS idx_meetings_with_notes ON meetings(id) WHERE notes <> '';"
    "CREATE INDEX IF NOT EXISTS idx_action_items_text ON action_items(text, meeting_id);";

// The trigram indexes over action item texts and meeting notes, made as the transcripts'
// (contentless, two unit separators after each text, an instance table of their trigrams):
// a search asks them which action items and notes can hold its pattern instead of reading
// every one with LIKE. A meeting's notes are indexed under its id while they are not empty.
constexpr std::string_view kCreateShortPartIndexes = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS action_items_fts USING fts5(text, content='', tokenize='trigram');
CREATE VIRTUAL TABLE IF NOT EXISTS action_items_fts_terms USING fts5vocab(action_items_fts, instance);
CREATE TRIGGER IF NOT EXISTS action_items_fts_insert AFTER INSERT ON action_items BEGIN
    INSERT INTO action_items_fts(rowid, text) VALUES (new.id, new.text || char(31, 31));
END;
CREATE TRIGGER IF NOT EXISTS action_items_fts_delete AFTER DELETE ON action_items BEGIN
    INSERT INTO action_items_fts(action_items_fts, rowid, text) VALUES ('delete', old.id, old.text || char(31, 31));
END;
CREATE TRIGGER IF NOT EXISTS action_items_fts_update AFTER UPDATE OF text ON action_items BEGIN
    INSERT INTO action_items_fts(action_items_fts, rowid, text) VALUES ('delete', old.id, old.text || char(31, 31));
    INSERT INTO action_items_fts(rowid, text) VALUES (new.id, new.text || char(31, 31));
END;
CREATE VIRTUAL TABLE IF NOT EXISTS notes_fts USING fts5(notes, content='', tokenize='trigram');
CREATE VIRTUAL TABLE IF NOT EXISTS notes_fts_terms USING fts5vocab(notes_fts, instance);
CREATE TRIGGER IF NOT EXISTS notes_fts_insert AFTER INSERT ON meetings WHEN new.notes <> '' BEGIN
    INSERT INTO notes_fts(rowid, notes) VALUES (new.id, new.notes || char(31, 31));
END;
CREATE TRIGGER IF NOT EXISTS notes_fts_delete AFTER DELETE ON meetings WHEN old.notes <> '' BEGIN
    INSERT INTO notes_fts(notes_fts, rowid, notes) VALUES ('delete', old.id, old.notes || char(31, 31));
END;
CREATE TRIGGER IF NOT EXISTS notes_fts_update_old AFTER UPDATE OF notes ON meetings WHEN old.notes <> '' BEGIN
    INSERT INTO notes_fts(notes_fts, rowid, notes) VALUES ('delete', old.id, old.notes || char(31, 31));
END;
CREATE TRIGGER IF NOT EXISTS notes_fts_update_new AFTER UPDATE OF notes ON meetings WHEN new.notes <> '' BEGIN
    INSERT INTO notes_fts(rowid, notes) VALUES (new.id, new.notes || char(31, 31));
END;
)sql";

// Fills them from what the database holds, once, in place of any earlier form: a new
// database made them empty with its layout and its triggers have kept them since, so they
// are made again before the fill (a contentless index takes a row twice without a word).
constexpr std::string_view kDropShortPartIndexes = R"sql(
DROP TRIGGER IF EXISTS action_items_fts_insert;
DROP TRIGGER IF EXISTS action_items_fts_delete;
DROP TRIGGER IF EXISTS action_items_fts_update;
DROP TABLE IF EXISTS action_items_fts_terms;
DROP TABLE IF EXISTS action_items_fts;
DROP TRIGGER IF EXISTS notes_fts_insert;
DROP TRIGGER IF EXISTS notes_fts_delete;
DROP TRIGGER IF EXISTS notes_fts_update_old;
DROP TRIGGER IF EXISTS notes_fts_update_new;
DROP TABLE IF EXISTS notes_fts_terms;
DROP TABLE IF EXISTS notes_fts;
)sql";
constexpr std::string_view kFillShortPartIndexes =
    "INSERT INTO action_items_fts(rowid, text) SELECT id, text || char(31, 31) FROM action_items;"
    "INSERT INTO notes_fts(rowid, notes) SELECT id, notes || char(31, 31) FROM meetings WHERE notes <> '';";

// Fills the index from the stored transcripts (an older database's, once).
constexpr std::string_view kFillTranscriptIndex =
    "INSERT INTO transcripts_fts(rowid, content) SELECT id, content || char(31, 31) FROM transcripts;";

// The first form of the index (external content, texts indexed as stored), replaced by the
// one above.
constexpr std::string_view kDropFirstTranscriptIndex = R"sql(
DROP TRIGGER IF EXISTS transcripts_fts_insert;
DROP TRIGGER IF EXISTS transcripts_fts_delete;
DROP TRIGGER IF EXISTS transcripts_fts_update;
DROP TABLE IF EXISTS transcripts_fts;
)sql";

constexpr std::string_view kCreateTelemetryEvents = R"sql(
CREATE TABLE IF NOT EXISTS telemetry_events (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    event_type  TEXT NOT NULL,
    metadata    TEXT,
    created_at  TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_telemetry_type ON telemetry_events(event_type);
CREATE INDEX IF NOT EXISTS idx_telemetry_created ON telemetry_events(created_at);
)sql";

constexpr std::string_view kCreateActionItemsV5 = R"sql(
CREATE TABLE IF NOT EXISTS action_items (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid        TEXT NOT NULL UNIQUE,
    meeting_id  INTEGER NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    text        TEXT NOT NULL,
    owner       TEXT,
    due_date    TEXT,
    status      TEXT NOT NULL DEFAULT 'open',
    created_at  TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at  TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_action_items_meeting ON action_items(meeting_id);
CREATE INDEX IF NOT EXISTS idx_action_items_status ON action_items(status);
)sql";

constexpr std::string_view kCreateUuidIndexes = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS idx_meetings_uuid ON meetings(uuid);
CREATE UNIQUE INDEX IF NOT EXISTS idx_transcripts_uuid ON transcripts(uuid);
CREATE UNIQUE INDEX IF NOT EXISTS idx_recaps_uuid ON recaps(uuid);
CREATE UNIQUE INDEX IF NOT EXISTS idx_speakers_uuid ON speakers(uuid);
)sql";

constexpr std::string_view kCreateDailyNotesV6 = R"sql(
CREATE TABLE IF NOT EXISTS daily_notes (
    date        TEXT PRIMARY KEY,
    content     TEXT NOT NULL DEFAULT '',
    updated_at  TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

constexpr std::string_view kCreateSyncTables = R"sql(
CREATE TABLE IF NOT EXISTS sync_queue (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    entity_type  TEXT NOT NULL,
    entity_uuid  TEXT NOT NULL,
    operation    TEXT NOT NULL,
    payload      TEXT NOT NULL,
    created_at   TEXT NOT NULL DEFAULT (datetime('now')),
    attempts     INTEGER NOT NULL DEFAULT 0,
    last_error   TEXT
);
CREATE INDEX IF NOT EXISTS idx_sync_queue_created ON sync_queue(created_at);
CREATE TABLE IF NOT EXISTS sync_state (
    key    TEXT PRIMARY KEY,
    value  TEXT NOT NULL
);
)sql";

constexpr std::string_view kCreateChatMessages = R"sql(
CREATE TABLE IF NOT EXISTS chat_messages (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid        TEXT NOT NULL UNIQUE,
    meeting_id  INTEGER NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    question    TEXT NOT NULL,
    answer      TEXT NOT NULL,
    source      TEXT NOT NULL DEFAULT 'local',
    model       TEXT,
    created_at  TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_chat_messages_meeting ON chat_messages(meeting_id, created_at);
)sql";

constexpr std::string_view kCreateTelemetryOutbox = R"sql(
CREATE TABLE IF NOT EXISTS telemetry_outbox (
    event_id          TEXT PRIMARY KEY,
    event_type        TEXT NOT NULL,
    metadata          TEXT,
    user_uuid         TEXT,
    client_timestamp  TEXT NOT NULL,
    attempts          INTEGER NOT NULL DEFAULT 0,
    created_at        TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_telemetry_outbox_created ON telemetry_outbox(created_at);
)sql";

// The items of an older library had no origin. One still open, never changed since it was
// made (the two times equal) and whose text its meeting's recap lists is taken for the
// recap's; every other item stays the user's, so a new recap drops none of them.
constexpr std::string_view kInferRecapOrigin = R"sql(
UPDATE action_items SET origin = 'recap'
WHERE status = 'open' AND updated_at = created_at AND text != ''
  AND EXISTS (SELECT 1 FROM recaps r WHERE r.meeting_id = action_items.meeting_id
              AND instr(r.action_items_json, action_items.text) > 0);
)sql";

#define TW_SQL_CHECK(expr)                                 \
  do {                                                     \
    auto tw_check_result_ = (expr);                        \
    if (!tw_check_result_) return std::unexpected(tw_check_result_.error()); \
  } while (0)

// Whether `table` has `column`. Both names are fixed texts of the steps.
sql::Result<bool> has_column(sql::Connection& conn, std::string_view table, std::string_view column) {
  auto count = conn.query_int64(
      fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name = '{}'", table, column));
  if (!count) return std::unexpected(count.error());
  return *count > 0;
}

sql::Result<void> add_column_if_missing(sql::Connection& conn, std::string_view table, std::string_view column,
                                        std::string_view definition) {
  auto has = has_column(conn, table, column);
  if (!has) return std::unexpected(has.error());
  if (*has) return {};
  return conn.execute_batch(fmt::format("ALTER TABLE {} ADD COLUMN {} {};", table, column, definition));
}

sql::Result<void> record_version(sql::Connection& conn, int64_t version, std::string_view message = {}) {
  auto r = conn.execute("INSERT OR IGNORE INTO schema_version (version) VALUES (?1)", version);
  if (!r) return std::unexpected(r.error());
  if (!message.empty()) log::info(kSchemaLogTarget, message);
  return {};
}

sql::Result<void> step_uuid_columns(sql::Connection& conn) {
  constexpr std::string_view tables[] = {"meetings", "transcripts", "recaps", "speakers"};
  for (auto table : tables) {
    auto has = has_column(conn, table, "uuid");
    if (!has) return std::unexpected(has.error());
    if (!*has) TW_SQL_CHECK(conn.execute_batch(fmt::format("ALTER TABLE {} ADD COLUMN uuid TEXT;", table)));
  }
  for (auto table : tables) {
    std::vector<int64_t> ids;
    {
      auto stmt = conn.prepare(fmt::format("SELECT id FROM {} WHERE uuid IS NULL", table));
      if (!stmt) return std::unexpected(stmt.error());
      for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        if (auto id = stmt->get_int64(0)) ids.push_back(*id);
      }
    }
    auto update = conn.prepare(fmt::format("UPDATE {} SET uuid = ?1 WHERE id = ?2", table));
    if (!update) return std::unexpected(update.error());
    for (int64_t id : ids) {
      update->reset();
      TW_SQL_CHECK(update->bind_all(detail::new_uuid(), id));
      TW_SQL_CHECK(update->run());
    }
  }
  return conn.execute_batch(kCreateUuidIndexes);
}

sql::Result<void> step_synced_at_and_sync_tables(sql::Connection& conn) {
  TW_SQL_CHECK(add_column_if_missing(conn, "meetings", "synced_at", "TEXT"));
  TW_SQL_CHECK(add_column_if_missing(conn, "action_items", "synced_at", "TEXT"));
  TW_SQL_CHECK(add_column_if_missing(conn, "daily_notes", "synced_at", "TEXT"));
  return {};
}

sql::Result<void> run_step(sql::Connection& conn, int64_t version) {
  switch (version) {
    case 2:
      TW_SQL_CHECK(add_column_if_missing(conn, "recaps", "source", "TEXT NOT NULL DEFAULT 'rule-based'"));
      return record_version(conn, 2);
    case 3:
      TW_SQL_CHECK(add_column_if_missing(conn, "transcripts", "source", "TEXT NOT NULL DEFAULT 'whisper-local'"));
      return record_version(conn, 3);
    case 4:
      TW_SQL_CHECK(conn.execute_batch(kCreateTelemetryEvents));
      return record_version(conn, 4);
    case 5:
      TW_SQL_CHECK(step_uuid_columns(conn));
      TW_SQL_CHECK(conn.execute_batch(kCreateActionItemsV5));
      return record_version(conn, 5, "Migrated schema v4 → v5: UUID columns + action_items table");
    case 6:
      TW_SQL_CHECK(conn.execute_batch(kCreateDailyNotesV6));
      TW_SQL_CHECK(add_column_if_missing(conn, "meetings", "notes", "TEXT"));
      return record_version(conn, 6, "Migrated schema v5 → v6: daily_notes table + meetings.notes column");
    case 7:
      TW_SQL_CHECK(add_column_if_missing(conn, "meetings", "is_favorite", "INTEGER NOT NULL DEFAULT 0"));
      TW_SQL_CHECK(add_column_if_missing(conn, "meetings", "processing_time_secs", "REAL"));
      return record_version(conn, 7, "Migrated schema v6 → v7: is_favorite + processing_time_secs columns");
    case 8:
      TW_SQL_CHECK(step_synced_at_and_sync_tables(conn));
      TW_SQL_CHECK(add_column_if_missing(conn, "action_items", "source", "TEXT NOT NULL DEFAULT 'extracted'"));
      TW_SQL_CHECK(add_column_if_missing(conn, "action_items", "priority", "TEXT NOT NULL DEFAULT 'normal'"));
      TW_SQL_CHECK(conn.execute_batch(kCreateSyncTables));
      return record_version(conn, 8, "Migrated schema v7 → v8: synced_at columns + sync_queue + sync_state tables");
    case 9:
      TW_SQL_CHECK(add_column_if_missing(conn, "meetings", "description", "TEXT"));
      return record_version(conn, 9, "Migrated schema v8 → v9: meetings.description column");
    case 10: {
      auto has = has_column(conn, "meetings", "updated_at");
      if (!has) return std::unexpected(has.error());
      if (!*has) {
        TW_SQL_CHECK(conn.execute_batch(
            "ALTER TABLE meetings ADD COLUMN updated_at TEXT NOT NULL DEFAULT '';"
            "UPDATE meetings SET updated_at = COALESCE(created_at, datetime('now'));"));
      }
      return record_version(conn, 10, "Migrated schema v9 → v10: meetings.updated_at column");
    }
    case 11:
      TW_SQL_CHECK(add_column_if_missing(conn, "recaps", "persona", "TEXT"));
      TW_SQL_CHECK(add_column_if_missing(conn, "recaps", "persona_insights", "TEXT"));
      return record_version(conn, 11, "Migrated schema v10 → v11: recaps.persona + persona_insights columns");
    case 12:
      TW_SQL_CHECK(add_column_if_missing(conn, "transcripts", "is_polished", "INTEGER NOT NULL DEFAULT 0"));
      return record_version(conn, 12, "Migrated schema v11 → v12: transcripts.is_polished column");
    case 13:
      TW_SQL_CHECK(add_column_if_missing(conn, "recaps", "open_questions_json", "TEXT"));
      return record_version(conn, 13, "Migrated schema v12 → v13: recaps.open_questions_json column");
    case 14:
      return record_version(conn, 14);
    case 15:
      TW_SQL_CHECK(step_synced_at_and_sync_tables(conn));
      TW_SQL_CHECK(conn.execute_batch(kCreateSyncTables));
      return record_version(conn, 15, "Migrated schema v14 → v15: repaired missing synced_at columns");
    case 16:
      TW_SQL_CHECK(add_meeting_column_if_missing(conn, "quality_score",
                                                 "ALTER TABLE meetings ADD COLUMN quality_score REAL;"));
      TW_SQL_CHECK(add_meeting_column_if_missing(conn, "quality_tier",
                                                 "ALTER TABLE meetings ADD COLUMN quality_tier TEXT;"));
      TW_SQL_CHECK(add_meeting_column_if_missing(conn, "detected_language",
                                                 "ALTER TABLE meetings ADD COLUMN detected_language TEXT;"));
      return record_version(
          conn, 16, "Migrated schema v15 → v16: added quality_score, quality_tier, detected_language to meetings");
    case 17:
      TW_SQL_CHECK(
          add_column_if_missing(conn, "transcripts", "is_diarization_repaired", "INTEGER NOT NULL DEFAULT 0"));
      return record_version(conn, 17, "Migrated schema v16 → v17: added is_diarization_repaired to transcripts");
    case 18:
      TW_SQL_CHECK(conn.execute_batch(kCreateChatMessages));
      return record_version(conn, 18, "Migrated schema v17 → v18: created chat_messages table");
    case 19:
      TW_SQL_CHECK(conn.execute_batch(kCreateTelemetryOutbox));
      return record_version(conn, 19);
    case 20:
      // The index is made in its present form by the next step.
      return record_version(conn, 20, "Migrated schema v19 → v20: trigram search index over transcripts");
    case 21:
      // A new database already has the index (built empty with the fresh layout); an older
      // one gets it here, in place of the first form, and fills it once.
      TW_SQL_CHECK(conn.execute_batch(kDropFirstTranscriptIndex));
      TW_SQL_CHECK(conn.execute_batch(kCreateTranscriptIndex));
      TW_SQL_CHECK(conn.execute_batch(kFillTranscriptIndex));
      TW_SQL_CHECK(conn.execute_batch(kCreateSearchOrderIndex));
      return record_version(conn, 21, "Migrated schema v20 → v21: the search index answers one and two characters");
    case 23: {
      // A library made with the column (the fresh layout) has nothing to infer.
      auto has = has_column(conn, "action_items", "origin");
      if (!has) return std::unexpected(has.error());
      if (!*has) {
        TW_SQL_CHECK(conn.execute_batch("ALTER TABLE action_items ADD COLUMN origin TEXT NOT NULL DEFAULT 'user';"));
        TW_SQL_CHECK(conn.execute_batch(kInferRecapOrigin));
      }
      return record_version(conn, 23, "Migrated schema v22 → v23: action_items.origin column");
    }
    case 24:
      TW_SQL_CHECK(conn.execute_batch(kCreateNotesIndex));
      return record_version(conn, 24, "Migrated schema v23 → v24: search indexes of notes and action items");
    case 25:
      TW_SQL_CHECK(conn.execute_batch(kDropShortPartIndexes));
      TW_SQL_CHECK(conn.execute_batch(kCreateShortPartIndexes));
      TW_SQL_CHECK(conn.execute_batch(kFillShortPartIndexes));
      return record_version(conn, 25, "Migrated schema v24 → v25: trigram indexes of notes and action items");
    default:
      return {};
  }
}

}  // namespace

sql::Result<void> add_meeting_column_if_missing(sql::Connection& conn, std::string_view column,
                                                std::string_view add_statement) {
  auto has = has_column(conn, "meetings", column);
  if (!has) return std::unexpected(has.error());
  if (*has) return {};
  return conn.execute_batch(add_statement);
}

sql::Result<int64_t> stored_schema_version(sql::Connection& conn) {
  return conn.query_int64("SELECT COALESCE(MAX(version), 0) FROM schema_version");
}

sql::Result<void> run_migrations(sql::Connection& conn) {
  auto has_version_table = [&] {
    return conn.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='schema_version'");
  };
  // An up-to-date schema, the usual case, needs no write lock.
  auto tables = has_version_table();
  if (!tables) return std::unexpected(tables.error());
  if (*tables > 0) {
    auto stored = stored_schema_version(conn);
    if (!stored) return std::unexpected(stored.error());
    if (*stored >= kCurrentSchemaVersion) return {};
  } else {
    // SQLite changes these only outside a transaction.
    TW_SQL_CHECK(conn.execute_batch(kFreshPragmas));
  }

  // The write lock is taken at the start, and the state is looked at again under it: a
  // second opener of the same folder waits here (busy time-out) for the first one's work
  // and then finds it done, instead of failing when a deferred transaction's read turns
  // into a write.
  detail::Transaction tx(conn);
  TW_SQL_CHECK(tx.begin());
  tables = has_version_table();
  if (!tables) return std::unexpected(tables.error());
  if (*tables <= 0) {
    // A new database: the whole layout commits at once, so a start that is interrupted
    // half way leaves no partial schema that later opens would mistake for an old version.
    TW_SQL_CHECK(conn.execute_batch(fmt::format(
        fmt::runtime(kFreshTables), fmt::arg("default_retention_days", records::kAudioRetentionDaysRule.default_value),
        fmt::arg("fresh_version", kFreshSchemaVersion))));
    TW_SQL_CHECK(conn.execute_batch(kCreateTranscriptIndex));
    TW_SQL_CHECK(conn.execute_batch(kCreateSearchOrderIndex));
    TW_SQL_CHECK(conn.execute_batch(kCreateNotesIndex));
    TW_SQL_CHECK(conn.execute_batch(kCreateShortPartIndexes));
    return tx.commit();
  }
  auto stored = stored_schema_version(conn);
  if (!stored) return std::unexpected(stored.error());
  for (int64_t version = std::max<int64_t>(*stored + 1, 2); version <= kCurrentSchemaVersion; ++version)
    TW_SQL_CHECK(run_step(conn, version));
  return tx.commit();
}

}  // namespace tw::storage
