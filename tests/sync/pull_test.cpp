// Pull and merge of remote changes.
#include "sync/pull.hpp"

#include "storage/action_items.hpp"
#include "storage/dashboard.hpp"
#include "storage/speakers.hpp"
#include "sync/changes.hpp"
#include "sync_fixture.hpp"

#include <map>

namespace tw::test {
namespace {

using nlohmann::json;
using records::SyncError;

class PullTest : public SyncTest {
 protected:
  sync::SyncResult<void> pull(json changes) {
    service_.set_changes(std::move(changes));
    auto client = sync::new_sync_client();
    EXPECT_TRUE(client);
    return sync::pull_cloud_changes(db(), *client, access_token_);
  }
  void SetUp() override {
    SyncTest::SetUp();
    sign_in();
  }
  std::optional<std::string> note(const std::string& date) {
    auto conn = storage::lock_connection(db());
    auto stmt = conn->prepare("SELECT content FROM daily_notes WHERE date = ?1");
    if (!stmt || !stmt->bind(1, date)) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    auto v = stmt->get_text(0);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }
};

TEST_F(PullTest, FirstPullAsksFromEpochAndEmptyReplyStillSucceeds) {
  storage::set_sync_state(db(), "last_sync_error", "old failure");
  ASSERT_TRUE(pull(json::object()));
  EXPECT_EQ(service_.requests_to("/api/sync/changes").at(0).query.find("since")->second, "1970-01-01T00:00:00Z");
  EXPECT_EQ(state("last_pull"), std::nullopt);
  EXPECT_EQ(state("last_sync_error"), std::nullopt);
  auto last_sync = state("last_sync");
  ASSERT_TRUE(last_sync);
  EXPECT_TRUE(last_sync->ends_with("+00:00")) << *last_sync;

  ASSERT_TRUE(pull(json{{"serverTime", "2026-03-01T10:00:00Z"}}));
  EXPECT_EQ(state("last_pull"), "2026-03-01T10:00:00Z");
  ASSERT_TRUE(pull(json::object()));
  EXPECT_EQ(service_.requests_to("/api/sync/changes").back().query.find("since")->second, "2026-03-01T10:00:00Z");
}

TEST_F(PullTest, MeetingChangesMergeByUpdateTime) {
  auto id = completed_meeting("Local title");
  const auto uuid = storage::get_meeting_detail(db(), id)->uuid;
  storage::set_meeting_notes(db(), id, "local notes");
  // Only a title and a newer time: the title changes, notes stay.
  ASSERT_TRUE(pull(json{{"meetings", {{{"uuid", uuid}, {"title", "Remote title"}, {"updatedAt", "2999-01-01T00:00:00Z"}}}}}));
  auto d = storage::get_meeting_detail(db(), id);
  EXPECT_EQ(d->title, "Remote title");
  EXPECT_EQ(d->notes, "local notes");
  EXPECT_EQ(d->updated_at, "2999-01-01T00:00:00Z");

  // An older remote edit never overwrites the newer local one; no time changes nothing.
  LogCapture logs;
  ASSERT_TRUE(pull(json{{"meetings",
                         {{{"uuid", uuid}, {"title", "Stale"}, {"updated_at", "2000-01-01T00:00:00Z"}},
                          {{"uuid", uuid}, {"title", "No time"}},
                          {{"uuid", "unknown"}, {"title", "x"}, {"updatedAt", "2999-01-01T00:00:00Z"}}}}}));
  EXPECT_EQ(storage::get_meeting_detail(db(), id)->title, "Remote title");
  EXPECT_EQ(logs.find(log::Level::Debug, "Meeting UUID not found locally, skipping cloud update").size(), 2u);
}

TEST_F(PullTest, CamelCaseMemberHidesSnakeCase) {
  auto id = completed_meeting();
  const auto uuid = storage::get_meeting_detail(db(), id)->uuid;
  ASSERT_TRUE(pull(json{{"meetings",
                         {{{"uuid", uuid}, {"isFavorite", "yes"}, {"is_favorite", true}, {"updatedAt", "2999-01-01"}}}}}));
  EXPECT_FALSE(storage::get_meeting_detail(db(), id)->is_favorite);
  ASSERT_TRUE(pull(json{{"meetings", {{{"uuid", uuid}, {"is_favorite", true}, {"updatedAt", "2999-01-02"}}}}}));
  EXPECT_TRUE(storage::get_meeting_detail(db(), id)->is_favorite);
}

TEST_F(PullTest, SpeakerTagsAreAppliedEvenWhenLocalIsNewer) {
  auto id = completed_meeting();
  const auto uuid = storage::get_meeting_detail(db(), id)->uuid;
  LogCapture logs;
  ASSERT_TRUE(pull(json{{"meetings",
                         {{{"uuid", uuid},
                           {"speakerTags",
                            {{{"label", "speaker_0"}, {"name", "Kim"}},
                             {{"name", "No label"}},
                             {{"label", "speaker_1"}, {"name", "Kim"}},
                             {{"label", "speaker_0"}, {"name", "Lee"}}}}}}}}));
  auto tags = storage::list_meeting_speaker_tags(db(), id);
  ASSERT_TRUE(tags);
  ASSERT_EQ(tags->size(), 2u);
  std::map<std::string, std::string> by_label;
  for (const auto& t : *tags) by_label[t.label] = t.speaker_name;
  EXPECT_EQ(by_label["speaker_0"], "Lee");
  EXPECT_EQ(by_label["speaker_1"], "Kim");
  EXPECT_EQ(storage::load_speakers(db())->size(), 2u);
  auto applied = logs.find(log::Level::Debug, "Applied cloud speaker tags");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].field("count"), "4");
}

TEST_F(PullTest, DailyNotesAndActionItems) {
  auto id = completed_meeting();
  const auto item = storage::get_meeting_detail(db(), id)->action_items.at(0);
  LogCapture logs;
  ASSERT_TRUE(pull(json{{"dailyNotes", {{{"date", "2026-03-01"}}, {{"date", "2026-03-02"}, {"content", "Plan"}}}},
                        {"actionItems",
                         {{{"uuid", item.uuid}, {"status", "done"}},
                          {{"uuid", item.uuid}},
                          {{"uuid", "nope"}, {"text", "x"}}}}}));
  EXPECT_EQ(note("2026-03-02"), "Plan");
  EXPECT_EQ(note("2026-03-01"), "");
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Applied pulled daily note change"));
  EXPECT_EQ(storage::get_meeting_detail(db(), id)->action_items.at(0).status, records::ActionItemStatus::Done);
  EXPECT_EQ(logs.find(log::Level::Debug, "Action item UUID not found locally, skipping").size(), 2u);
}

TEST_F(PullTest, PendingLocalNoteIsNotOverwritten) {
  storage::upsert_daily_note(db(), "2026-03-03", "mine, not pushed yet");
  storage::enqueue_sync_entry(db(), "daily_note", "2026-03-03", "upsert", "{}");
  ASSERT_TRUE(pull(json{{"dailyNotes", {{{"date", "2026-03-03"}, {"content", "theirs"}}}}}));
  EXPECT_EQ(note("2026-03-03"), "mine, not pushed yet");
}

TEST_F(PullTest, FailedChangeKeepsLastPull) {
  storage::set_sync_state(db(), "last_pull", "T1");
  // A store that refuses writes to daily_notes makes the change fail to apply.
  {
    auto conn = storage::lock_connection(db());
    ASSERT_TRUE(conn->execute_batch("CREATE TRIGGER no_notes BEFORE INSERT ON daily_notes BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  LogCapture logs;
  ASSERT_TRUE(pull(json{{"dailyNotes", {{{"date", "2026-03-04"}, {"content", "x"}}}}, {"serverTime", "T2"}}));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Failed to apply pulled daily note change"));
  EXPECT_EQ(state("last_pull"), "T1");
}

TEST_F(PullTest, RequestFailures) {
  service_.script("GET", "/api/sync/changes", {ScriptedResponse::text(200, "<html>")});
  auto bad = pull(json::object());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, SyncError::Kind::Network);

  service_.script("GET", "/api/sync/changes", {ScriptedResponse::text(500, "boom")});
  auto server = pull(json::object());
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(), "Server error (500): boom");

  service_.script("GET", "/api/sync/changes", {ScriptedResponse::text(401, "")});
  auto auth = pull(json::object());
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().message(), "Auth failed: Access token expired");
  EXPECT_EQ(state("last_sync"), std::nullopt);
}

TEST_F(PullTest, ManualSyncBackfillsPushesAndPulls) {
  completed_meeting();
  storage::set_sync_state(db(), "session_revoked", "true");
  service_.set_changes(json{{"serverTime", "S1"}});
  auto pushed = sync::run_manual_sync(db());
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(*pushed, 1u);
  EXPECT_EQ(service_.pushed_meetings().size(), 1u);
  EXPECT_EQ(state("last_pull"), "S1");
  EXPECT_EQ(state("session_revoked"), std::nullopt);  // the whole cycle went through
}

TEST_F(PullTest, RepeatedWindowNeverUndoesANewerLocalItemEdit) {
  auto id = completed_meeting();
  const auto item = storage::get_meeting_detail(db(), id)->action_items.at(0);
  {
    auto conn = storage::lock_connection(db());
    ASSERT_TRUE(conn->execute("UPDATE action_items SET updated_at = '2026-01-01 10:00:00' WHERE id = ?1", item.id));
    // A daily note that always fails to apply keeps `last_pull`, so the window repeats.
    ASSERT_TRUE(conn->execute_batch(
        "CREATE TRIGGER no_notes BEFORE INSERT ON daily_notes BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  const json reply{{"actionItems", {{{"uuid", item.uuid}, {"status", "done"}, {"updatedAt", "2026-01-01T10:05:00Z"}}}},
                   {"dailyNotes", {{{"date", "2026-01-01"}, {"content", "x"}}}},
                   {"serverTime", "2026-01-01T10:06:00Z"}};
  ASSERT_TRUE(pull(reply));
  EXPECT_EQ(storage::get_meeting_detail(db(), id)->action_items.at(0).status, records::ActionItemStatus::Done);
  EXPECT_EQ(state("last_pull"), std::nullopt);

  // The user reopens the item; the next pull brings the same old change again.
  ASSERT_TRUE(storage::toggle_action_item_status(db(), item.id));
  LogCapture logs;
  ASSERT_TRUE(pull(reply));
  EXPECT_EQ(storage::get_meeting_detail(db(), id)->action_items.at(0).status, records::ActionItemStatus::Open);
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Skipping pulled action item change — local is newer"));

  // A change made remotely after the local edit still applies (an offset without a colon).
  ASSERT_TRUE(pull(json{{"actionItems", {{{"uuid", item.uuid}, {"text", "Remote"}, {"updated_at", "2999-01-01T01:00:00+0100"}}}}}));
  EXPECT_EQ(storage::get_meeting_detail(db(), id)->action_items.at(0).text, "Remote");
}

// An item ticked on another copy is the user's there: here too it becomes the user's, the next
// upload says so, and a new recap keeps it, while the recap's own item goes out as the recap's.
TEST_F(PullTest, PulledItemChangeMakesTheItemTheUsersWhichANewRecapKeeps) {
  auto id = completed_meeting();
  auto made = storage::replace_meeting_action_items(db(), id, {{"Send the deck", std::nullopt, std::nullopt}});
  ASSERT_TRUE(made && made->size() == 1u);
  const std::string ticked = made->at(0).uuid;
  ASSERT_TRUE(pull(json{{"actionItems", {{{"uuid", ticked}, {"status", "done"}}}}}));
  ASSERT_TRUE(storage::replace_meeting_action_items(db(), id, {{"Draft the plan", std::nullopt, std::nullopt}}));

  auto payload = sync::build_meeting_sync_payload(db(), id);
  ASSERT_TRUE(payload);
  std::map<std::string, std::string> origins;
  for (const auto& item : (*payload)["actionItems"])
    origins[item["text"].get<std::string>()] = item["origin"].get<std::string>();
  EXPECT_EQ(origins, (std::map<std::string, std::string>{
                         {"Draft the plan", "recap"}, {"Send the deck", "user"}, {"Write notes", "user"}}));
}

TEST_F(PullTest, OffsetWithoutColonIsReadAsAnInstant) {
  auto id = completed_meeting("Local");
  const auto uuid = storage::get_meeting_detail(db(), id)->uuid;
  {
    auto conn = storage::lock_connection(db());
    ASSERT_TRUE(conn->execute("UPDATE meetings SET updated_at = '2026-03-01 10:30:00' WHERE id = ?1", id));
  }
  // 11:00 at +01:00 is 10:00 UTC: older than the local edit, though its text sorts later.
  ASSERT_TRUE(pull(json{{"meetings", {{{"uuid", uuid}, {"title", "Older"}, {"updatedAt", "2026-03-01T11:00:00+0100"}}}}}));
  EXPECT_EQ(storage::get_meeting_detail(db(), id)->title, "Local");
  // 05:45 at -05:30 is 11:15 UTC: newer, though its text sorts earlier.
  ASSERT_TRUE(pull(json{{"meetings", {{{"uuid", uuid}, {"title", "Newer"}, {"updatedAt", "2026-03-01T05:45:00-0530"}}}}}));
  EXPECT_EQ(storage::get_meeting_detail(db(), id)->title, "Newer");
}

TEST_F(PullTest, PendingNoteIsFoundBehindAFullQueue) {
  storage::upsert_daily_note(db(), "2026-03-05", "mine");
  for (int i = 0; i < 500; ++i) storage::enqueue_sync_entry(db(), "daily_note", "other-" + std::to_string(i), "upsert", "{}");
  storage::enqueue_sync_entry(db(), "daily_note", "2026-03-05", "upsert", "{}");
  ASSERT_TRUE(pull(json{{"dailyNotes", {{{"date", "2026-03-05"}, {"content", "theirs"}}, {{"date", "2026-03-06"}, {"content", "new"}}}}}));
  EXPECT_EQ(note("2026-03-05"), "mine");
  EXPECT_EQ(note("2026-03-06"), "new");
}

}  // namespace
}  // namespace tw::test
