// The meeting edits, the deletion and the day view through the harness: stored values,
// the synced marker, queue rows with and without an account, log lines and spans.
#include "library_fixture.hpp"

using namespace tw;

namespace {

using test::LibraryHarness;

struct Edit {
  const char* command;
  const char* key;
  const char* value;
  const char* column;
  const char* warn;
};
const Edit kEdits[] = {
    {"rename_meeting", "title", "New title", "title", "Failed to enqueue renamed meeting for sync"},
    {"update_meeting_notes", "notes", "some notes", "notes", "Failed to enqueue notes update for sync"},
    {"update_meeting_description", "description", "a description", "description",
     "Failed to enqueue description update for sync"},
    {"toggle_favorite", nullptr, nullptr, "is_favorite", "Failed to enqueue favorite toggle for sync"},
};

nlohmann::json edit_args(const Edit& e, int64_t id) {
  nlohmann::json args{{"meetingId", id}};
  if (e.key) args[e.key] = e.value;
  return args;
}

TEST(LibraryEdits, EachEditStoresClearsTheSyncedMarkerAndQueuesOnlyWithAnAccount) {
  for (bool linked : {false, true}) {
    LibraryHarness h;
    test::LogCapture cap;
    auto id = h.meeting("Old title");
    if (linked) h.link_account();
    for (const auto& e : kEdits) {
      h.exec(fmt::format("UPDATE meetings SET synced_at = '2024-01-01T00:00:00Z', updated_at = '2000-01-01 00:00:00' "
                         "WHERE id = {}",
                         id));
      auto answer = h.call(e.command, edit_args(e, id));
      ASSERT_TRUE(answer) << e.command << ": " << answer.error();
      EXPECT_EQ(*answer, e.key ? "null" : "true") << e.command;
      std::string where = fmt::format(" FROM meetings WHERE id = {}", id);
      EXPECT_EQ(h.text(fmt::format("SELECT CAST({} AS TEXT){}", e.column, where)), e.value ? e.value : "1") << e.command;
      EXPECT_EQ(h.text("SELECT synced_at" + where), std::nullopt) << e.command;
      EXPECT_NE(h.text("SELECT updated_at" + where), "2000-01-01 00:00:00") << e.command;
    }
    auto q = h.queue();
    EXPECT_EQ(q.size(), linked ? 4u : 0u);
    for (const auto& row : q) EXPECT_EQ(row, std::make_tuple(std::string("meeting"), h.uuid_of(id), std::string("upsert")));
    EXPECT_FALSE(cap.contains(log::Level::Warn, "Failed to enqueue"));
    if (linked) {
      // The queueing's own line is written inside the command's span, arguments as fields.
      auto spans = test::spans_of(cap, "Meeting enqueued for sync");
      ASSERT_EQ(spans.size(), 1u);
      EXPECT_EQ(spans[0].name, "rename_meeting");
      ASSERT_EQ(spans[0].fields.size(), 2u);
      EXPECT_EQ(spans[0].fields[0].key, "meeting_id");
      EXPECT_EQ(spans[0].fields[0].value, std::to_string(id));
      EXPECT_EQ(spans[0].fields[1].key, "title");
      EXPECT_EQ(spans[0].fields[1].value, "New title");
    }
  }
}

TEST(LibraryEdits, AFailedQueueingIsLoggedAndTheEditStands) {
  LibraryHarness h;
  auto id = h.meeting("Old");
  h.link_account();
  h.exec("DROP TABLE sync_queue");
  test::LogCapture cap;
  for (const auto& e : kEdits) {
    EXPECT_TRUE(h.call(e.command, edit_args(e, id))) << e.command;
    auto warn = cap.find(log::Level::Warn, e.warn);
    ASSERT_EQ(warn.size(), 1u) << e.command;
    EXPECT_EQ(warn[0].message, e.warn);
    EXPECT_EQ(warn[0].field("meeting_id"), std::to_string(id));
    EXPECT_EQ(warn[0].field("e"), "Sync storage error: Database error: no such table: sync_queue");
  }
  EXPECT_EQ(h.text(fmt::format("SELECT title FROM meetings WHERE id = {}", id)), "New title");
}

TEST(LibraryEdits, RenameTrimsUnicodeWhiteSpaceAndRefusesABlankTitle) {
  LibraryHarness h;
  auto id = h.meeting("Original");
  h.exec(fmt::format("UPDATE meetings SET synced_at = 'x' WHERE id = {}", id));
  for (const char* blank : {"", "   ", "\t\n\r ", "\u00a0\u2003"}) {
    EXPECT_EQ(h.err("rename_meeting", {{"meetingId", id}, {"title", blank}}), "Title cannot be empty");
    EXPECT_EQ(h.err("rename_meeting", {{"meetingId", 999}, {"title", blank}}), "Title cannot be empty");
  }
  EXPECT_EQ(h.text(fmt::format("SELECT title FROM meetings WHERE id = {}", id)), "Original");
  EXPECT_EQ(h.text(fmt::format("SELECT synced_at FROM meetings WHERE id = {}", id)), "x");

  EXPECT_EQ(*h.call("rename_meeting", {{"meetingId", id}, {"title", "\u00a0 Plan  review\t\n"}}), "null");
  EXPECT_EQ(h.text(fmt::format("SELECT title FROM meetings WHERE id = {}", id)), "Plan  review");
}

TEST(LibraryEdits, EditsOfAnUnknownMeetingFailAndQueueNothing) {
  LibraryHarness h;
  auto id = h.meeting("Kept");
  h.link_account();
  h.exec(fmt::format("UPDATE meetings SET synced_at = 'x' WHERE id = {}", id));
  for (const auto& e : kEdits) EXPECT_EQ(h.err(e.command, edit_args(e, 777)), "Meeting not found: 777") << e.command;
  EXPECT_TRUE(h.queue().empty());
  EXPECT_EQ(h.text(fmt::format("SELECT synced_at FROM meetings WHERE id = {}", id)), "x");
}

TEST(LibraryEdits, FavouriteTogglesBackAndEmptyTextsAreStoredAsEmpty) {
  LibraryHarness h;
  auto id = h.meeting("Fav");
  EXPECT_EQ(*h.call("toggle_favorite", {{"meetingId", id}}), "true");
  EXPECT_EQ(*h.call("toggle_favorite", {{"meetingId", id}}), "false");
  EXPECT_EQ(*h.call("update_meeting_notes", {{"meetingId", id}, {"notes", ""}}), "null");
  EXPECT_EQ(*h.call("update_meeting_description", {{"meetingId", id}, {"description", ""}}), "null");
  EXPECT_EQ(h.text(fmt::format("SELECT notes || '|' || description FROM meetings WHERE id = {}", id)), "|");
  EXPECT_EQ(h.ok("get_meeting", {{"id", id}})["notes"], "");
}

// ---- delete_meeting ---------------------------------------------------------------------

struct Recording {
  std::filesystem::path main, mic, lb, marker;
};

Recording recording_files(LibraryHarness& h, int64_t id, const std::string& stem) {
  Recording r;
  auto dir = h.data_dir() / "audio";
  r.main = test::write_file(dir / (stem + ".wav"), "RIFF");
  r.mic = test::write_file(dir / (stem + "_mic.wav"), "RIFF");
  r.lb = test::write_file(dir / (stem + "_lb.wav"), "RIFF");
  r.marker = test::write_file(dir / (stem + ".wav.autodetect"), "");
  EXPECT_TRUE(storage::finish_meeting(h.db(), id, "2024-03-02T11:00:00Z", 60.0, r.main.string()));
  return r;
}

TEST(LibraryDelete, DeletesTheRowItsPartsAndEveryFileOfTheRecordingThenQueuesTheDelete) {
  LibraryHarness h;
  h.link_account();
  auto id = h.meeting("Gone");
  auto uuid = h.uuid_of(id);
  auto files = recording_files(h, id, "meeting_1700000000000");
  h.transcript(id, "words");
  h.recap(id, "sum");
  ASSERT_TRUE(storage::insert_action_item(h.db(), id, {.text = "task"}));
  auto speaker = storage::insert_speaker(h.db(), "Ana").value();
  ASSERT_TRUE(storage::upsert_speaker_tag(h.db(), id, "speaker_0", speaker.id));
  auto other = h.meeting("Stays");

  EXPECT_EQ(*h.call("delete_meeting", {{"id", id}}), "null");
  for (const char* table : {"meetings", "transcripts", "recaps", "action_items", "meeting_speaker_tags"})
    EXPECT_EQ(h.count(fmt::format("SELECT COUNT(*) FROM {} WHERE {} = {}", table,
                                  std::string(table) == "meetings" ? "id" : "meeting_id", id)),
              0)
        << table;
  for (const auto& f : {files.main, files.mic, files.lb, files.marker})
    EXPECT_FALSE(std::filesystem::exists(f)) << f;
  EXPECT_EQ(h.queue(), (std::vector<std::tuple<std::string, std::string, std::string>>{{"meeting", uuid, "delete"}}));
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM meetings WHERE id = " + std::to_string(other)), 1);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM speakers"), 1);
}

TEST(LibraryDelete, RefusesAMeetingBeingProcessedAndDeletesEveryOtherStatus) {
  LibraryHarness h;
  h.link_account();
  auto busy = h.meeting("Busy");
  auto files = recording_files(h, busy, "busy");
  h.exec(fmt::format("UPDATE meetings SET status = 'processing' WHERE id = {}", busy));
  EXPECT_EQ(h.err("delete_meeting", {{"id", busy}}),
            "Cannot delete a meeting while it is being processed. Wait for processing to finish or restart the app.");
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM meetings WHERE id = " + std::to_string(busy)), 1);
  EXPECT_TRUE(std::filesystem::exists(files.main));
  EXPECT_TRUE(std::filesystem::exists(files.mic));
  EXPECT_TRUE(h.queue().empty());

  for (const char* status : {"captured", "transcribed", "transcription-failed", "completed", "failed", "Processing"}) {
    auto id = h.meeting(status);
    h.exec(fmt::format("UPDATE meetings SET status = '{}' WHERE id = {}", status, id));
    EXPECT_EQ(*h.call("delete_meeting", {{"id", id}}), "null") << status;
  }
  EXPECT_EQ(h.queue().size(), 6u);
}

TEST(LibraryDelete, WorksWithoutAudioOrAccountAndQueuesNothingWhenTheLocalDeleteFails) {
  LibraryHarness h;
  auto no_audio = h.meeting("Retention removed it");
  EXPECT_EQ(*h.call("delete_meeting", {{"id", no_audio}}), "null");
  auto missing = h.meeting("Audio already gone");
  ASSERT_TRUE(storage::finish_meeting(h.db(), missing, "e", 1.0, (h.data_dir() / "audio" / "gone.wav").string()));
  EXPECT_EQ(*h.call("delete_meeting", {{"id", missing}}), "null");
  EXPECT_EQ(h.err("delete_meeting", {{"id", 31337}}), "Meeting not found: 31337");

  h.link_account();
  auto stuck = h.meeting("Stuck");
  h.exec("CREATE TRIGGER keep_meetings BEFORE DELETE ON meetings BEGIN SELECT RAISE(ABORT, 'rows are kept'); END");
  EXPECT_EQ(h.err("delete_meeting", {{"id", stuck}}), "Database error: rows are kept");
  EXPECT_TRUE(h.queue().empty());  // the cloud copy is never told about a delete that did not happen

  h.exec("DROP TRIGGER keep_meetings; DROP TABLE sync_queue");
  test::LogCapture cap;
  auto uuid = h.uuid_of(stuck);
  EXPECT_EQ(*h.call("delete_meeting", {{"id", stuck}}), "null");
  auto warn = cap.find(log::Level::Warn, "Failed to enqueue meeting deletion sync");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("uuid"), uuid);
  EXPECT_EQ(warn[0].field("e"), "Sync storage error: Database error: no such table: sync_queue");
  ASSERT_EQ(warn[0].spans.size(), 1u);
  EXPECT_EQ(warn[0].spans[0].name, "delete_meeting");
}

// ---- The day view -----------------------------------------------------------------------

TEST(LibraryDay, DashboardGroupsTheDaysMeetingsItemsAndFigures) {
  LibraryHarness h;
  EXPECT_EQ(*h.call("get_daily_dashboard", {{"date", "2024-03-05"}}),
            R"({"date":"2024-03-05","meetings":[],"actionItems":[],"stats":{"meetingCount":0,)"
            R"("totalDurationSecs":0.0,"actionItemCount":0,"pendingActionItems":0},"dailyNote":""})");

  test::ScopedTimeZone tz("UTC");
  auto early = h.meeting("early", "2024-03-05T08:00:00Z");
  auto late = h.meeting("late", "2024-03-05T15:00:00Z");
  h.meeting("other day", "2024-03-06T08:00:00Z");
  ASSERT_TRUE(storage::finish_meeting(h.db(), early, "e", 600.5, "/a.wav"));
  ASSERT_TRUE(storage::finish_meeting(h.db(), late, "e", 1200.0, "/b.wav"));
  auto a1 = storage::insert_action_item(h.db(), late, {.text = "late first"}).value();
  auto a2 = storage::insert_action_item(h.db(), early, {.text = "early second"}).value();
  auto a3 = storage::insert_action_item(h.db(), late, {.text = "late third"}).value();
  h.exec(fmt::format("UPDATE action_items SET created_at = '2024-03-05 09:00:00' WHERE id = {};"
                     "UPDATE action_items SET created_at = '2024-03-05 10:00:00' WHERE id = {};"
                     "UPDATE action_items SET created_at = '2024-03-05 11:00:00', status = 'done' WHERE id = {}",
                     a1.id, a2.id, a3.id));
  ASSERT_TRUE(h.call("update_daily_note", {{"date", "2024-03-05"}, {"content", "first"}}));
  ASSERT_TRUE(h.call("update_daily_note", {{"date", "2024-03-05"}, {"content", "second"}}));

  auto d = h.ok("get_daily_dashboard", {{"date", "2024-03-05"}});
  EXPECT_EQ(d["date"], "2024-03-05");
  ASSERT_EQ(d["meetings"].size(), 2u);
  EXPECT_EQ(d["meetings"][0]["title"], "late");
  EXPECT_EQ(d["meetings"][1]["title"], "early");
  std::vector<std::string> items;
  for (const auto& a : d["actionItems"]) {
    items.push_back(a["text"]);
    EXPECT_FALSE(a.contains("meetingTitle"));
  }
  EXPECT_EQ(items, (std::vector<std::string>{"late first", "early second", "late third"}));
  EXPECT_EQ(d["stats"].dump(),
            R"({"actionItemCount":3,"meetingCount":2,"pendingActionItems":2,"totalDurationSecs":1800.5})");
  EXPECT_EQ(d["dailyNote"], "second");
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM daily_notes"), 1);

  EXPECT_EQ(*h.call("update_daily_note", {{"date", "2024-03-05"}, {"content", ""}}), "null");
  EXPECT_EQ(h.ok("get_daily_dashboard", {{"date", "2024-03-05"}})["dailyNote"], "");
  EXPECT_TRUE(h.queue().empty());  // no account linked
}

// Only a calendar date written YYYY-MM-DD is a day key: anything else (a word, a time, a
// huge text, an impossible day) is refused by both commands and stores nothing.
TEST(LibraryDay, OnlyACalendarDateIsADayKey) {
  LibraryHarness h;
  const std::string refusal = "Invalid date: expected a calendar date as YYYY-MM-DD";
  const std::string refused[] = {
      "",           "not a day",  "2024-3-05",   "2024-03-5",   "24-03-05",    "2024/03/05", "2024-03-05 ",
      " 2024-03-05", "2024-03-05T10:00:00Z", "2024-00-10", "2024-13-01", "2024-01-00", "2024-01-32",
      "2023-02-29", "1900-02-29", "2024-04-31", "２０２４-03-05", "2024-03-0a", std::string(1 << 20, '7'),
      std::string("2024-03-05\0", 11),
  };
  for (const auto& date : refused) {
    SCOPED_TRACE(date.substr(0, 40));
    EXPECT_EQ(h.err("update_daily_note", {{"date", date}, {"content", "x"}}), refusal);
    EXPECT_EQ(h.err("get_daily_dashboard", {{"date", date}}), refusal);
  }
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM daily_notes"), 0);

  for (const char* date : {"2024-02-29", "2000-02-29", "2023-12-31", "0001-01-01", "9999-12-31"}) {
    SCOPED_TRACE(date);
    EXPECT_EQ(*h.call("update_daily_note", {{"date", date}, {"content", date}}), "null");
    EXPECT_EQ(h.ok("get_daily_dashboard", {{"date", date}})["dailyNote"], date);
  }
}

TEST(LibraryDay, NotesAreQueuedWhileAnAccountIsLinkedAndAQueueFailureIsOnlyLogged) {
  LibraryHarness h;
  h.link_account();
  test::LogCapture cap;
  ASSERT_TRUE(h.call("update_daily_note", {{"date", "2024-03-05"}, {"content", "one"}}));
  ASSERT_TRUE(h.call("update_daily_note", {{"date", "2024-03-05"}, {"content", "two"}}));
  EXPECT_EQ(h.queue(), (std::vector<std::tuple<std::string, std::string, std::string>>{
                           {"daily_note", "2024-03-05", "upsert"}, {"daily_note", "2024-03-05", "upsert"}}));
  auto spans = test::spans_of(cap, "Daily note enqueued for sync");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "update_daily_note");
  EXPECT_EQ(spans[0].fields[0].key, "date");
  EXPECT_EQ(spans[0].fields[1].key, "content");
  EXPECT_EQ(spans[0].fields[1].value, "one");

  h.exec("DROP TABLE sync_queue");
  EXPECT_EQ(*h.call("update_daily_note", {{"date", "2024-03-06"}, {"content", "kept"}}), "null");
  auto warn = cap.find(log::Level::Warn, "Failed to enqueue daily note sync");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("date"), "2024-03-06");
  EXPECT_EQ(warn[0].field("e"), "Sync storage error: Database error: no such table: sync_queue");
  EXPECT_EQ(h.ok("get_daily_dashboard", {{"date", "2024-03-06"}})["dailyNote"], "kept");
}

}  // namespace
