// The start's clean-up of what interrupted writes left: it reads only its own notes, as
// regular files it can read at once, and removes a noted file only when it is still the one
// the program made, in the folder the note names, reached without following a link.
#include "common/unfinished.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

// A note as a run killed mid-write leaves it: the file's path and its device and inode.
std::string note_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
  return fmt::format("{}\n{} {}", file.string(), st.st_dev, st.st_ino);
}

TEST(UnfinishedFiles, OnlyNotesThatAreRegularFilesOfANotesSizeAreRead) {
  test::TempDir tmp;
  const fs::path notes = tmp / "unfinished";
  const auto left = test::write_file(tmp / unfinished::temp_name("meeting.wav"), "half a recording");
  const auto kept = test::write_file(tmp / unfinished::temp_name("other.wav"), "another");
  test::write_file(notes / "0123456789abcdef", note_of(left));
  // A note longer than any path names nothing, even when it starts with one.
  test::write_file(notes / "1123456789abcdef", note_of(kept) + std::string(1 << 20, '/'));
  ASSERT_EQ(::mkfifo((notes / "2123456789abcdef").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", notes / "3123456789abcdef");
  fs::create_directory(notes / "4123456789abcdef");
  // What does not have a note's name is not the program's: it is neither read nor removed.
  test::write_file(notes / "notes.txt", note_of(kept));
  ASSERT_EQ(::mkfifo((notes / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(unfinished::remove_leftovers(tmp.path()), 1u);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(test::entry_names(notes), (std::set<std::string>{"4123456789abcdef", "notes.txt", "fifo"}));
}

TEST(UnfinishedFiles, ANoteNeverRemovesAFileTheProgramDidNotMake) {
  test::TempDir tmp;
  const fs::path notes = tmp / "unfinished";
  const fs::path users = tmp / "Documents";
  struct Case {
    const char* what;
    fs::path file;     // the user's file of the temporary-file shape
    std::string note;  // what the note in the data folder says
  };
  const auto plain = test::write_file(users / ".report.md.0a1b2c3d.tmp", "the user's own");
  const auto other = test::write_file(users / ".notes.md.0a1b2c3e.tmp", "the user's own");
  const auto twin = test::write_file(users / ".twin.md.0a1b2c3f.tmp", "made by the program");
  fs::create_hard_link(twin, users / "twin-elsewhere.md");
  const auto behind = test::write_file(tmp / "real" / ".deep.md.0a1b2c40.tmp", "made by the program");
  fs::create_directory_symlink(tmp / "real", users / "linked");
  const auto named = test::write_file(users / "report.md", "the user's own");
  const Case cases[] = {
      {"a note with the path alone", plain, plain.string()},
      {"a note with another file's identity", other, fmt::format("{}\n{}", other.string(), note_of(plain).substr(plain.string().size() + 1))},
      {"a file with a second name", twin, note_of(twin)},
      {"a folder on the way is a link", behind, note_of(behind).replace(0, behind.string().size(),
                                                                        (users / "linked" / behind.filename()).string())},
      {"a name that is not a temporary one", named, note_of(named)},
      {"a path with ..", plain, note_of(plain).replace(0, plain.string().size(),
                                                      (users / ".." / "Documents" / plain.filename()).string())},
  };
  int i = 0;
  for (const auto& c : cases) test::write_file(notes / fmt::format("{:016x}", ++i), c.note);
  EXPECT_EQ(unfinished::remove_leftovers(tmp.path()), 0u);
  for (const auto& c : cases) EXPECT_TRUE(fs::exists(c.file)) << c.what;
  EXPECT_TRUE(test::entry_names(notes).empty());
}

TEST(UnfinishedFiles, ABoundNoteRemovesTheFileItsWriterMade) {
  test::TempDir tmp;
  const fs::path folder = fs::canonical(tmp.path());
  const fs::path file = folder / unfinished::temp_name("export.md");
  auto noted = unfinished::note(folder, file);
  ASSERT_TRUE(noted);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  noted->bind(fd);
  ::close(fd);
  // A kill now: the note stays on disk as it is.
  const auto kept = test::entry_names(folder / "unfinished");
  ASSERT_EQ(kept.size(), 1u);
  const std::string text = test::read_file(folder / "unfinished" / *kept.begin());
  noted->drop();
  test::write_file(folder / "unfinished" / *kept.begin(), text);
  EXPECT_EQ(unfinished::remove_leftovers(folder), 1u);
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace tw
