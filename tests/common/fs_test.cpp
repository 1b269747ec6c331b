// The two "is it there" questions differ only at links; removals never throw, and the
// whole-tree removal hands back the failure it met.
#include "common/fs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

TEST(CommonFs, PathExistsFollowsALinkAndEntryExistsDoesNot) {
  test::TempDir tmp;
  test::write_file(tmp / "file", "x");
  fs::create_directory(tmp / "folder");
  fs::create_symlink(tmp / "file", tmp / "link");
  fs::create_symlink(tmp / "gone", tmp / "dangling");
  fs::create_symlink(tmp / "folder", tmp / "folder_link");
  test::write_file(tmp / "plain", "x");
  struct Case {
    const char* name;
    bool path, entry;
  } cases[] = {
      {"file", true, true},          {"folder", true, true},
      {"link", true, true},          {"folder_link", true, true},
      {"dangling", false, true},     {"missing", false, false},
      {"plain/inside", false, false},  // a file on the way: cannot be, never throws
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_exists(tmp / c.name), c.path) << c.name;
    EXPECT_EQ(entry_exists(tmp / c.name), c.entry) << c.name;
  }
  // A name too long for the system cannot be examined: absent, not an exception.
  const fs::path too_long = tmp / std::string(300, 'n');
  EXPECT_FALSE(path_exists(too_long));
  EXPECT_FALSE(entry_exists(too_long));
}

TEST(CommonFs, RemovalsTakeWhatIsThereAndIgnoreOrReturnWhatFails) {
  test::TempDir tmp;
  test::write_file(tmp / "file", "x");
  test::write_file(tmp / "tree" / "a" / "b", "x");
  fs::create_symlink(tmp / "tree", tmp / "link");

  remove_quietly(tmp / "missing");
  remove_quietly(tmp / "tree");  // not empty: left as it is
  EXPECT_TRUE(fs::exists(tmp / "tree" / "a" / "b"));
  remove_quietly(tmp / "link");  // the link goes, not what it leads to
  EXPECT_FALSE(entry_exists(tmp / "link"));
  EXPECT_TRUE(fs::exists(tmp / "tree" / "a" / "b"));
  remove_quietly(tmp / "file");
  EXPECT_FALSE(entry_exists(tmp / "file"));

  EXPECT_FALSE(remove_all_quietly(tmp / "tree"));
  EXPECT_FALSE(entry_exists(tmp / "tree"));
  EXPECT_FALSE(remove_all_quietly(tmp / "tree"));  // already gone: nothing failed
  EXPECT_TRUE(remove_all_quietly(tmp / std::string(300, 'n')));
}

}  // namespace
}  // namespace tw
