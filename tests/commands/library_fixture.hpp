// Shared set-up of the library command tests: the command harness over a real database in
// a temporary data folder, its own secret key, and helpers that seed meetings, transcripts,
// recaps and a linked account through the store.
#pragma once

#include "platform/secrets/secrets.hpp"
#include "records/recap.hpp"
#include "storage/action_items.hpp"
#include "storage/meetings.hpp"
#include "storage/speakers.hpp"
#include "storage/sync_repo.hpp"
#include "storage/transcripts.hpp"
#include "support/command_harness.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/time_zone.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tw::test {

class LibraryHarness : public CommandHarness {
 public:
  LibraryHarness() : key_(tmp.path() / "secret.key") {}

  storage::Database& db() { return *state->db; }

  void exec(const std::string& sql) {
    auto conn = storage::lock_connection(db());
    ASSERT_TRUE(conn->execute_batch(sql)) << sql;
  }
  // A single text (or NULL as nullopt) from a query.
  std::optional<std::string> text(const std::string& sql) {
    auto conn = storage::lock_connection(db());
    auto stmt = conn->query_row(sql);
    if (!stmt) return std::nullopt;
    auto v = stmt->get_opt_text(0);
    return v ? *v : std::nullopt;
  }
  int64_t count(const std::string& sql) {
    auto conn = storage::lock_connection(db());
    return conn->query_int64(sql).value_or(-1);
  }

  int64_t meeting(const std::string& title, const std::string& started_at = "2024-03-02T10:00:00Z") {
    auto id = storage::create_meeting(db(), title, started_at);
    EXPECT_TRUE(id);
    return id.value_or(0);
  }
  int64_t transcript(int64_t meeting_id, const std::string& content, bool translation = false,
                     std::vector<records::TranscriptSegment> segments = {}) {
    storage::NewTranscript t;
    t.language = translation ? "de" : "en";
    t.content = content;
    t.segments = std::move(segments);
    t.source = "whisper-local";
    t.is_translation = translation;
    auto id = storage::insert_transcript(db(), meeting_id, t);
    EXPECT_TRUE(id);
    return id.value_or(0);
  }
  void recap(int64_t meeting_id, std::optional<std::string> summary) {
    records::GeneratedRecap r;
    r.summary = std::move(summary);
    r.key_points = {"a key point"};
    r.action_items = {"a recap action"};
    r.source = "rule-based";
    ASSERT_TRUE(storage::insert_recap(db(), meeting_id, r, "en"));
  }

  // Links an account: the queueing only happens while an access token is stored.
  void link_account() { ASSERT_TRUE(storage::set_sync_state(db(), "access_token", "token-1")); }

  // (entity type, entity uuid, operation) of every queue row, oldest first.
  std::vector<std::tuple<std::string, std::string, std::string>> queue() {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    auto entries = storage::list_pending_sync_entries(db(), 1000);
    EXPECT_TRUE(entries);
    if (!entries) return out;
    for (const auto& e : *entries)
      out.emplace_back(e.entity_type, e.entity_uuid, e.operation);
    return out;
  }
  std::string uuid_of(int64_t meeting_id) {
    return text("SELECT uuid FROM meetings WHERE id = " + std::to_string(meeting_id)).value_or("");
  }

 private:
  platform::secrets::ScopedKeyFile key_;
};

// The fields of the innermost span of the first event whose message contains `needle`.
inline std::vector<log::SpanRecord> spans_of(const LogCapture& cap, std::string_view needle) {
  auto ev = cap.find(needle);
  return ev.empty() ? std::vector<log::SpanRecord>{} : ev[0].spans;
}

}  // namespace tw::test
