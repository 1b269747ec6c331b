// The scratch roots: each data folder's root is made afresh, and none outlives the process
// that made it, whether it quits in order or simply exits.
#include "common/scratch.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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

}  // namespace
}  // namespace tw::scratch
