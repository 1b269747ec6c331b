// The quit as one signal: raising it removes the temporary files still being written (an
// export's, an import's copy) and registers no new one. A quit holds for the rest of the
// process: each case runs in a process of its own.
#include "common/quit.hpp"

#include "common/unfinished.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

TEST(QuitSignal, RemovesTheFilesBeingWrittenAndNoneAWriterLetGo) {
  test::TempDir tmp;
  // Being written: an export noted in the data folder, an import's copy registered alone.
  const fs::path exporting = test::write_file(tmp / unfinished::temp_name("notes.md"), "half an export");
  auto noted = unfinished::note(tmp.path(), exporting);
  const fs::path copying = test::write_file(tmp / ".import-1.partial", "half a copy");
  auto registered = common::remove_at_quit(copying);
  // Let go before the quit: renamed into place (dropped), or its writer gone (destroyed).
  const fs::path renamed = test::write_file(tmp / "renamed.md", "whole");
  auto finished = common::remove_at_quit(renamed);
  const fs::path abandoned = test::write_file(tmp / "abandoned.md", "whole");
  { auto gone = common::remove_at_quit(abandoned); ASSERT_TRUE(gone); }
  ASSERT_TRUE(noted && registered && finished);
  finished->drop();

  EXPECT_FALSE(common::quit_requested());
  common::request_quit();
  EXPECT_TRUE(common::quit_requested());
  EXPECT_FALSE(fs::exists(exporting));
  EXPECT_FALSE(fs::exists(copying));
  EXPECT_TRUE(fs::exists(renamed));
  EXPECT_TRUE(fs::exists(abandoned));

  // From now on nothing new is written: both ways of registering refuse.
  const fs::path late = tmp / unfinished::temp_name("late.md");
  auto late_note = unfinished::note(tmp.path(), late);
  ASSERT_FALSE(late_note);
  EXPECT_EQ(late_note.error(), ECANCELED);
  auto late_copy = common::remove_at_quit(tmp / ".import-2.partial");
  ASSERT_FALSE(late_copy);
  EXPECT_EQ(late_copy.error(), ECANCELED);

  // A second request (the children's end raises it again) changes nothing.
  common::request_quit();
  EXPECT_TRUE(fs::exists(renamed));
  EXPECT_TRUE(common::quit_requested());
}

}  // namespace
}  // namespace tw
