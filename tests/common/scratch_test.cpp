// The scratch roots: each data folder's root is made afresh, and none outlives the process
// that made it, whether it quits in order or simply exits; a root that goes while the
// program runs is made again, and a stranger's link under its name is never used.
#include "common/scratch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace tw::scratch {
namespace {

namespace fs = std::filesystem;

TEST(Scratch, EveryRootOpenedIsRemovedAtQuitAndAtExit) {
  test::TempDir tmp;
  const fs::path a = tmp.path() / "a", b = tmp.path() / "b", c = tmp.path() / "c";
  open_root(a);
  ASSERT_TRUE(fs::is_directory(root_for(a)));
  auto file = make_file("chunk-");
  ASSERT_TRUE(file);
  ::close(file->first);
  EXPECT_EQ(file->second.parent_path(), root_for(a));
  open_root(b);
  EXPECT_EQ(current_root(), root_for(b));
  remove_root();
  EXPECT_FALSE(fs::exists(root_for(a)));
  EXPECT_FALSE(fs::exists(root_for(b)));

  // A process that ends with exit() and never quits in order.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    open_root(c);
    std::exit(fs::is_directory(root_for(c)) ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(root_for(c)));
}

TEST(Scratch, RootRemovedWhileRunningIsMadeAgainAndALinkInItsPlaceIsNotFollowed) {
  test::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  open_root(data);
  const fs::path root = root_for(data);
  fs::remove_all(root);

  auto file = make_file("prompt-");
  ASSERT_TRUE(file) << std::strerror(file.error());
  ::close(file->first);
  EXPECT_EQ(file->second.parent_path(), root);
  struct stat st {};
  ASSERT_EQ(::lstat(root.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(root);
  auto folder = make_folder(".tmp");
  ASSERT_TRUE(folder) << std::strerror(folder.error());
  EXPECT_EQ(folder->parent_path(), root);

  // Gone, and its name taken by a link to a folder anyone may write to.
  fs::remove_all(root);
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, root);
  auto beside = make_folder(".tmp");
  ASSERT_TRUE(beside) << std::strerror(beside.error());
  EXPECT_NE(beside->parent_path(), root);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  fs::remove_all(*beside);
  fs::remove(root);
  remove_root();
}

}  // namespace
}  // namespace tw::scratch
