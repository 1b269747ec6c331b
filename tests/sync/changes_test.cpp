// Change queueing: the meeting payload, backfill and the one-time full re-sync.
#include "sync/changes.hpp"
#include "common/text.hpp"

#include "storage/speakers.hpp"
#include "sync_fixture.hpp"

namespace tw::test {
namespace {

using nlohmann::json;

TEST_F(SyncTest, NothingIsQueuedWithoutAnAccount) {
  auto id = completed_meeting();
  ASSERT_TRUE(sync::enqueue_meeting_upsert(db(), id));
  ASSERT_TRUE(sync::enqueue_meeting_delete(db(), "u-1"));
  ASSERT_TRUE(sync::enqueue_daily_note_upsert(db(), "2026-03-01", "note"));
  sync::run_full_resync_once(db());
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(state("full_resync_v1"), std::nullopt);
}

TEST_F(SyncTest, MeetingPayloadHasTheTwentyTwoKeysInOrder) {
  sign_in();
  auto id = completed_meeting();
  storage::set_setting(db(), "device_id", R"("dev-1")");
  auto speaker = storage::find_or_create_speaker(db(), "Bea");
  ASSERT_TRUE(speaker);
  storage::upsert_speaker_tag(db(), id, "speaker_0", *speaker);

  ASSERT_TRUE(sync::enqueue_meeting_upsert(db(), id));
  auto q = queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].entity_type, "meeting");
  EXPECT_EQ(q[0].operation, "upsert");
  auto p = json::parse(q[0].payload);
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"actionItemCount", "actionItems", "decisions", "description",
                                            "durationSecs", "endedAt", "isFavorite", "keyPoints", "notes",
                                            "recapSource", "sourceDeviceId", "speakerTags", "startedAt", "status",
                                            "summary", "summaryPreview", "title", "transcriptContent",
                                            "transcriptSegments", "transcriptSource", "updatedAt", "uuid"}));
  EXPECT_EQ(q[0].entity_uuid, p["uuid"]);
  EXPECT_EQ(p["sourceDeviceId"], "dev-1");
  EXPECT_EQ(p["speakerTags"], json::parse(R"([{"label":"speaker_0","name":"Bea"}])"));
  EXPECT_EQ(p["actionItems"][0]["status"], "open");
  EXPECT_EQ(p["actionItems"][0]["owner"], "Ana");
  EXPECT_EQ(p["summaryPreview"], "We agreed to ship.");
  // Segments keep the record's keys, in ascending order, and floats keep a fraction.
  EXPECT_NE(q[0].payload.find(R"("transcriptSegments":[{"endSecs":1.5,"speakerId":null,"speakerLabel":"You","startSecs":0.0,"text":"Hello there"}])"),
            std::string::npos)
      << q[0].payload;
  EXPECT_NE(q[0].payload.find(R"("durationSecs":1800.0)"), std::string::npos);
}

TEST_F(SyncTest, PayloadWithoutRecapOrTranscriptAndBadDeviceId) {
  auto id = storage::create_meeting(db(), "Bare", "2026-03-01T09:00:00Z");
  ASSERT_TRUE(id);
  storage::set_setting(db(), "device_id", "dev-unquoted");
  auto p = sync::build_meeting_sync_payload(db(), *id);
  ASSERT_TRUE(p);
  for (const char* k : {"summary", "summaryPreview", "keyPoints", "decisions", "recapSource", "transcriptContent",
                        "transcriptSegments", "transcriptSource", "sourceDeviceId"})
    EXPECT_TRUE((*p)[k].is_null()) << k;
  EXPECT_EQ((*p)["speakerTags"], json::array());

  auto missing = sync::build_meeting_sync_payload(db(), 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Meeting not found: 999");
}

TEST(SyncText, SummaryPreviewCutsBetweenCharacters) {
  std::string two_byte;
  for (int i = 0; i < 250; ++i) two_byte += "é";
  EXPECT_EQ(text::utf8_prefix(two_byte, 200).size(), 400u);
  EXPECT_EQ(text::utf8_prefix(std::string(200, 'a'), 200), std::string(200, 'a'));
  EXPECT_EQ(text::utf8_prefix("", 200), "");
  EXPECT_EQ(text::utf8_prefix("a😀b", 2), "a😀");
}

TEST_F(SyncTest, DeleteAndDailyNotePayloads) {
  sign_in();
  ASSERT_TRUE(sync::enqueue_meeting_delete(db(), "u-9"));
  ASSERT_TRUE(sync::enqueue_daily_note_upsert(db(), "2026-03-02", "Buy milk"));
  auto q = queue();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].payload, R"({"uuid":"u-9"})");
  EXPECT_EQ(q[0].operation, "delete");
  EXPECT_EQ(q[1].entity_type, "daily_note");
  EXPECT_EQ(q[1].entity_uuid, "2026-03-02");
  EXPECT_EQ(q[1].payload, R"({"content":"Buy milk","date":"2026-03-02"})");
}

TEST_F(SyncTest, BackfillSkipsQueuedMeetingsAndLogsCounts) {
  sign_in();
  auto a = completed_meeting("A");
  auto b = completed_meeting("B");
  completed_meeting("C");
  auto queued_uuid = storage::get_meeting_detail(db(), a)->uuid;
  storage::enqueue_sync_entry(db(), "meeting", queued_uuid, "delete", "{}");
  (void)b;
  LogCapture logs;
  auto n = sync::backfill_sync_queue(db(), 20);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  auto info = logs.find(log::Level::Info, "Backfilled meetings into sync queue");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].field("enqueued"), "2");
  EXPECT_EQ(info[0].field("total_unsynced"), "3");

  logs.clear();
  auto none = sync::backfill_sync_queue(db(), 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_FALSE(logs.contains("Backfilled"));
}

TEST_F(SyncTest, FullResyncRunsOnceAndAnyFlagStopsIt) {
  sign_in();
  auto id = completed_meeting();
  const auto uuid = storage::get_meeting_detail(db(), id)->uuid;
  storage::mark_meeting_synced(db(), uuid);
  sync::run_full_resync_once(db());
  EXPECT_EQ(state("full_resync_v1"), "done");
  EXPECT_EQ(storage::list_unsynced_meeting_ids(db(), 10)->size(), 1u);

  storage::mark_meeting_synced(db(), uuid);
  storage::set_sync_state(db(), "full_resync_v1", "anything");
  sync::run_full_resync_once(db());
  EXPECT_TRUE(storage::list_unsynced_meeting_ids(db(), 10)->empty());
}

}  // namespace
}  // namespace tw::test
