// The meeting exports through the harness: golden Markdown and JSON documents from small
// meetings (rounding, tagged names, optional blocks), the error texts, and the safe write
// (replace whole, no links followed, never into the application's own folders).
#include "library_fixture.hpp"

#include "common/unfinished.hpp"
#include "platform/secrets/secrets.hpp"
#include "records/library.hpp"
#include "support/small_disk.hpp"

#include <unistd.h>

#include <atomic>
#include <thread>

using namespace tw;

namespace {

namespace fs = std::filesystem;
using test::LibraryHarness;

class Exports : public ::testing::Test {
 protected:
  Exports() : out(tmp.path()) {}

  int64_t full_meeting() {
    auto id = h.meeting("Weekly sync", "2024-03-02T10:00:00Z");
    EXPECT_TRUE(storage::finish_meeting(h.db(), id, "2024-03-02T10:02:30Z", 150.0, "/rec/a.wav"));
    h.recap(id, "We agreed.\nLine two");
    auto done = storage::insert_action_item(h.db(), id, {.text = "Ship it", .owner = "Ana"}).value();
    storage::insert_action_item(h.db(), id, {.text = "Write *notes*"});
    h.exec(fmt::format("UPDATE action_items SET status = 'done' WHERE id = {}", done.id));
    h.transcript(id, "ignored when there are segments", false,
                 {{0.0, 1.0, "Hello", "speaker_0", std::nullopt},
                  {75.25, 80.0, "Hi there", "You", std::nullopt},
                  {3600.0, 3601.0, "Bye", "", std::nullopt}});
    auto ana = storage::insert_speaker(h.db(), "Ana").value().id;
    EXPECT_TRUE(storage::upsert_speaker_tag(h.db(), id, "speaker_0", ana));
    EXPECT_TRUE(storage::set_meeting_notes(h.db(), id, "Remember *this*"));
    return id;
  }
  core::CommandReply markdown(int64_t id, const fs::path& path) {
    return h.call("export_meeting_markdown", {{"meetingId", id}, {"filePath", path.string()}});
  }
  std::string markdown_text(int64_t id) {
    auto path = out / "m.md";
    auto r = markdown(id, path);
    EXPECT_TRUE(r) << r.error();
    return test::read_file(path);
  }

  test::TempDir tmp;
  LibraryHarness h;
  fs::path out;
};

TEST_F(Exports, MarkdownGoldenWithTaggedNamesAndRounding) {
  auto id = full_meeting();
  EXPECT_EQ(markdown_text(id),
            "# Weekly sync\n\n"
            "**Date:** 2024-03-02T10:00:00Z\n\n"
            "**Duration:** 2 minutes\n\n"
            "## Summary\n\nWe agreed.\nLine two\n\n"
            "## Action Items\n\n- [x] Ship it\n- [ ] Write *notes*\n\n"
            "## Transcript\n\n"
            "**Ana** [0.0s]: Hello\n\n"
            "**You** [75.2s]: Hi there\n\n"
            "**** [3600.0s]: Bye\n\n"
            "## Notes\n\nRemember *this*\n");

  // A renamed speaker shows in the next export.
  auto ana = storage::load_speakers(h.db()).value()[0].id;
  ASSERT_TRUE(h.call("update_speaker", {{"id", ana}, {"name", "Ana B"}}));
  EXPECT_NE(markdown_text(id).find("**Ana B** [0.0s]: Hello\n\n"), std::string::npos);
}

TEST_F(Exports, MarkdownRoundsHalvesToEven) {
  struct Case {
    double duration;
    const char* minutes;
  };
  for (const Case c : {Case{0.4, "0"}, {30, "0"}, {90, "2"}, {150, "2"}, {210, "4"}, {3599, "60"}}) {
    auto id = h.meeting("D");
    ASSERT_TRUE(storage::finish_meeting(h.db(), id, "e", c.duration, ""));
    EXPECT_NE(markdown_text(id).find(fmt::format("**Duration:** {} minutes\n\n", c.minutes)), std::string::npos)
        << c.duration;
  }
  struct Start {
    double secs;
    const char* text;
  };
  auto id = h.meeting("S");
  std::vector<records::TranscriptSegment> segs;
  const Start starts[] = {{0.0, "0.0"}, {75.25, "75.2"}, {0.35, "0.3"}, {2.25, "2.2"}, {0.05, "0.1"}, {3600, "3600.0"}};
  for (const auto& s : starts) segs.push_back({s.secs, s.secs, "t", "L", std::nullopt});
  h.transcript(id, "", false, segs);
  auto text = markdown_text(id);
  for (const auto& s : starts) EXPECT_NE(text.find(fmt::format("**L** [{}s]: t\n\n", s.text)), std::string::npos) << s.secs;

  // Texts and labels with every character the stored list escapes come out as they were
  // said, whether the list is in this store's own form or in an older one (keys sorted).
  const std::string said = "say \"hi\" \\ back\tslash\nline \x01\x1f\r\b\f caf\u00e9 \u20ac";
  const std::string label = "R\"\\m\u00e9";
  const std::string expected = "**" + label + "** [1.5s]: " + said + "\n\n";
  for (bool older_form : {false, true}) {
    SCOPED_TRACE(older_form);
    auto m = h.meeting("Escapes");
    h.transcript(m, "", false, {{1.5, 2.0, said, label, 7}});
    if (older_form)
      h.exec(fmt::format("UPDATE transcripts SET segments_json = '[{{\"endSecs\":2.0,\"speakerId\":7,"
                         "\"speakerLabel\":\"R\\\"\\\\m\u00e9\",\"startSecs\":1.5,\"text\":{}}}]' "
                         "WHERE meeting_id = {}",
                         nlohmann::json(said).dump(), m));
    EXPECT_NE(markdown_text(m).find(expected), std::string::npos) << markdown_text(m);
  }
}

// The date line reads as a date: a recording's start is stored with a fraction of a
// second, which the document leaves out; other texts stay as stored.
TEST_F(Exports, MarkdownDateLeavesOutTheFractionOfASecond) {
  const std::pair<const char*, const char*> cases[] = {
      {"2026-12-16T06:30:02.123456789Z", "2026-12-16T06:30:02Z"},
      {"2026-12-16T06:30:02.5+01:00", "2026-12-16T06:30:02+01:00"},
      {"2026-12-16T06:30:02Z", "2026-12-16T06:30:02Z"},
      {"2026-12-16T06:30:02.Z", "2026-12-16T06:30:02.Z"},
      {"yesterday.42", "yesterday.42"},
  };
  for (const auto& [stored, shown] : cases) {
    auto id = h.meeting("D", stored);
    EXPECT_EQ(markdown_text(id), fmt::format("# D\n\n**Date:** {}\n\n**Duration:** unknown\n\n", shown)) << stored;
  }
}

TEST_F(Exports, MarkdownWritesOnlyTheBlocksAMeetingHas) {
  // mend: a meeting with no stored length (an imported file that tells none) says so
  // rather than "0 minutes".
  auto bare = h.meeting("Bare", "2024-03-02T10:00:00Z");
  EXPECT_EQ(markdown_text(bare), "# Bare\n\n**Date:** 2024-03-02T10:00:00Z\n\n**Duration:** unknown\n\n");

  auto no_summary = h.meeting("No summary", "s");
  h.recap(no_summary, std::nullopt);
  ASSERT_TRUE(storage::set_meeting_notes(h.db(), no_summary, ""));
  EXPECT_EQ(markdown_text(no_summary), "# No summary\n\n**Date:** s\n\n**Duration:** unknown\n\n");

  auto empty_summary = h.meeting("E", "s");
  h.recap(empty_summary, "");
  h.transcript(empty_summary, "plain content");
  ASSERT_TRUE(storage::set_meeting_notes(h.db(), empty_summary, "  "));
  EXPECT_EQ(markdown_text(empty_summary),
            "# E\n\n**Date:** s\n\n**Duration:** unknown\n\n"
            "## Summary\n\n\n\n"
            "## Transcript\n\nplain content\n\n"
            "## Notes\n\n  \n");
}

TEST_F(Exports, JsonGoldenIsTheIndentedDetail) {
  auto id = h.meeting("Bare", "2024-03-02T10:00:00Z");
  h.exec(fmt::format("UPDATE meetings SET uuid = 'u-1', updated_at = '2024-03-02 10:00:00' WHERE id = {}", id));
  auto path = out / "m.json";
  ASSERT_EQ(*h.call("export_meeting_json", {{"meetingId", id}, {"filePath", path.string()}}), "null");
  EXPECT_EQ(test::read_file(path), fmt::format(R"({{
  "id": {},
  "uuid": "u-1",
  "title": "Bare",
  "startedAt": "2024-03-02T10:00:00Z",
  "endedAt": "",
  "durationSecs": 0.0,
  "audioPath": "",
  "audioAvailable": false,
  "transcript": null,
  "translations": [],
  "recap": null,
  "actionItems": [],
  "status": "captured",
  "errorMsg": null,
  "isFavorite": false,
  "processingTimeSecs": null,
  "notes": null,
  "description": null,
  "updatedAt": "2024-03-02 10:00:00",
  "qualityScore": null,
  "qualityTier": null,
  "detectedLanguage": null
}})",
                                               id));

  auto full = full_meeting();
  ASSERT_TRUE(h.call("export_meeting_json", {{"meetingId", full}, {"filePath", path.string()}}));
  auto text = test::read_file(path);
  EXPECT_EQ(text, records::serialize_meeting_detail_pretty(storage::get_meeting_detail(h.db(), full).value()));
  EXPECT_NE(text.find("\n  \"actionItems\": [\n    {\n      \"id\": "), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(text), h.ok("get_meeting", {{"id", full}}));
  EXPECT_EQ(text.find("\"tags\""), std::string::npos);  // the speaker tags are not part of it
}

TEST_F(Exports, FailuresNameTheMeetingOrThePath) {
  auto path = out / "never.md";
  EXPECT_EQ(markdown(99, path).error(), "Failed to load meeting 99: Meeting not found: 99");
  EXPECT_EQ(h.err("export_meeting_json", {{"meetingId", 99}, {"filePath", path.string()}}),
            "Failed to load meeting 99: Meeting not found: 99");
  EXPECT_FALSE(fs::exists(path));

  auto id = h.meeting("M");
  auto nowhere = out / "no-such-folder" / "m.md";
  EXPECT_EQ(markdown(id, nowhere).error(),
            fmt::format("Failed to write markdown to '{}': No such file or directory (os error 2)", nowhere.string()));
  EXPECT_EQ(h.err("export_meeting_json", {{"meetingId", id}, {"filePath", nowhere.string()}}),
            fmt::format("Failed to write JSON to '{}': No such file or directory (os error 2)", nowhere.string()));
  fs::create_directories(out / "a-folder");
  EXPECT_EQ(markdown(id, out / "a-folder").error(),
            fmt::format("Failed to write markdown to '{}': Is a directory (os error 21)", (out / "a-folder").string()));
}

TEST_F(Exports, ASecondExportReplacesTheFileWholeAndLeavesNothingBeside) {
  auto id = full_meeting();
  auto path = out / "m.md";
  test::write_file(path, std::string(100000, 'x'));
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(markdown(id, path));
  auto bare = h.meeting("Short");
  ASSERT_TRUE(markdown(bare, path));
  EXPECT_EQ(test::read_file(path), "# Short\n\n**Date:** 2024-03-02T10:00:00Z\n\n**Duration:** unknown\n\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"m.md"});
}

// A drop-box folder (write and search permission, no read): writing by name needs no more.
TEST_F(Exports, AFolderTheUserCanWriteToButNotListTakesTheExport) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  auto id = full_meeting();
  const fs::path drop = out / "drop";
  fs::create_directories(drop);
  fs::permissions(drop, fs::perms::owner_write | fs::perms::owner_exec);
  auto r = markdown(id, drop / "m.md");
  fs::permissions(drop, fs::perms::owner_all);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(test::read_file(drop / "m.md").starts_with("# Weekly sync"));
}

TEST_F(Exports, LinksAndTheApplicationsOwnFoldersAreRefused) {
  auto id = full_meeting();
  auto victim = test::write_file(out / "victim.txt", "keep me");
  fs::create_symlink(victim, out / "link.md");
  auto r = markdown(id, out / "link.md");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("Failed to write markdown to '{}': the target is a symbolic link",
                                   (out / "link.md").string()));
  EXPECT_EQ(test::read_file(victim), "keep me");
  EXPECT_TRUE(fs::is_symlink(out / "link.md"));

  // The database, the recordings and the start-at-log-in entries are not export targets,
  // whatever way the path reaches them.
  auto config = tmp.path() / "config";
  fs::create_directories(config / "autostart");
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  fs::create_symlink(h.data_dir(), out / "data-link");
  struct Case {
    fs::path path;
    const char* why;
  };
  const Case cases[] = {
      {h.data_dir() / "tallywick.db", "exports cannot be written into the application's data folder"},
      {h.data_dir() / "audio" / "x.md", "exports cannot be written into the application's data folder"},
      {out / "data-link" / "x.md", "exports cannot be written into the application's data folder"},
      {h.data_dir() / "audio" / ".." / "y.md", "exports cannot be written into the application's data folder"},
      {config / "autostart" / "Tallywick.desktop", "exports cannot be written into the autostart folder"},
  };
  auto db_size = fs::file_size(h.data_dir() / "tallywick.db");
  for (const auto& c : cases) {
    EXPECT_EQ(markdown(id, c.path).error(), fmt::format("Failed to write markdown to '{}': {}", c.path.string(), c.why));
    EXPECT_EQ(h.err("export_meeting_json", {{"meetingId", id}, {"filePath", c.path.string()}}),
              fmt::format("Failed to write JSON to '{}': {}", c.path.string(), c.why));
  }
  EXPECT_FALSE(fs::exists(config / "autostart" / "Tallywick.desktop"));
  EXPECT_EQ(fs::file_size(h.data_dir() / "tallywick.db"), db_size);
  if (saved) ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

// Each export writes only names of its own kind, and never into the folder of the key that
// protects the stored secrets: a shell's start-up file, a user service, the key file itself
// are refused with the reason and left as they were.
TEST_F(Exports, EachExportWritesOnlyItsOwnKindOfNameAndNeverTheKeyFolder) {
  auto id = full_meeting();
  const fs::path config = tmp.path() / "config" / "com.tallywick.app";
  fs::create_directories(config);
  platform::secrets::ScopedKeyFile key_file(config / "secret.key");
  ASSERT_TRUE(platform::secrets::protect(std::vector<uint8_t>{1, 2, 3}));
  const std::string key = test::read_file(config / "secret.key");
  const auto bashrc = test::write_file(out / ".bashrc", "export PATH\n");
  fs::create_directories(out / ".config" / "systemd" / "user");

  const std::string md_only = "a Markdown export is written only to a name ending in .md, .markdown or .txt";
  const std::string json_only = "a JSON export is written only to a name ending in .json";
  const std::string key_folder = "exports cannot be written into the application's configuration folder";
  struct Case {
    const char* command;
    fs::path path;
    std::string why;  // empty: written
  };
  const Case cases[] = {
      {"export_meeting_markdown", bashrc, md_only},
      {"export_meeting_markdown", out / ".config" / "systemd" / "user" / "sync.service", md_only},
      {"export_meeting_markdown", out / "m.json", md_only},
      {"export_meeting_markdown", out / "md", md_only},
      {"export_meeting_markdown", out / ".md", md_only},
      {"export_meeting_markdown", config / "secret.key", key_folder},
      {"export_meeting_markdown", config / "notes.md", key_folder},
      {"export_meeting_json", bashrc, json_only},
      {"export_meeting_json", out / "m.md", json_only},
      {"export_meeting_json", out / "m.json.sh", json_only},
      {"export_meeting_json", config / "secret.key", key_folder},
      {"export_meeting_json", config / "m.json", key_folder},
      {"export_meeting_markdown", out / "Weekly sync.md", ""},
      {"export_meeting_markdown", out / "a.markdown", ""},
      {"export_meeting_markdown", out / "a.txt", ""},
      {"export_meeting_markdown", out / "SHOUT.MD", ""},
      {"export_meeting_json", out / "Weekly sync.json", ""},
      {"export_meeting_json", out / "B.JSON", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = h.call(c.command, {{"meetingId", id}, {"filePath", c.path.string()}});
    if (c.why.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_NE(test::read_file(c.path).find("Weekly sync"), std::string::npos);
      continue;
    }
    ASSERT_FALSE(r);
    const char* what = std::string_view(c.command) == "export_meeting_json" ? "JSON" : "markdown";
    EXPECT_EQ(r.error(), fmt::format("Failed to write {} to '{}': {}", what, c.path.string(), c.why));
  }
  EXPECT_EQ(test::read_file(bashrc), "export PATH\n");
  EXPECT_EQ(test::read_file(config / "secret.key"), key);
  EXPECT_TRUE(fs::is_empty(out / ".config" / "systemd" / "user"));
  EXPECT_FALSE(fs::exists(out / "m.json"));
  EXPECT_FALSE(fs::exists(out / "m.md"));
  EXPECT_FALSE(fs::exists(config / "notes.md"));
}

// A write that fails part way (a full disk) leaves neither the target nor its temporary
// file, and an earlier file of that name stays as it was.
TEST_F(Exports, AFailedExportLeavesNoTemporaryFile) {
  auto id = full_meeting();
  ASSERT_TRUE(storage::set_meeting_notes(h.db(), id, std::string(256 * 1024, 'n')));
  const fs::path full = out / "full";
  test::SmallDisk disk(full, 64 * 1024);
  test::write_file(full / "kept.md", "keep me");
  for (const char* name : {"new.md", "kept.md"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(markdown(id, full / name));
    EXPECT_FALSE(h.call("export_meeting_json", {{"meetingId", id}, {"filePath", (full / name).string() + ".json"}}));
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(full)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"kept.md"});
  EXPECT_EQ(test::read_file(full / "kept.md"), "keep me");
}

// At quit the exports still being written stop and their temporary files go, and no new
// one starts (it leaves nothing either). A quit holds for the rest of the process, so this
// one happens in a child process of its own.
TEST_F(Exports, AQuitRemovesTheExportsBeingWrittenAndStartsNoOther) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto id = full_meeting();
        const fs::path writing = out / unfinished::temp_name("long.md");
        auto noted = unfinished::note(h.data_dir(), writing);
        test::write_file(writing, "half of it");
        common::request_quit();
        bool ok = noted.has_value() && !fs::exists(writing) && common::quit_requested();
        ok = ok && !markdown(id, out / "m.md") &&
             !h.call("export_meeting_json", {{"meetingId", id}, {"filePath", (out / "m.json").string()}});
        ok = ok && fs::is_empty(out);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// An export killed while it writes leaves its temporary file beside the target and its note
// in the data folder; the next start removes that file, and only it: the user's file of the
// same shape in the same folder stays.
TEST_F(Exports, TheNextStartRemovesWhatAKilledExportLeftAndNothingElse) {
  auto id = full_meeting();
  ASSERT_TRUE(storage::set_meeting_notes(h.db(), id, std::string(64 << 20, 'n')));
  const auto users = test::write_file(out / ".mine.md.0a1b2c3d.tmp", "the user's own");
  // The note as the export left it while it wrote (once it names the file it made).
  std::string note;
  std::atomic<bool> done = false;
  std::thread writer([&] {
    EXPECT_TRUE(markdown(id, out / "big.md"));
    done = true;
  });
  while (!done && note.empty()) {
    std::error_code ec;
    for (const auto& n : fs::directory_iterator(h.data_dir() / "unfinished", ec)) {
      const std::string text = test::read_file(n.path());
      if (text.find('\n') != std::string::npos) note = text;
    }
  }
  writer.join();
  ASSERT_FALSE(note.empty()) << "the export ended before its note could be read";
  // What a kill at that moment leaves: the very file at its temporary name, and the note.
  const fs::path temp = note.substr(0, note.find('\n'));
  EXPECT_EQ(temp.parent_path(), fs::canonical(out));
  fs::rename(out / "big.md", temp);
  test::write_file(h.data_dir() / "unfinished" / "00000000000000aa", note);
  EXPECT_EQ(unfinished::remove_leftovers(h.data_dir()), 1u);
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(test::read_file(users), "the user's own");
  EXPECT_TRUE(fs::is_empty(h.data_dir() / "unfinished"));
}

}  // namespace
