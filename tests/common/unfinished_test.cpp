// The start's clean-up of what interrupted writes left: it reads only the notes it can
// read at once, and neither a FIFO nor an endless device among them holds the start.
#include "common/unfinished.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

TEST(UnfinishedFiles, OnlyNotesThatAreRegularFilesOfANotesSizeAreRead) {
  test::TempDir tmp;
  const fs::path notes = tmp / "unfinished";
  const auto left = test::write_file(tmp / unfinished::temp_name("meeting.wav"), "half a recording");
  const auto kept = test::write_file(tmp / unfinished::temp_name("other.wav"), "another");
  test::write_file(notes / "note", left.string());
  // A note longer than any path names nothing, even when it starts with one.
  test::write_file(notes / "long", kept.string() + std::string(1 << 20, '/'));
  ASSERT_EQ(::mkfifo((notes / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", notes / "zeros");
  fs::create_directory(notes / "folder");

  EXPECT_EQ(unfinished::remove_leftovers(tmp.path()), 1u);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(kept));
  // Everything but the link is gone from the notes.
  EXPECT_EQ(test::entry_names(notes), std::set<std::string>{"zeros"});
}

}  // namespace
}  // namespace tw
