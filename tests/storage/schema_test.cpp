// Schema: the fresh layout, the steps from old versions built here, their logs, rollback
// of a failed run and of an interrupted first creation.
#include "storage/database.hpp"
#include "storage/meetings.hpp"
#include "storage/schema.hpp"
#include "support/storage_fixture.hpp"

#include <regex>
#include <set>

namespace tw::test {
namespace {

using storage::sql::Connection;

// The tables an old database (before version 2) is assumed to hold: those no step adds.
constexpr std::string_view kVersion1Layout = R"sql(
CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE meetings (
  id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL DEFAULT 'Untitled Meeting', started_at TEXT NOT NULL,
  ended_at TEXT, duration_sec INTEGER, audio_path TEXT, source_lang TEXT, status TEXT NOT NULL DEFAULT 'captured',
  error_msg TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE transcripts (
  id INTEGER PRIMARY KEY AUTOINCREMENT, meeting_id INTEGER NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  language TEXT NOT NULL, is_translation INTEGER NOT NULL DEFAULT 0, content TEXT NOT NULL, segments_json TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE recaps (
  id INTEGER PRIMARY KEY AUTOINCREMENT, meeting_id INTEGER NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  language TEXT NOT NULL, summary TEXT, key_points_json TEXT, action_items_json TEXT, decisions_json TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE speakers (
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, voice_embedding BLOB,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE meeting_speaker_tags (
  id INTEGER PRIMARY KEY AUTOINCREMENT, meeting_id INTEGER NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  speaker_label TEXT NOT NULL, speaker_id INTEGER NOT NULL REFERENCES speakers(id) ON DELETE CASCADE,
  UNIQUE(meeting_id, speaker_label));
INSERT INTO meetings (title, started_at, created_at) VALUES ('one', '2024-01-01T10:00:00Z', '2024-01-01 10:00:00');
INSERT INTO meetings (title, started_at, created_at) VALUES ('two', '2024-01-02T10:00:00Z', '2024-01-02 10:00:00');
INSERT INTO transcripts (meeting_id, language, content) VALUES (1, 'en', 'hello');
INSERT INTO recaps (meeting_id, language, summary) VALUES (1, 'en', 'sum');
INSERT INTO speakers (name) VALUES ('Ana');
)sql";

class SchemaTest : public StorageTest {
 protected:
  std::filesystem::path db_file() const { return data_dir() / "tallywick.db"; }

  // Builds a database file by hand before the store opens it.
  void build(std::string_view sql) {
    std::filesystem::create_directories(data_dir());
    auto conn = Connection::open(db_file().string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->execute_batch(sql)) << sql;
  }
  storage::DatabasePtr open() {
    auto db = storage::open_database(data_dir());
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
    return db ? *db : nullptr;
  }
  static std::set<std::string> names(storage::Database& db, std::string_view type) {
    auto conn = storage::lock_connection(db);
    auto stmt = conn->prepare(fmt::format(
        "SELECT name FROM sqlite_master WHERE type = '{}' AND name NOT LIKE 'sqlite_%'", type));
    std::set<std::string> out;
    while (*stmt->step()) out.insert(*stmt->get_text(0));
    return out;
  }
  static std::set<std::string> columns(storage::Database& db, std::string_view table) {
    auto conn = storage::lock_connection(db);
    auto stmt = conn->prepare(fmt::format("SELECT name FROM pragma_table_info('{}')", table));
    std::set<std::string> out;
    while (*stmt->step()) out.insert(*stmt->get_text(0));
    return out;
  }
  static std::vector<int64_t> versions(storage::Database& db) {
    auto conn = storage::lock_connection(db);
    auto stmt = conn->prepare("SELECT version FROM schema_version ORDER BY version");
    std::vector<int64_t> out;
    while (*stmt->step()) out.push_back(*stmt->get_int64(0));
    return out;
  }
};

TEST_F(SchemaTest, FreshFileHasTheWholeLayoutAtVersion15) {
  auto db = open();
  EXPECT_EQ(names(*db, "table"),
            (std::set<std::string>{"schema_version", "meetings", "transcripts", "recaps", "settings", "speakers",
                                   "meeting_speaker_tags", "action_items", "daily_notes", "telemetry_events",
                                   "chat_messages", "sync_queue", "sync_state", "telemetry_outbox",
                                   // the transcript search index and its shadow tables
                                   "transcripts_fts", "transcripts_fts_config", "transcripts_fts_data",
                                   "transcripts_fts_docsize", "transcripts_fts_idx", "transcripts_fts_terms",
                                   // those of action items and of notes
                                   "action_items_fts", "action_items_fts_config", "action_items_fts_data",
                                   "action_items_fts_docsize", "action_items_fts_idx", "action_items_fts_terms",
                                   "notes_fts", "notes_fts_config", "notes_fts_data", "notes_fts_docsize",
                                   "notes_fts_idx", "notes_fts_terms"}));
  EXPECT_EQ(names(*db, "index"),
            (std::set<std::string>{"idx_meetings_started_at", "idx_meetings_started_title", "idx_transcripts_meeting",
                                   "idx_recaps_meeting", "idx_speaker_tags_meeting", "idx_action_items_meeting", "idx_action_items_status",
                                   "idx_telemetry_type", "idx_telemetry_created", "idx_chat_messages_meeting",
                                   "idx_sync_queue_created", "idx_telemetry_outbox_created",
                                   // the search's indexes of notes and action items
                                   "idx_meetings_with_notes", "idx_action_items_text"}));
  EXPECT_EQ(versions(*db), std::vector<int64_t>{15});
  auto conn = storage::lock_connection(*db);
  EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM settings").value(), 7);
  auto mode = conn->query_row("SELECT value FROM settings WHERE key = 'summary_mode'");
  EXPECT_EQ(mode->get_text(0).value(), "\"rule-based\"");
}

TEST_F(SchemaTest, SecondOpenRecordsSteps16To25WithTheirLogsAndChangesNoTable) {
  auto first = open();
  auto tables = names(*first, "table");
  auto meeting_columns = columns(*first, "meetings");
  auto item_columns = columns(*first, "action_items");
  first.reset();
  LogCapture logs;
  auto second = open();
  EXPECT_EQ(versions(*second), (std::vector<int64_t>{15, 16, 17, 18, 19, 20, 21, 23, 24, 25}));
  EXPECT_EQ(columns(*second, "action_items"), item_columns);
  EXPECT_EQ(names(*second, "table"), tables);
  EXPECT_EQ(columns(*second, "meetings"), meeting_columns);
  std::vector<std::string> infos;
  for (const auto& e : logs.events())
    if (e.target == "tallywick_lib::storage::schema" && e.level == log::Level::Info) infos.push_back(e.message);
  EXPECT_EQ(infos, (std::vector<std::string>{
                       "Migrated schema v15 → v16: added quality_score, quality_tier, detected_language to meetings",
                       "Migrated schema v16 → v17: added is_diarization_repaired to transcripts",
                       "Migrated schema v17 → v18: created chat_messages table",
                       "Migrated schema v19 → v20: trigram search index over transcripts",
                       "Migrated schema v20 → v21: the search index answers one and two characters",
                       "Migrated schema v22 → v23: action_items.origin column",
                       "Migrated schema v23 → v24: search indexes of notes and action items",
                       "Migrated schema v24 → v25: trigram indexes of notes and action items"}));
}

TEST_F(SchemaTest, VersionAtOrAbove25IsLeftAlone) {
  for (int version : {25, 26}) {
    std::filesystem::remove_all(data_dir());
    build(fmt::format("CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT "
                      "(datetime('now'))); INSERT INTO schema_version (version) VALUES ({});",
                      version));
    auto db = open();
    ASSERT_TRUE(db);
    EXPECT_EQ(versions(*db), std::vector<int64_t>{version});
    EXPECT_EQ(names(*db, "table"), std::set<std::string>{"schema_version"});
    auto conn = storage::lock_connection(*db);
    EXPECT_EQ(sqlite3_total_changes(conn->raw()), 0);
  }
}

TEST_F(SchemaTest, Version1DatabaseIsMigratedTo25) {
  build(std::string(kVersion1Layout) + "INSERT INTO schema_version (version) VALUES (1);");
  LogCapture logs;
  auto db = open();
  ASSERT_TRUE(db);
  auto v = versions(*db);
  EXPECT_EQ(v.front(), 1);
  EXPECT_EQ(v.back(), 25);
  EXPECT_EQ(v.size(), 24u);  // 1, 2..21, 23, 24 and 25
  for (auto c : {"uuid", "notes", "is_favorite", "processing_time_secs", "synced_at", "description", "updated_at",
                 "quality_score", "quality_tier", "detected_language"})
    EXPECT_TRUE(columns(*db, "meetings").contains(c)) << c;
  for (auto c : {"source", "uuid", "is_polished", "is_diarization_repaired"})
    EXPECT_TRUE(columns(*db, "transcripts").contains(c)) << c;
  for (auto c : {"source", "uuid", "persona", "persona_insights", "open_questions_json"})
    EXPECT_TRUE(columns(*db, "recaps").contains(c)) << c;
  for (auto c : {"synced_at", "source", "priority", "origin"}) EXPECT_TRUE(columns(*db, "action_items").contains(c)) << c;
  EXPECT_TRUE(columns(*db, "daily_notes").contains("synced_at"));
  for (auto idx : {"idx_meetings_uuid", "idx_transcripts_uuid", "idx_recaps_uuid", "idx_speakers_uuid"})
    EXPECT_TRUE(names(*db, "index").contains(idx)) << idx;

  // Every old row got a distinct version-4 uuid.
  std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  auto conn = storage::lock_connection(*db);
  for (auto table : {"meetings", "transcripts", "recaps", "speakers"}) {
    auto stmt = conn->prepare(fmt::format("SELECT uuid FROM {}", table));
    while (*stmt->step()) {
      auto uuid = stmt->get_text(0).value();
      EXPECT_TRUE(std::regex_match(uuid, v4)) << uuid;
      EXPECT_TRUE(seen.insert(uuid).second);
    }
  }
  EXPECT_EQ(seen.size(), 5u);
  // The search index was filled from the transcripts the file already held.
  EXPECT_EQ(conn->query_int64(R"(SELECT COUNT(*) FROM transcripts_fts WHERE transcripts_fts MATCH '"HELL"')").value(), 1);
  // updated_at of old meetings comes from created_at.
  auto row = conn->query_row("SELECT updated_at FROM meetings WHERE id = 1");
  EXPECT_EQ(row->get_text(0).value(), "2024-01-01 10:00:00");
  EXPECT_TRUE(logs.contains(log::Level::Info, "Migrated schema v4 → v5: UUID columns + action_items table"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Migrated schema v14 → v15: repaired missing synced_at columns"));
}

TEST_F(SchemaTest, EmptySchemaVersionTableRunsEveryStep) {
  build(kVersion1Layout);
  auto db = open();
  ASSERT_TRUE(db);
  auto v = versions(*db);
  EXPECT_EQ(v.size(), 23u);
  EXPECT_EQ(v.front(), 2);
  EXPECT_EQ(v.back(), 25);
}

TEST_F(SchemaTest, StepFindingItsColumnPresentStillRecordsItsVersion) {
  // An old layout where is_polished was already added by hand.
  build(std::string(kVersion1Layout) +
        "ALTER TABLE transcripts ADD COLUMN is_polished INTEGER NOT NULL DEFAULT 0;"
        "INSERT INTO schema_version (version) VALUES (1);");
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(versions(*db).back(), 25);
  EXPECT_TRUE(columns(*db, "transcripts").contains("is_polished"));
}

TEST_F(SchemaTest, FailedStepRollsBackTheWholeRunAndIsRetriedLater) {
  // A version-9 database on which step 12 cannot alter `transcripts` (a view stands there).
  build(std::string(kVersion1Layout) + "INSERT INTO schema_version (version) VALUES (1);");
  open();
  {
    auto conn = Connection::open(db_file().string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn->execute_batch(
        "DELETE FROM schema_version WHERE version > 9;"
        "ALTER TABLE meetings DROP COLUMN updated_at;"
        "ALTER TABLE recaps DROP COLUMN persona; ALTER TABLE recaps DROP COLUMN persona_insights;"
        "DROP TABLE telemetry_outbox;"
        "PRAGMA foreign_keys=OFF;"
        "ALTER TABLE transcripts RENAME TO transcripts_data;"
        "CREATE VIEW transcripts AS SELECT id, meeting_id, language, is_translation, content, segments_json, source, "
        "uuid, created_at FROM transcripts_data;"));
  }
  auto failed = storage::open_database(data_dir());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, records::StorageError::Kind::Sqlite);
  {
    auto conn = Connection::open(db_file().string(), SQLITE_OPEN_READWRITE);
    EXPECT_EQ(storage::stored_schema_version(*conn).value(), 9);
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM pragma_table_info('meetings') WHERE name = 'updated_at'").value(),
              0);
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM pragma_table_info('recaps') WHERE name = 'persona'").value(), 0);
    ASSERT_TRUE(conn->execute_batch("DROP VIEW transcripts; ALTER TABLE transcripts_data RENAME TO transcripts;"));
  }
  auto retried = open();
  ASSERT_TRUE(retried);
  EXPECT_EQ(versions(*retried).back(), 25);
  EXPECT_TRUE(columns(*retried, "meetings").contains("updated_at"));
}

// A database of the previous version holds the first form of the search index, which
// has no trigram for the last two characters of a text: the step to 21 replaces it and
// fills it from the stored transcripts, so a short query finds a text's last characters.
TEST_F(SchemaTest, PreviousSearchIndexIsReplacedAndFilledFromTheTranscripts) {
  open().reset();
  open().reset();
  {
    auto conn = Connection::open(db_file().string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn->execute_batch(R"sql(
      DROP TRIGGER transcripts_fts_insert; DROP TRIGGER transcripts_fts_delete; DROP TRIGGER transcripts_fts_update;
      DROP TABLE transcripts_fts_terms; DROP TABLE transcripts_fts;
      CREATE VIRTUAL TABLE transcripts_fts USING fts5(
          content, content='transcripts', content_rowid='id', tokenize='trigram');
      CREATE TRIGGER transcripts_fts_insert AFTER INSERT ON transcripts BEGIN
          INSERT INTO transcripts_fts(rowid, content) VALUES (new.id, new.content);
      END;
      DELETE FROM schema_version WHERE version >= 21;
      INSERT INTO meetings (uuid, title, started_at) VALUES ('u1', 'Weekly', '2024-01-01T10:00:00Z');
      INSERT INTO transcripts (uuid, meeting_id, language, content) VALUES ('t1', 1, 'en', 'budget delta');
    )sql"));
  }
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(versions(*db).back(), 25);
  auto titles = [&](const char* query) {
    std::vector<std::string> out;
    // Kept in a variable: a range-for over value() of the temporary would read a dead object.
    auto found = storage::search_meeting_summaries(*db, query, 10);
    for (const auto& m : found.value()) out.push_back(m.title);
    return out;
  };
  EXPECT_EQ(titles("ta"), std::vector<std::string>{"Weekly"});
  EXPECT_EQ(titles("A"), std::vector<std::string>{"Weekly"});
  EXPECT_EQ(titles("budget"), std::vector<std::string>{"Weekly"});
  EXPECT_TRUE(titles("zq").empty());
  // The index follows later changes (its triggers were made anew).
  {
    auto conn = storage::lock_connection(*db);
    ASSERT_TRUE(conn->execute_batch("UPDATE transcripts SET content = 'only words' WHERE id = 1"));
  }
  EXPECT_TRUE(titles("ta").empty());
  EXPECT_EQ(titles("ds"), std::vector<std::string>{"Weekly"});
}

// The items of an older library get their origin: one still open, unchanged since it was made
// and listed by its meeting's recap is the recap's (a new recap may replace it); a ticked, an
// edited and a hand-added one are the user's and stay.
TEST_F(SchemaTest, OlderLibraryItemsAreTheRecapsOnlyWhenUntouchedAndListedByTheRecap) {
  open().reset();
  open().reset();
  {
    auto conn = Connection::open(db_file().string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn->execute_batch(R"sql(
      ALTER TABLE action_items DROP COLUMN origin;
      DELETE FROM schema_version WHERE version >= 22;
      INSERT INTO meetings (uuid, title, started_at) VALUES ('m1', 'Weekly', '2024-01-01T10:00:00Z');
      INSERT INTO recaps (uuid, meeting_id, language, action_items_json)
          VALUES ('r1', 1, 'en', '["Send the budget","[Ana] Book the room (by Friday)","Ticked","Edited"]');
      INSERT INTO action_items (uuid, meeting_id, text, status, created_at, updated_at) VALUES
          ('a1', 1, 'Send the budget', 'open', '2024-01-01 10:00:00', '2024-01-01 10:00:00'),
          ('a2', 1, 'Book the room', 'open', '2024-01-01 10:00:00', '2024-01-01 10:00:00'),
          ('a3', 1, 'Ticked', 'done', '2024-01-01 10:00:00', '2024-01-01 10:00:00'),
          ('a4', 1, 'Edited', 'open', '2024-01-01 10:00:00', '2024-01-02 09:00:00'),
          ('a5', 1, 'Call the caterer', 'open', '2024-01-01 10:00:00', '2024-01-01 10:00:00');
    )sql"));
  }
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(versions(*db).back(), 25);
  auto conn = storage::lock_connection(*db);
  auto stmt = conn->prepare("SELECT uuid || '=' || origin FROM action_items ORDER BY uuid");
  std::vector<std::string> origins;
  while (*stmt->step()) origins.push_back(*stmt->get_text(0));
  EXPECT_EQ(origins, (std::vector<std::string>{"a1=recap", "a2=recap", "a3=user", "a4=user", "a5=user"}));
}

TEST_F(SchemaTest, InterruptedFirstCreationLeavesNothingBehindAndTheNextOpenStartsOver) {
  // Something in the way of the script's chat_messages index makes the creation fail half way.
  build("CREATE VIEW chat_messages AS SELECT 1 AS meeting_id, 2 AS created_at;");
  auto failed = storage::open_database(data_dir());
  ASSERT_FALSE(failed.has_value());
  {
    auto conn = Connection::open(db_file().string(), SQLITE_OPEN_READWRITE);
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'").value(), 0);
    ASSERT_TRUE(conn->execute_batch("DROP VIEW chat_messages"));
  }
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(versions(*db), std::vector<int64_t>{15});
  // 14 tables, and three search indexes, each with its 4 shadow tables and its terms
  EXPECT_EQ(names(*db, "table").size(), 32u);
  db.reset();
  EXPECT_EQ(versions(*open()).back(), 25);
}

TEST_F(SchemaTest, CascadesAndTagUniqueness) {
  auto& handle = db();
  exec("INSERT INTO meetings (id, uuid, title, started_at) VALUES (1, 'm1', 't', 's');"
       "INSERT INTO speakers (id, uuid, name) VALUES (1, 's1', 'Ana');"
       "INSERT INTO transcripts (uuid, meeting_id, language, content) VALUES ('t1', 1, 'en', 'x');"
       "INSERT INTO recaps (uuid, meeting_id, language) VALUES ('r1', 1, 'en');"
       "INSERT INTO action_items (uuid, meeting_id, text) VALUES ('a1', 1, 'do');"
       "INSERT INTO chat_messages (uuid, meeting_id, question, answer) VALUES ('c1', 1, 'q', 'a');"
       "INSERT INTO meeting_speaker_tags (meeting_id, speaker_label, speaker_id) VALUES (1, 'speaker_0', 1);");
  {
    auto conn = storage::lock_connection(handle);
    auto dup = conn->execute_batch(
        "INSERT INTO meeting_speaker_tags (meeting_id, speaker_label, speaker_id) VALUES (1, 'speaker_0', 1);");
    EXPECT_FALSE(dup.has_value());
  }
  exec("DELETE FROM meetings WHERE id = 1");
  for (auto table : {"transcripts", "recaps", "action_items", "chat_messages", "meeting_speaker_tags"})
    EXPECT_EQ(scalar_int(fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
}

}  // namespace
}  // namespace tw::test
