// A large library written straight into the store: completed half-hour meetings, each with
// a transcript, in one transaction, analysed afterwards, for the benchmarks that measure
// what the page asks of thousands of meetings.
#pragma once

#include "storage/database.hpp"
#include "storage/meetings.hpp"
#include "storage/sqlite.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tw::bench {

// Meetings "Meeting 0" to "Meeting <count - 1>", their starts spread over 2023; each meeting's
// transcript is what transcript() answers, asked in order. A failed step ends the program.
template <class TranscriptText>
void insert_meetings(storage::Database& db, int count, TranscriptText transcript) {
  auto check = [](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "setup failed: %s\n", what);
      std::exit(1);
    }
  };
  auto conn = storage::lock_connection(db);
  check(conn->execute_batch("BEGIN").has_value(), "begin");
  auto meeting = conn->prepare(
      "INSERT INTO meetings (uuid, title, started_at, ended_at, duration_sec, status) "
      "VALUES (?1, ?2, ?3, ?3, 1800.0, 'completed')");
  auto text = conn->prepare(
      "INSERT INTO transcripts (uuid, meeting_id, language, content, segments_json, source) "
      "VALUES (?1, ?2, 'en', ?3, '[]', 'whisper-local')");
  check(meeting && text, "prepare");
  for (int i = 0; i < count; ++i) {
    std::string started = fmt::format("2023-{:02}-{:02}T{:02}:{:02}:00+00:00", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
    meeting->reset();
    check(meeting->bind_all(storage::new_uuid_string(), fmt::format("Meeting {}", i), started).has_value(), "bm");
    check(meeting->run().has_value(), "insert meeting");
    text->reset();
    check(text->bind_all(storage::new_uuid_string(), conn->last_insert_rowid(), transcript()).has_value(), "bt");
    check(text->run().has_value(), "insert transcript");
  }
  check(conn->execute_batch("COMMIT; ANALYZE;").has_value(), "commit");
}

}  // namespace tw::bench
