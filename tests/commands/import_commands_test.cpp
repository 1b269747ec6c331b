// import_audio through the harness: the copy's and the meeting's names, repeated imports,
// and the refusals (missing path, folder, FIFO, device, failed insert) that leave neither
// a copy nor a row behind.
#include "storage/meetings.hpp"
#include "support/command_harness.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

namespace tw::test {
namespace {

namespace fs = std::filesystem;

class ImportCommand : public ::testing::Test {
 protected:
  storage::Database& db() { return *h.state->db; }
  fs::path audio_dir() { return h.data_dir() / "audio"; }
  int64_t rows() {
    auto conn = storage::lock_connection(db());
    return conn->query_int64("SELECT COUNT(*) FROM meetings").value_or(-1);
  }
  std::size_t files() {
    if (!fs::exists(audio_dir())) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(audio_dir()), {}));
  }
  CommandHarness h;
};

TEST_F(ImportCommand, commands_import_names_the_copy_and_the_meeting_after_the_source) {
  struct Case {
    std::string file;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"standup.m4a", "Imported: standup"},
      {"weekly sync.mp3", "Imported: weekly sync"},
      {"a.b.wav", "Imported: a.b"},
      {"notes.txt", "Imported: notes"},  // not audio: imported like any other file
      {".hidden", "Imported: .hidden"},
  };
  // The audio folder does not exist yet: the first import makes it.
  fs::remove_all(audio_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto source = write_file(h.tmp.path() / "picked" / c.file, "bytes of " + c.file);
    auto id = h.ok("import_audio", {{"filePath", source.string()}});
    ASSERT_TRUE(id.is_number_integer());
    auto m = storage::get_meeting_detail(db(), id.get<int64_t>()).value();
    EXPECT_EQ(m.title, c.title);
    EXPECT_EQ(m.status, "captured");
    EXPECT_EQ(m.duration_secs, 0.0);
    EXPECT_EQ(m.ended_at, "");
    const fs::path copy = m.audio_path;
    EXPECT_EQ(copy.parent_path(), audio_dir());
    std::smatch match;
    const std::string name = copy.filename().string();
    ASSERT_TRUE(std::regex_match(name, match, std::regex("^import_([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                                          "[0-9a-f]{12})_(.*)$")))
        << name;
    EXPECT_EQ(match[2].str(), c.file);
    // The row's own UUID is a different one.
    EXPECT_NE(match[1].str(), m.uuid);
    EXPECT_EQ(read_file(copy), "bytes of " + c.file);
    EXPECT_EQ(read_file(source), "bytes of " + c.file);
  }
  EXPECT_EQ(files(), cases.size());
}

TEST_F(ImportCommand, commands_import_twice_makes_two_copies_and_two_meetings) {
  const auto source = write_file(h.tmp.path() / "standup.m4a", "audio");
  auto a = h.ok("import_audio", {{"filePath", source.string()}}).get<int64_t>();
  auto b = h.ok("import_audio", {{"filePath", source.string()}}).get<int64_t>();
  EXPECT_NE(a, b);
  auto ma = storage::get_meeting_detail(db(), a).value(), mb = storage::get_meeting_detail(db(), b).value();
  EXPECT_EQ(ma.title, mb.title);
  EXPECT_NE(ma.audio_path, mb.audio_path);
  EXPECT_NE(ma.uuid, mb.uuid);
  EXPECT_EQ(files(), 2u);
}

// Only regular files are copied: a folder, a FIFO (which would block the copy) and a
// device get a clear answer, and nothing is copied or stored.
TEST_F(ImportCommand, commands_import_refusals_leave_no_copy_and_no_row) {
  const fs::path folder = h.tmp.path() / "a folder.wav";
  fs::create_directories(folder);
  const fs::path fifo = h.tmp.path() / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"/no/such/file.wav", "Storage I/O error: Source file not found: /no/such/file.wav"},
      {folder.string(), "Storage I/O error: Source is not a regular file: " + folder.string()},
      {fifo.string(), "Storage I/O error: Source is not a regular file: " + fifo.string()},
      {"/dev/null", "Storage I/O error: Source is not a regular file: /dev/null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(h.err("import_audio", {{"filePath", c.path}}), c.answer);
  }
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(files(), 0u);

  // The insert fails after the copy: the copy is removed again.
  const auto source = write_file(h.tmp.path() / "talk.wav", "bytes");
  {
    auto conn = storage::lock_connection(db());
    ASSERT_TRUE(conn->execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'no room'); END;"));
  }
  EXPECT_EQ(h.err("import_audio", {{"filePath", source.string()}}), "Database error: no room");
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(files(), 0u);
  EXPECT_TRUE(fs::exists(source));

  EXPECT_EQ(h.err("import_audio", {{"filePath", 7}}),
            "invalid args `filePath` for command `import_audio`: invalid type: integer `7`, expected a string");
}

}  // namespace
}  // namespace tw::test
