// The archive checks on archives that would do harm if unpacked: contents counted against
// the cap and the free space before anything is written, and what no reader can read.
#include "downloads/archives.hpp"

#include "support/archive_files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace tw;
namespace fs = std::filesystem;

TEST(ArchiveChecks, ContentsAreCountedAgainstTheCapAndTheFreeSpaceBeforeAnythingIsWritten) {
  test::TempDir tmp;
  // 8 MiB of zeros in a few hundred bytes.
  const auto bomb = test::write_file(tmp / "bomb.tar.bz2",
                                     test::bzip2(test::tar_bytes({{"zeros", '0', 0644, std::string(8 << 20, '\0')}})));
  EXPECT_LT(fs::file_size(bomb), 4096u);
  auto r = downloads::check_archive_members(bomb, {.max_bytes = 1 << 20}, tmp.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "The archive unpacks to more than 1.0 MB");
  EXPECT_FALSE(r.error().unreadable);
  EXPECT_TRUE(downloads::check_archive_members(bomb, {.max_bytes = 9 << 20}, tmp.path()));

  // A file larger than any disk here, with no cap: the free space says no.
  const auto huge = test::write_file(tmp / "huge.tar.bz2",
                                     test::bzip2(test::tar_bytes({{"huge", '0', 0644, "", "", 0, uint64_t{1} << 50}})));
  r = downloads::check_archive_members(huge, {}, tmp.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with(
      "Not enough free disk space to unpack the archive: more than 1125899906.8 MB needed, "))
      << r.error().text;

  // Neither a tar nor a ZIP archive.
  const auto other = test::write_file(tmp / "other.bin", "not an archive at all");
  r = downloads::check_archive_members(other, {.max_bytes = 1 << 20}, tmp.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().unreadable);
}
