// Action items, speakers with tags and voiceprints, daily notes and the day view.
#include "storage/action_items.hpp"
#include "storage/dashboard.hpp"
#include "storage/meetings.hpp"
#include "storage/speakers.hpp"
#include "support/storage_fixture.hpp"
#include "support/time_zone.hpp"

#include <cstring>

namespace tw::test {
namespace {

using records::ActionItemStatus;
using storage::NewActionItem;

class ItemsTest : public StorageTest {
 protected:
  int64_t make(std::string_view title = "m", std::string_view started_at = "2024-03-02T10:00:00Z") {
    return storage::create_meeting(db(), title, started_at).value();
  }
};

TEST_F(ItemsTest, InsertedItemIsOpenWithEqualTimestamps) {
  auto m = make();
  auto item = storage::insert_action_item(db(), m, {.text = "  ship it ", .owner = "Ana"}).value();
  EXPECT_GT(item.id, 0);
  EXPECT_EQ(item.uuid.size(), 36u);
  EXPECT_EQ(item.text, "  ship it ");
  EXPECT_EQ(item.status, ActionItemStatus::Open);
  EXPECT_EQ(item.created_at, item.updated_at);
  EXPECT_EQ(item.due_date, std::nullopt);
  auto bad = storage::insert_action_item(db(), 999, {.text = "x"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, records::StorageError::Kind::Sqlite);
}

TEST_F(ItemsTest, FieldUpdatesFollowTheirThreeStates) {
  auto m = make();
  auto item = storage::insert_action_item(db(), m, {.text = "t", .owner = "Ana", .due_date = "Friday"}).value();
  exec("UPDATE action_items SET updated_at = 'old'");
  auto same = storage::update_action_item_fields(db(), item.id, std::nullopt, std::nullopt, std::nullopt).value();
  EXPECT_EQ(same.updated_at, "old");
  auto cleared = storage::update_action_item_fields(db(), item.id, std::nullopt,
                                                    storage::NullableChange(std::in_place),
                                                    std::nullopt)
                     .value();
  EXPECT_EQ(cleared.owner, std::nullopt);
  EXPECT_EQ(cleared.due_date, "Friday");
  EXPECT_NE(cleared.updated_at, "old");
  auto all = storage::update_action_item_fields(db(), item.id, "new", std::optional<std::optional<std::string>>("Bo"),
                                                std::optional<std::optional<std::string>>("Monday"))
                 .value();
  EXPECT_EQ(all.text, "new");
  EXPECT_EQ(all.owner, "Bo");
  EXPECT_EQ(all.due_date, "Monday");
  auto missing = storage::update_action_item_fields(db(), 999, "x", std::nullopt, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Database error: Query returned no rows");
}

TEST_F(ItemsTest, ToggleAndPulledStatuses) {
  auto m = make();
  auto item = storage::insert_action_item(db(), m, {.text = "t"}).value();
  EXPECT_EQ(storage::toggle_action_item_status(db(), item.id)->status, ActionItemStatus::Done);
  EXPECT_EQ(storage::toggle_action_item_status(db(), item.id)->status, ActionItemStatus::Open);
  EXPECT_TRUE(storage::update_action_item_by_uuid(db(), item.uuid, "Done", std::nullopt).value());
  EXPECT_EQ(scalar_text("SELECT status FROM action_items"), "Done");
  EXPECT_EQ(storage::list_all_action_items(db(), std::nullopt)->at(0).status, ActionItemStatus::Open);
  EXPECT_EQ(storage::toggle_action_item_status(db(), item.id)->status, ActionItemStatus::Done);
  EXPECT_FALSE(storage::update_action_item_by_uuid(db(), item.uuid, std::nullopt, std::nullopt).value());
  EXPECT_FALSE(storage::update_action_item_by_uuid(db(), "no-such-uuid", "done", "x").value());
  EXPECT_EQ(storage::toggle_action_item_status(db(), 999).error().message(), "Database error: Query returned no rows");
  EXPECT_TRUE(storage::delete_action_item_by_id(db(), 999).has_value());
}

TEST_F(ItemsTest, ListsKeepCreationOrderWithinOneSecond) {
  auto a = make("Alpha");
  auto b = make("Beta");
  std::vector<NewActionItem> batch;
  for (int i = 0; i < 5; ++i) batch.push_back({.text = fmt::format("a{}", i)});
  auto replaced = storage::replace_meeting_action_items(db(), a, batch).value();
  ASSERT_EQ(replaced.size(), 5u);
  ASSERT_TRUE(storage::insert_action_item(db(), b, {.text = "b0"}));
  exec("UPDATE action_items SET created_at = '2024-01-01 00:00:00'");  // all in the same second
  {
    auto conn = storage::lock_connection(db());
    auto items = storage::list_meeting_action_items(*conn, a).value();
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].text, fmt::format("a{}", i));
  }
  auto all = storage::list_all_action_items(db(), std::nullopt).value();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].text, "b0");
  EXPECT_EQ(all[0].meeting_title, "Beta");
  EXPECT_EQ(all[5].text, "a0");
  ASSERT_TRUE(storage::toggle_action_item_status(db(), all[0].id));
  EXPECT_EQ(storage::list_all_action_items(db(), "done")->size(), 1u);
  EXPECT_EQ(storage::list_all_action_items(db(), "Open")->size(), 0u);
  EXPECT_TRUE(storage::replace_meeting_action_items(db(), a, {})->empty());
  EXPECT_EQ(scalar_int(fmt::format("SELECT COUNT(*) FROM action_items WHERE meeting_id = {}", a)), 0);
}

TEST_F(ItemsTest, SpeakersTagsAndVoiceprints) {
  EXPECT_TRUE(storage::load_speakers(db())->empty());
  for (auto name : {"alpha", "Gamma", "Beta"}) ASSERT_TRUE(storage::insert_speaker(db(), name));
  std::vector<std::string> names;
  auto speakers = storage::load_speakers(db()).value();
  for (const auto& s : speakers) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Beta", "Gamma", "alpha"}));

  auto a = storage::insert_speaker(db(), "Dup").value();
  auto b = storage::insert_speaker(db(), "Dup").value();
  EXPECT_NE(a.uuid, b.uuid);
  auto found = storage::find_or_create_speaker(db(), "Dup").value();
  EXPECT_TRUE(found == a.id || found == b.id);
  EXPECT_NE(storage::find_or_create_speaker(db(), "dup").value(), found);
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM speakers"), 6);

  auto m = make();
  ASSERT_TRUE(storage::upsert_speaker_tag(db(), m, "speaker_0", a.id));
  ASSERT_TRUE(storage::upsert_speaker_tag(db(), m, "speaker_0", b.id));
  ASSERT_TRUE(storage::set_speaker_name(db(), b.id, "Renamed"));
  EXPECT_EQ(storage::list_meeting_speaker_tags(db(), m).value(),
            (std::vector<storage::SpeakerTag>{{"speaker_0", b.id, "Renamed"}}));
  EXPECT_FALSE(storage::upsert_speaker_tag(db(), m, "speaker_1", 999).has_value());
  ASSERT_TRUE(storage::delete_speaker_by_id(db(), b.id));
  EXPECT_TRUE(storage::list_meeting_speaker_tags(db(), m)->empty());

  float dims[3] = {1.0f, -2.5f, 0.125f};
  std::vector<uint8_t> bytes(sizeof dims);
  std::memcpy(bytes.data(), dims, sizeof dims);
  ASSERT_TRUE(storage::set_voice_embedding(db(), a.id, bytes));
  EXPECT_EQ(storage::get_voice_embedding(db(), a.id).value(), bytes);
  EXPECT_EQ(bytes[0], 0x00);  // 1.0f little-endian: 00 00 80 3f
  EXPECT_EQ(bytes[3], 0x3f);
  auto enrolled = storage::list_enrolled_voiceprints(db()).value();
  ASSERT_EQ(enrolled.size(), 1u);
  EXPECT_EQ(enrolled[0].speaker_id, a.id);
  bool has_vp = false;
  auto with_voiceprint = storage::load_speakers(db()).value();
  for (const auto& s : with_voiceprint)
    if (s.id == a.id) has_vp = s.has_voiceprint;
  EXPECT_TRUE(has_vp);
  ASSERT_TRUE(storage::clear_voice_embedding(db(), a.id));
  EXPECT_EQ(storage::get_voice_embedding(db(), a.id).value(), std::nullopt);
  EXPECT_EQ(storage::set_voice_embedding(db(), b.id, bytes).error().message(),
            fmt::format("Not found: Speaker with id {} not found", b.id));
  EXPECT_EQ(storage::get_voice_embedding(db(), b.id).error().message(), "Database error: Query returned no rows");
}

TEST_F(ItemsTest, DailyNoteUpsert) {
  ASSERT_TRUE(storage::upsert_daily_note(db(), "2024-03-02", "first"));
  exec("UPDATE daily_notes SET updated_at = 'old'");
  ASSERT_TRUE(storage::upsert_daily_note(db(), "2024-03-02", "second"));
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM daily_notes"), 1);
  EXPECT_EQ(scalar_text("SELECT content FROM daily_notes"), "second");
  EXPECT_NE(scalar_text("SELECT updated_at FROM daily_notes"), "old");
  ASSERT_TRUE(storage::upsert_daily_note(db(), "2024-03-02", ""));
  EXPECT_EQ(storage::load_daily_dashboard(db(), "2024-03-02")->daily_note, "");
}

TEST_F(ItemsTest, DashboardOfADayWithoutMeetings) {
  auto d = storage::load_daily_dashboard(db(), "2024-03-05").value();
  EXPECT_TRUE(d.meetings.empty());
  EXPECT_TRUE(d.action_items.empty());
  EXPECT_EQ(d.stats, records::DashboardStats{});
  EXPECT_EQ(d.daily_note, "");
  EXPECT_EQ(d.date, "2024-03-05");
}

TEST_F(ItemsTest, DashboardUsesTheLocalDayOfTheStart) {
  ScopedTimeZone tz("Asia/Tokyo");  // UTC+9
  auto late = make("late", "2024-03-02T22:30:00Z");  // 3 March, 07:30 local
  auto early = make("early", "2024-03-02T16:00:00Z");  // 3 March, 01:00 local
  make("previous", "2024-03-02T10:00:00Z");          // 2 March, 19:00 local
  ASSERT_TRUE(storage::finish_meeting(db(), late, "e", 30.0, "/a.wav"));
  auto i1 = storage::insert_action_item(db(), early, {.text = "e1"}).value();
  ASSERT_TRUE(storage::insert_action_item(db(), late, {.text = "l1"}));
  ASSERT_TRUE(storage::insert_action_item(db(), early, {.text = "e2"}));
  exec("UPDATE action_items SET created_at = '2024-03-03 00:00:00'");
  exec(fmt::format("UPDATE action_items SET status = 'Done' WHERE text = 'l1'"));
  ASSERT_TRUE(storage::toggle_action_item_status(db(), i1.id));
  ASSERT_TRUE(storage::upsert_daily_note(db(), "2024-03-03", "note"));

  auto d = storage::load_daily_dashboard(db(), "2024-03-03").value();
  ASSERT_EQ(d.meetings.size(), 2u);
  EXPECT_EQ(d.meetings[0].title, "late");
  EXPECT_EQ(d.meetings[1].title, "early");
  std::vector<std::string> texts;
  for (const auto& a : d.action_items) texts.push_back(a.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"e1", "l1", "e2"}));  // creation order across meetings
  EXPECT_EQ(d.stats.meeting_count, 2u);
  EXPECT_EQ(d.stats.total_duration_secs, 30.0);
  EXPECT_EQ(d.stats.action_item_count, 3u);
  EXPECT_EQ(d.stats.pending_action_items, 2u);  // "Done" with a capital reads as open
  EXPECT_EQ(d.daily_note, "note");
  EXPECT_EQ(storage::load_daily_dashboard(db(), "2024-3-3")->meetings.size(), 0u);
}

}  // namespace
}  // namespace tw::test
