// Meetings repository: one-line updates, favourite toggle, delete with cascade, import and
// the cloud merge.
#include "storage/action_items.hpp"
#include "storage/detail/import_copy.hpp"
#include "storage/meetings.hpp"
#include "storage/speakers.hpp"
#include "storage/transcripts.hpp"
#include "support/storage_fixture.hpp"
#include "support/wav_bytes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <regex>

namespace tw::test {
namespace {

using storage::Database;

// The import's copy takes the length the source had when it was opened: a file that got
// shorter since (rewritten in place) is an error, never a copy that passes for whole.
TEST(ImportCopy, CopiesTheOpenedLengthAndFailsOnAFileThatShrank) {
  char from_name[] = "/tmp/tw-import-copy-from-XXXXXX";
  char to_name[] = "/tmp/tw-import-copy-to-XXXXXX";
  const int from = ::mkstemp(from_name);
  const int to = ::mkstemp(to_name);
  ASSERT_GE(from, 0);
  ASSERT_GE(to, 0);
  ASSERT_EQ(::write(from, "0123456789", 10), 10);
  struct Case {
    off_t size;
    bool whole;
  };
  for (auto [size, whole] : {Case{10, true}, Case{4, true}, Case{20, false}}) {
    ASSERT_EQ(::ftruncate(to, 0), 0);
    ASSERT_EQ(::lseek(to, 0, SEEK_SET), 0);
    auto failure = storage::detail::copy_descriptor(from, to, size);
    EXPECT_EQ(!failure, whole) << size;
    if (failure) {
      EXPECT_EQ(failure->kind, records::IoError::Kind::UnexpectedEof) << size;
    } else {
      EXPECT_EQ(::lseek(to, 0, SEEK_END), size);
    }
  }
  ::close(from);
  ::close(to);
  ::unlink(from_name);
  ::unlink(to_name);
}

class MeetingsTest : public StorageTest {
 protected:
  int64_t make(std::string_view title = "Weekly") {
    return storage::create_meeting(db(), title, "2024-03-02T10:00:00+00:00").value();
  }
  std::optional<std::string> column(int64_t id, std::string_view col) {
    return scalar_text(fmt::format("SELECT {} FROM meetings WHERE id = {}", col, id));
  }
};

// The detail read for the answer keeps a stored segment list as its text only when it is in
// the writer's own form, and the answer is then byte for byte the one of the read lists:
// rows this store wrote, rows older versions and sync wrote, rows that do not read at all.
TEST_F(MeetingsTest, DetailAnswerIsTheSameWhetherTheStoredSegmentsAreKeptOrRead) {
  const int64_t id = make();
  storage::NewTranscript t{.language = "en", .content = "words", .source = "whisper-local"};
  t.segments = {{0.0, 1.5, "say \"hi\" \\ back\n\ttab \x01 caf\xC3\xA9 \xF0\x9F\x8E\x89 /", "You", std::nullopt},
                {1.5, 1e16, "", "", 42},
                {-0.0, 1.5e-7, "\xFF broken", "Remote", -7},
                {0.30000000000000004, 123.456, "plain", "You", std::numeric_limits<int64_t>::min()}};
  ASSERT_TRUE(storage::insert_transcript(db(), id, t));
  struct Case {
    const char* what;
    const char* stored;  // nullptr: SQL NULL
    bool kept;
  };
  const Case cases[] = {
      {"an empty list", "[]", true},
      {"no list", nullptr, false},
      {"with white space", R"([ {"startSecs": 0.5, "endSecs": 1.0, "text": "a", "speakerLabel": "b", "speakerId": null} ])",
       false},
      {"keys sorted, as sync sends them",
       R"([{"endSecs":1.0,"speakerId":3,"speakerLabel":"b","startSecs":0.5,"text":"a\/b \u00e9"}])", false},
      {"without the speaker id", R"([{"startSecs":0,"endSecs":2,"text":"a","speakerLabel":"b"}])", false},
      {"in array form", R"([[0.5,1.0,"a","b",null]])", false},
      {"an exponent in upper case", R"([{"startSecs":1E2,"endSecs":1.0,"text":"a","speakerLabel":"b","speakerId":null}])",
       false},
      {"a number that was not finite",
       R"([{"startSecs":null,"endSecs":1.0,"text":"a","speakerLabel":"b","speakerId":null}])", false},
      {"not JSON", "[{", false},
  };
  for (const auto& c : cases) {
    const int64_t m = make(c.what);
    exec(fmt::format("INSERT INTO transcripts (uuid, meeting_id, language, content, segments_json) "
                     "VALUES ('{}', {}, 'de', 'x', {})",
                     storage::new_uuid_string(), m, c.stored ? fmt::format("'{}'", c.stored) : "NULL"));
    exec(fmt::format("INSERT INTO transcripts (uuid, meeting_id, language, is_translation, content, segments_json) "
                     "SELECT '{}', {}, 'fr', 1, 'y', segments_json FROM transcripts WHERE meeting_id = {}",
                     storage::new_uuid_string(), m, id));
  }
  auto check = [&](int64_t m, bool kept, const std::string& what) {
    auto read = storage::get_meeting_detail(db(), m);
    auto as_stored = storage::get_meeting_detail_as_stored(db(), m);
    ASSERT_TRUE(read && as_stored) << what;
    EXPECT_EQ(records::meeting_detail_response(*as_stored), records::meeting_detail_response(*read)) << what;
    EXPECT_EQ(records::serialize_meeting_detail_pretty(*as_stored), records::serialize_meeting_detail_pretty(*read))
        << what;
    const auto& first = as_stored->transcript ? *as_stored->transcript : as_stored->translations.at(0);
    EXPECT_EQ(!first.segments_json.empty(), kept) << what;
    if (kept) EXPECT_TRUE(first.segments.empty()) << what;
  };
  check(id, true, "written by this store");
  auto meetings = storage::list_meeting_summaries(db(), 100, 0);
  ASSERT_TRUE(meetings);
  for (const auto& c : cases) {
    auto it = std::find_if(meetings->begin(), meetings->end(), [&](const auto& s) { return s.title == c.what; });
    ASSERT_NE(it, meetings->end()) << c.what;
    check(it->id, c.kept, c.what);
    // The translation beside it holds the list this store wrote, kept whatever its neighbour.
    auto as_stored = storage::get_meeting_detail_as_stored(db(), it->id);
    ASSERT_EQ(as_stored->translations.size(), 1u) << c.what;
    EXPECT_FALSE(as_stored->translations[0].segments_json.empty()) << c.what;
  }
}

TEST_F(MeetingsTest, UuidsAreRandomVersion4Texts) {
  std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  auto a = storage::new_uuid_string();
  EXPECT_TRUE(std::regex_match(a, v4)) << a;
  EXPECT_NE(a, storage::new_uuid_string());
}

TEST_F(MeetingsTest, CreateAndFinishFillTheRow) {
  auto id = make();
  EXPECT_EQ(column(id, "status"), "captured");
  EXPECT_EQ(column(id, "ended_at"), std::nullopt);
  ASSERT_TRUE(storage::finish_meeting(db(), id, "2024-03-02T10:30:00+00:00", 12.5, "/a/b.wav"));
  EXPECT_EQ(column(id, "CAST(duration_sec AS TEXT)"), "12.5");
  EXPECT_EQ(column(id, "audio_path"), "/a/b.wav");
}

// A finished capture is stored from its time points: the row holds the times as the store
// writes them (UTC, "+00:00", the fraction only when there is one), its length and path.
TEST_F(MeetingsTest, AFinishedCaptureIsStoredFromItsTimePoints) {
  using namespace std::chrono;
  struct Case {
    records::UtcTime at;
    const char* text;
  } cases[] = {
      {records::UtcTime{seconds{1700000000}}, "2023-11-14T22:13:20+00:00"},
      {records::UtcTime{milliseconds{1700000000123}}, "2023-11-14T22:13:20.123+00:00"},
      {records::UtcTime{microseconds{1700000000123456}}, "2023-11-14T22:13:20.123456+00:00"},
      {records::UtcTime{nanoseconds{1700000000123456789}}, "2023-11-14T22:13:20.123456789+00:00"},
  };
  for (const auto& c : cases) {
    records::CaptureResult capture;
    capture.audio_path = "/rec/meeting_1.wav";
    capture.duration_secs = 61.5;
    capture.started_at = c.at;
    capture.ended_at = c.at + seconds{61};
    auto id = storage::store_finished_capture(db(), "Zoom Meeting", capture);
    ASSERT_TRUE(id) << c.text;
    EXPECT_EQ(column(*id, "title"), "Zoom Meeting");
    EXPECT_EQ(column(*id, "started_at"), c.text);
    EXPECT_EQ(column(*id, "ended_at"), records::format_rfc3339_offset(c.at + seconds{61}));
    EXPECT_EQ(column(*id, "status"), "captured");
    EXPECT_EQ(column(*id, "CAST(duration_sec AS TEXT)"), "61.5");
    EXPECT_EQ(column(*id, "audio_path"), "/rec/meeting_1.wav");
  }
}

// Either write failing leaves no row, and says which one it was.
TEST_F(MeetingsTest, AFinishedCaptureThatCannotBeStoredLeavesNoRow) {
  records::CaptureResult capture;
  capture.audio_path = "/rec/meeting_2.wav";
  for (auto [step, when] : {std::pair{storage::CaptureRowError::Step::Create, "INSERT"},
                            std::pair{storage::CaptureRowError::Step::Finish, "UPDATE"}}) {
    exec(fmt::format("CREATE TRIGGER refuse BEFORE {} ON meetings BEGIN SELECT RAISE(ABORT, 'disk full'); END;", when));
    auto id = storage::store_finished_capture(db(), "Meeting", capture);
    ASSERT_FALSE(id) << when;
    EXPECT_EQ(id.error().step, step) << when;
    EXPECT_EQ(id.error().error.message(), "Database error: disk full") << when;
    EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM meetings"), 0) << when;
    exec("DROP TRIGGER refuse;");
  }
}

TEST_F(MeetingsTest, UpdatesOfAMissingMeetingFailWithItsId) {
  const int64_t missing = 4242;
  std::vector<std::pair<std::string, std::function<storage::StorageResult<void>(Database&)>>> ops = {
      {"finish", [&](Database& d) { return storage::finish_meeting(d, missing, "e", 1.0, "p"); }},
      {"status", [&](Database& d) { return storage::update_meeting_status(d, missing, "failed", std::nullopt); }},
      {"title", [&](Database& d) { return storage::set_meeting_title(d, missing, "t"); }},
      {"notes", [&](Database& d) { return storage::set_meeting_notes(d, missing, "n"); }},
      {"description", [&](Database& d) { return storage::set_meeting_description(d, missing, "d"); }},
      {"quality", [&](Database& d) { return storage::set_meeting_quality(d, missing, 0.5, "high", "en"); }},
      {"time", [&](Database& d) { return storage::set_processing_time(d, missing, 3.0); }},
      {"favourite",
       [&](Database& d) -> storage::StorageResult<void> {
         auto r = storage::toggle_meeting_favorite(d, missing);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"delete", [&](Database& d) -> storage::StorageResult<void> {
         auto r = storage::delete_meeting_row(d, missing);
         if (!r) return std::unexpected(r.error());
         return {};
       }}};
  for (auto& [name, op] : ops) {
    auto r = op(db());
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message(), "Meeting not found: 4242") << name;
  }
  // The same writes of values already there succeed.
  auto id = make();
  ASSERT_TRUE(storage::set_meeting_title(db(), id, "Weekly"));
  ASSERT_TRUE(storage::update_meeting_status(db(), id, "captured", std::nullopt));
}

TEST_F(MeetingsTest, UserEditsStampUpdatedAtOtherWritesDoNot) {
  auto id = make();
  exec(fmt::format("UPDATE meetings SET updated_at = 'old' WHERE id = {}", id));
  ASSERT_TRUE(storage::update_meeting_status(db(), id, "failed", "boom"));
  ASSERT_TRUE(storage::set_meeting_quality(db(), id, 0.42, std::nullopt, "de"));
  ASSERT_TRUE(storage::set_processing_time(db(), id, 9.5));
  EXPECT_EQ(column(id, "updated_at"), "old");
  EXPECT_EQ(column(id, "error_msg"), "boom");
  ASSERT_TRUE(storage::update_meeting_status(db(), id, "completed", std::nullopt));
  EXPECT_EQ(column(id, "error_msg"), std::nullopt);
  ASSERT_TRUE(storage::set_meeting_notes(db(), id, "notes"));
  EXPECT_NE(column(id, "updated_at"), "old");
}

TEST_F(MeetingsTest, ToggleFavoriteFlipsAnyStoredValue) {
  auto id = make();
  for (auto [stored, expected] : std::vector<std::pair<int, bool>>{{0, true}, {1, false}, {5, false}}) {
    exec(fmt::format("UPDATE meetings SET is_favorite = {}, updated_at = 'old' WHERE id = {}", stored, id));
    EXPECT_EQ(storage::toggle_meeting_favorite(db(), id).value(), expected) << stored;
    EXPECT_NE(column(id, "updated_at"), "old");
  }
}

TEST_F(MeetingsTest, DeleteTakesEverythingThatHangsOnTheMeeting) {
  auto id = make();
  ASSERT_TRUE(storage::finish_meeting(db(), id, "e", 1.0, "/rec/m.wav"));
  ASSERT_TRUE(storage::insert_transcript(db(), id, {.language = "en", .content = "x", .source = "s"}));
  ASSERT_TRUE(storage::insert_recap(db(), id, records::GeneratedRecap{}, "en"));
  ASSERT_TRUE(storage::insert_action_item(db(), id, {.text = "do"}));
  auto speaker = storage::insert_speaker(db(), "Ana").value();
  ASSERT_TRUE(storage::upsert_speaker_tag(db(), id, "speaker_0", speaker.id));
  EXPECT_EQ(storage::delete_meeting_row(db(), id).value(), "/rec/m.wav");
  for (auto table : {"meetings", "transcripts", "recaps", "action_items", "meeting_speaker_tags"})
    EXPECT_EQ(scalar_int(fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
  auto bare = make();
  EXPECT_EQ(storage::delete_meeting_row(db(), bare).value(), std::nullopt);
}

TEST_F(MeetingsTest, ImportCopiesTheFileAndRegistersIt) {
  // An ID3 tag opens the file: the container signature the import asks for.
  const std::string bytes = std::string("ID3\x04\0\0\0\0\0\0", 10) + "audio-bytes";
  auto source = write_file(dir_ / "in" / "call.final.mp3", bytes);
  auto first = storage::insert_imported_meeting(db(), source.string());
  auto second = storage::insert_imported_meeting(db(), source.string());
  ASSERT_TRUE(first && second) << (first ? "" : first.error().message());
  EXPECT_TRUE(std::filesystem::exists(source));
  auto detail = storage::get_meeting_detail(db(), *first).value();
  EXPECT_EQ(detail.title, "Imported: call.final");
  EXPECT_EQ(detail.status, "captured");
  EXPECT_EQ(detail.ended_at, "");
  EXPECT_EQ(detail.duration_secs, 0.0);
  std::regex name("^import_[0-9a-f-]{36}_call\\.final\\.mp3$");
  EXPECT_TRUE(std::regex_match(std::filesystem::path(detail.audio_path).filename().string(), name))
      << detail.audio_path;
  EXPECT_EQ(read_file(detail.audio_path), bytes);
  std::regex rfc3339("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?\\+00:00$");
  EXPECT_TRUE(std::regex_match(detail.started_at, rfc3339)) << detail.started_at;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(db().audio_dir()), {}), 2);
}

TEST_F(MeetingsTest, ImportOfAMissingFileCreatesNothing) {
  auto r = storage::insert_imported_meeting(db(), "/no/such/file.wav");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Storage I/O error: Source file not found: /no/such/file.wav");
  EXPECT_EQ(r.error().io.kind, records::IoError::Kind::NotFound);
  EXPECT_TRUE(std::filesystem::is_empty(db().audio_dir()));
}

TEST_F(MeetingsTest, FailedImportInsertRemovesTheCopy) {
  auto source = write_file(dir_ / "in" / "talk.wav", test::wav_header({}, 0, test::kUnfinishedSizes));
  exec("CREATE TRIGGER refuse BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'no room'); END;");
  auto r = storage::insert_imported_meeting(db(), source.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Database error: no room");
  EXPECT_TRUE(std::filesystem::is_empty(db().audio_dir()));
  EXPECT_TRUE(std::filesystem::exists(source));
}

class MergeTest : public MeetingsTest {
 protected:
  void SetUp() override {
    id_ = make("Local title");
    uuid_ = *column(id_, "uuid");
  }
  void set_local(std::optional<std::string> ts) {
    exec(fmt::format("UPDATE meetings SET updated_at = {} WHERE id = {}", ts ? "'" + *ts + "'" : "NULL", id_));
  }
  storage::StorageResult<bool> merge(std::optional<std::string> remote, std::optional<std::string> title = "Remote") {
    return storage::merge_cloud_meeting_update(db(), uuid_, title, std::nullopt, std::nullopt, true, remote);
  }
  int64_t id_ = 0;
  std::string uuid_;
};

TEST_F(MergeTest, NoRemoteTimeOrUnknownUuidIsFalse) {
  EXPECT_FALSE(merge(std::nullopt).value());
  EXPECT_FALSE(storage::merge_cloud_meeting_update(db(), "nope", "t", {}, {}, {}, "2030-01-01T00:00:00Z").value());
  EXPECT_EQ(column(id_, "title"), "Local title");
}

TEST_F(MergeTest, TimesCompareAsInstants) {
  struct Case {
    std::optional<std::string> local;
    std::string remote;
    bool applies;
  };
  std::vector<Case> cases = {
      {"2024-03-02 10:00:00", "2024-03-02T09:00:00Z", false},           // an hour older, though "T" > " "
      {"2024-03-02 10:00:00", "2024-03-02T10:00:01+00:00", true},       // a second newer
      {"2024-03-02 10:00:00", "2024-03-02T12:30:00+02:00", true},       // 10:30 UTC
      {"2024-03-02 10:00:00", "2024-03-02T11:30:00+02:00", false},      // 09:30 UTC
      {"2024-03-02T10:00:00.500Z", "2024-03-02T10:00:00.250Z", false},  // fractions
      {"2024-03-02 10:00:00", "2024-03-02T10:00:00Z", false},           // equal: skipped
      {"", "2024-03-02T10:00:00Z", true},                               // empty local is older
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local.value_or("NULL") + " vs " + c.remote);
    set_local(c.local);
    exec(fmt::format("UPDATE meetings SET title = 'Local title' WHERE id = {}", id_));
    LogCapture logs;
    EXPECT_TRUE(merge(c.remote).value());
    EXPECT_EQ(column(id_, "title"), c.applies ? "Remote" : "Local title");
    EXPECT_EQ(column(id_, "updated_at"), c.applies ? std::optional(c.remote) : c.local);
    EXPECT_EQ(logs.contains(log::Level::Debug, "Skipping cloud update — local is newer"), !c.applies);
  }
}

TEST_F(MergeTest, AbsentValuesKeepTheirColumns) {
  set_local("2024-01-01 00:00:00");
  ASSERT_TRUE(storage::set_meeting_notes(db(), id_, "my notes"));
  set_local("2024-01-01 00:00:00");
  EXPECT_TRUE(storage::merge_cloud_meeting_update(db(), uuid_, {}, {}, {}, {}, "2025-01-01T00:00:00Z").value());
  EXPECT_EQ(column(id_, "title"), "Local title");
  EXPECT_EQ(column(id_, "notes"), "my notes");
  EXPECT_EQ(column(id_, "updated_at"), "2025-01-01T00:00:00Z");
}

}  // namespace
}  // namespace tw::test
