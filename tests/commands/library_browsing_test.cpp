// The meeting browsing commands through the harness: list paging and answers, the detail,
// the LIKE search and the calendar's dates.
#include "library_fixture.hpp"

#include <fstream>
#include <future>

using namespace tw;

namespace {

using test::LibraryHarness;

std::vector<std::string> titles(const nlohmann::json& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m["title"]);
  return out;
}

TEST(LibraryBrowsing, ListMeetingsPagesNewestFirstWithTheSummaryKeysInOrder) {
  LibraryHarness h;
  auto a = h.meeting("Oldest", "2024-03-01T09:00:00Z");
  auto b = h.meeting("Middle", "2024-03-02T09:00:00Z");
  h.meeting("Newest", "2024-03-03T09:00:00Z");
  h.exec(fmt::format("UPDATE meetings SET uuid = 'uuid-b', duration_sec = 90.5, status = 'completed', "
                     "is_favorite = 1, quality_tier = 'good' WHERE id = {}",
                     b));
  h.transcript(b, "hello");
  h.recap(b, "A short summary");
  ASSERT_TRUE(storage::insert_action_item(h.db(), b, {.text = "Do it"}));

  EXPECT_EQ(titles(h.ok("list_meetings", {{"limit", 50}, {"offset", 0}})),
            (std::vector<std::string>{"Newest", "Middle", "Oldest"}));
  EXPECT_EQ(*h.call("list_meetings", {{"limit", 1}, {"offset", 1}}),
            fmt::format(R"([{{"id":{},"uuid":"uuid-b","title":"Middle","startedAt":"2024-03-02T09:00:00Z",)"
                        R"("durationSecs":90.5,"hasTranscript":true,"hasRecap":true,"status":"completed",)"
                        R"("errorMsg":null,"summaryPreview":"A short summary","actionItemCount":1,)"
                        R"("isFavorite":true,"qualityTier":"good"}}])",
                        b));
  auto oldest = h.ok("list_meetings", {{"limit", 1}, {"offset", 2}});
  ASSERT_EQ(oldest.size(), 1u);
  EXPECT_EQ(oldest[0]["id"], a);
  EXPECT_EQ(oldest[0]["durationSecs"], 0.0);
  EXPECT_EQ(oldest[0]["status"], "captured");
  EXPECT_TRUE(oldest[0]["summaryPreview"].is_null());
  EXPECT_TRUE(oldest[0]["qualityTier"].is_null());

  EXPECT_EQ(*h.call("list_meetings", {{"limit", 10}, {"offset", 3}}), "[]");
  EXPECT_EQ(*h.call("list_meetings", {{"limit", 0}, {"offset", 0}}), "[]");
}

TEST(LibraryBrowsing, ArgumentsAreCheckedBeforeTheStore) {
  LibraryHarness h;
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* text;
  };
  const Case cases[] = {
      {"list_meetings", {{"limit", 5}},
       "invalid args `offset` for command `list_meetings`: command list_meetings missing required key offset"},
      {"list_meetings", {{"limit", -1}, {"offset", 0}},
       "invalid args `limit` for command `list_meetings`: invalid value: integer `-1`, expected u32"},
      {"list_meetings", {{"limit", 4294967296LL}, {"offset", 0}},
       "invalid args `limit` for command `list_meetings`: invalid value: integer `4294967296`, expected u32"},
      {"list_meetings", {{"limit", "5"}, {"offset", 0}},
       "invalid args `limit` for command `list_meetings`: invalid type: string \"5\", expected u32"},
      {"get_meeting", nlohmann::json::object(),
       "invalid args `id` for command `get_meeting`: command get_meeting missing required key id"},
      {"search_meetings", {{"query", 3}},
       "invalid args `query` for command `search_meetings`: invalid type: integer `3`, expected a string"},
      {"get_dates_with_meetings", {{"from", "2024-03-01"}},
       "invalid args `to` for command `get_dates_with_meetings`: command get_dates_with_meetings missing required key "
       "to"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.err(c.command, c.args), c.text) << c.command;
}

TEST(LibraryBrowsing, GetMeetingAnswersTheDetailWithNullsOrNotFound) {
  LibraryHarness h;
  auto id = h.meeting("Bare", "2024-03-02T10:00:00Z");
  h.exec(fmt::format("UPDATE meetings SET uuid = 'u-1', updated_at = '2024-03-02 10:00:00' WHERE id = {}", id));
  EXPECT_EQ(*h.call("get_meeting", {{"id", id}}),
            fmt::format(R"({{"id":{},"uuid":"u-1","title":"Bare","startedAt":"2024-03-02T10:00:00Z","endedAt":"",)"
                        R"("durationSecs":0.0,"audioPath":"","audioAvailable":false,"transcript":null,"translations":[],"recap":null,)"
                        R"("actionItems":[],"status":"captured","errorMsg":null,"isFavorite":false,)"
                        R"("processingTimeSecs":null,"notes":null,"description":null,)"
                        R"("updatedAt":"2024-03-02 10:00:00","qualityScore":null,"qualityTier":null,)"
                        R"("detectedLanguage":null}})",
                        id));

  h.transcript(id, "the words", false, {{0.0, 1.0, "the words", "You", std::nullopt}});
  h.transcript(id, "die Wörter", true);
  h.recap(id, std::nullopt);
  auto d = h.ok("get_meeting", {{"id", id}});
  EXPECT_EQ(d["transcript"]["content"], "the words");
  ASSERT_EQ(d["translations"].size(), 1u);
  EXPECT_EQ(d["translations"][0]["content"], "die Wörter");
  EXPECT_TRUE(d["recap"]["summary"].is_null());

  EXPECT_EQ(h.err("get_meeting", {{"id", 4242}}), "Meeting not found: 4242");
}

// The answer sends a segment list this store wrote as it is stored, and one an older
// version wrote as it reads: either way the bytes of the answer made from the read lists.
TEST(LibraryBrowsing, GetMeetingAnswersStoredSegmentsAsTheReadDetailWouldBe) {
  LibraryHarness h;
  auto id = h.meeting("Long", "2024-03-02T10:00:00Z");
  h.transcript(id, "words", false,
               {{0.0, 1.25, "say \"hi\"\n caf\xC3\xA9", "You", std::nullopt}, {1.25, 1e16, "", "Remote", 3}});
  h.transcript(id, "Wörter", true);
  h.exec(fmt::format("UPDATE transcripts SET segments_json = "
                     "'[ {{\"text\": \"a\\/b\", \"speakerLabel\": \"x\", \"startSecs\": 1, \"endSecs\": 2}} ]' "
                     "WHERE meeting_id = {} AND is_translation = 1",
                     id));
  auto read = storage::get_meeting_detail(h.db(), id);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->translations.at(0).segments.size(), 1u);
  EXPECT_EQ(*h.call("get_meeting", {{"id", id}}), records::meeting_detail_response(*read));
}

TEST(LibraryBrowsing, SearchMatchesTitlesAndEveryTranscriptWithLikeSemantics) {
  LibraryHarness h;
  auto weekly = h.meeting("Weekly SYNC", "2024-03-05T09:00:00Z");
  auto german = h.meeting("Besprechung", "2024-03-04T09:00:00Z");
  h.transcript(german, "nothing here");
  h.transcript(german, "we talked about the budget", true);  // only in a translation
  auto triple = h.meeting("budget review", "2024-03-03T09:00:00Z");
  h.transcript(triple, "budget one");
  h.transcript(triple, "budget two", true);
  auto other = h.meeting("Retro 50% done", "2024-03-02T09:00:00Z");
  h.transcript(other, "notes mention bat");
  (void)weekly;

  struct Case {
    std::string query;
    std::vector<std::string> titles;
  };
  const Case cases[] = {
      {"sync", {"Weekly SYNC"}},                         // ASCII letters regardless of case
      {"budget", {"Besprechung", "budget review"}},      // a translation counts; one row per meeting
      {" budget", {"Besprechung"}},                      // outer spaces are searched: not at a title's start
      {"b_t", {"Retro 50% done"}},                       // _ is any one character
      {"bu_get", {"Besprechung", "budget review"}},
      {"50%", {"Retro 50% done"}},                       // % is a wildcard, not escaped
      {"B%W", {"budget review"}},
      {"zzz", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(titles(h.ok("search_meetings", {{"query", c.query}})), c.titles) << "query '" << c.query << "'";
}

TEST(LibraryBrowsing, SearchLimitDefaultsToTwentyAndABlankQueryNeverReachesTheStore) {
  LibraryHarness h;
  for (int i = 0; i < 25; ++i) h.meeting(fmt::format("Standup {}", i), fmt::format("2024-03-{:02}T09:00:00Z", i + 1));
  EXPECT_EQ(h.ok("search_meetings", {{"query", "standup"}}).size(), 20u);
  EXPECT_EQ(h.ok("search_meetings", {{"query", "standup"}, {"limit", nullptr}}).size(), 20u);
  EXPECT_EQ(h.ok("search_meetings", {{"query", "standup"}, {"limit", 8}}).size(), 8u);
  EXPECT_EQ(h.ok("search_meetings", {{"query", "standup"}, {"limit", 100}}).size(), 25u);

  // While the test holds the connection, a blank query must still be answered at once.
  auto conn = storage::lock_connection(h.db());
  for (const char* blank : {"", "   ", " \t\n", "\u3000"}) {
    auto answer = std::async(std::launch::async, [&] { return h.call("search_meetings", {{"query", blank}}); });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "took the lock";
    EXPECT_EQ(answer.get(), "[]");
  }
}

TEST(LibraryBrowsing, DatesWithMeetingsAreTheDistinctLocalDaysInRange) {
  test::ScopedTimeZone tz("Asia/Tokyo");  // UTC+9: the page asks in local days
  LibraryHarness h;
  h.meeting("first", "2024-03-01T00:30:00Z");       // 1 March 09:30 local
  h.meeting("twice a", "2024-03-10T01:00:00Z");
  h.meeting("twice b", "2024-03-10T02:00:00Z");
  h.meeting("last", "2024-03-31T14:00:00Z");        // 31 March 23:00 local
  h.meeting("next month", "2024-03-31T15:30:00Z");  // 1 April 00:30 local
  h.meeting("unreadable", "not a time");
  EXPECT_EQ(h.ok("get_dates_with_meetings", {{"from", "2024-03-01"}, {"to", "2024-03-31"}}),
            nlohmann::json({"2024-03-01", "2024-03-10", "2024-03-31"}));
  EXPECT_EQ(*h.call("get_dates_with_meetings", {{"from", "2024-03-31"}, {"to", "2024-03-01"}}), "[]");
}

}  // namespace

TEST(LibraryBrowsing, FavoritesArePagedNewestFirstAndFollowTheToggle) {
  LibraryHarness h;
  auto old_fav = h.meeting("Old favourite", "2024-03-01T09:00:00Z");
  h.meeting("Plain", "2024-03-02T09:00:00Z");
  auto new_fav = h.meeting("New favourite", "2024-03-03T09:00:00Z");
  EXPECT_EQ(*h.call("list_favorite_meetings", {{"limit", 500}, {"offset", 0}}), "[]");
  for (auto id : {old_fav, new_fav}) EXPECT_EQ(*h.call("toggle_favorite", {{"meetingId", id}}), "true");

  EXPECT_EQ(titles(h.ok("list_favorite_meetings", {{"limit", 200}, {"offset", 0}})),
            (std::vector<std::string>{"New favourite", "Old favourite"}));
  EXPECT_EQ(titles(h.ok("list_favorite_meetings", {{"limit", 1}, {"offset", 1}})),
            (std::vector<std::string>{"Old favourite"}));
  // The rows are the list's own rows.
  EXPECT_EQ(h.ok("list_favorite_meetings", {{"limit", 1}, {"offset", 0}})[0],
            h.ok("list_meetings", {{"limit", 1}, {"offset", 0}})[0]);
  EXPECT_EQ(*h.call("toggle_favorite", {{"meetingId", new_fav}}), "false");
  EXPECT_EQ(titles(h.ok("list_favorite_meetings", {{"limit", 200}, {"offset", 0}})),
            (std::vector<std::string>{"Old favourite"}));
  EXPECT_EQ(h.err("list_favorite_meetings", {{"limit", 5}}),
            "invalid args `offset` for command `list_favorite_meetings`: command list_favorite_meetings missing "
            "required key offset");
}

TEST(LibraryBrowsing, ResumableMeetingsAreTheRecordingsThatWaitForATranscriptAndCanGetOne) {
  LibraryHarness h;
  const auto audio = h.data_dir() / "audio";
  std::filesystem::create_directories(audio);
  int minute = 0;
  // A meeting with its audio on disk, in `status` with `error`.
  auto recorded = [&](const std::string& title, const std::string& status,
                      std::optional<std::string> error = std::nullopt) {
    auto id = h.meeting(title, fmt::format("2024-03-02T10:{:02}:00Z", minute++));
    const auto file = audio / fmt::format("meeting_{}.wav", id);
    std::ofstream(file) << "RIFF";
    h.exec(fmt::format("UPDATE meetings SET audio_path = '{}', status = '{}', error_msg = {} WHERE id = {}",
                       file.string(), status, error ? fmt::format("'{}'", *error) : "NULL", id));
    return id;
  };
  const auto captured = recorded("Captured", "captured");
  const auto interrupted = recorded("Interrupted", "failed", std::string(storage::kInterruptedMessage));
  const auto no_model =
      recorded("No model", "failed", "No Whisper model found. Download a model in Settings, or use AI Summary.");
  const auto placeholder = recorded("Recogniser missing", "failed", "Transcription unavailable: whisper-cli not found.");
  {
    storage::NewTranscript t;
    t.language = "en";
    t.content = "Transcription unavailable: whisper-cli not found.";
    t.source = "none";
    ASSERT_TRUE(storage::insert_transcript(h.db(), placeholder, t));
  }
  // Not waiting: transcribed already, failed for good, running, audio gone, no audio.
  h.transcript(recorded("Done", "completed"), "hello");
  h.transcript(recorded("Captured but transcribed", "captured"), "hello");
  recorded("Unreadable", "failed", "Audio file is not a WAV file");
  recorded("Rejected", "transcription-failed", "Transcription quality check failed (score 0.10): nothing heard");
  recorded("Running", "processing");
  const auto gone = recorded("Audio gone", "captured");
  std::filesystem::remove(audio / fmt::format("meeting_{}.wav", gone));
  h.meeting("Never recorded", "2024-03-02T11:30:00Z");
  const auto claimed = recorded("Claimed", "captured");
  h.state->meetings_in_processing.lock()->insert(claimed);

  auto ids = [&] {
    std::vector<int64_t> out;
    for (const auto& m : h.ok("list_resumable_meetings", nlohmann::json::object())) out.push_back(m["id"]);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<int64_t>{placeholder, no_model, interrupted, captured}));
  h.state->meetings_in_processing.lock()->erase(claimed);
  EXPECT_EQ(ids(), (std::vector<int64_t>{claimed, placeholder, no_model, interrupted, captured}));
  // The rows are the list's own ("Never recorded", newer, is first there).
  EXPECT_EQ(h.ok("list_resumable_meetings", nlohmann::json::object())[0],
            h.ok("list_meetings", {{"limit", 50}, {"offset", 0}})[1]);
}

// The detail says whether its recording is on disk, as a run would find it (the main file,
// or else a per-source file): after an auto-delete or a removal the page must not offer a
// run on audio that is gone.
TEST(LibraryBrowsing, GetMeetingSaysWhetherItsRecordingIsOnDisk) {
  LibraryHarness h;
  const auto audio = h.data_dir() / "audio";
  std::filesystem::create_directories(audio);
  const auto id = h.meeting("Recorded", "2024-03-02T10:00:00Z");
  const auto main = audio / "meeting_1.wav";
  const auto mic = audio / "meeting_1_mic.wav";
  h.exec(fmt::format("UPDATE meetings SET audio_path = '{}', status = 'completed' WHERE id = {}", main.string(), id));
  auto available = [&] { return h.ok("get_meeting", {{"id", id}})["audioAvailable"]; };
  EXPECT_EQ(available(), false) << "nothing at the path yet";
  std::ofstream(main) << "RIFF";
  std::ofstream(mic) << "RIFF";
  EXPECT_EQ(available(), true);
  std::filesystem::remove(main);
  EXPECT_EQ(available(), true) << "the microphone's file is what a run falls back to";
  std::filesystem::remove(mic);
  EXPECT_EQ(available(), false);
  std::filesystem::create_directories(main);
  EXPECT_EQ(available(), false) << "a folder at the path is no recording";
}
