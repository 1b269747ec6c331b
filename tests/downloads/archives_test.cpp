// The archive checks on archives that would do harm if unpacked: contents counted against
// the cap and the free space before anything is written, and what no reader can read.
#include "downloads/archives.hpp"

#include "support/archive_files.hpp"
#include "support/temp_dir.hpp"
#include "platform/process/process.hpp"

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
  auto r = downloads::check_archive_members(bomb, downloads::ArchiveForm::TarBzip2, {.max_bytes = 1 << 20}, tmp.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "The archive unpacks to more than 1.0 MB");
  EXPECT_FALSE(r.error().unreadable);
  EXPECT_TRUE(downloads::check_archive_members(bomb, downloads::ArchiveForm::TarBzip2, {.max_bytes = 9 << 20}, tmp.path()));

  // A file larger than any disk here, with no cap: the free space says no.
  const auto huge = test::write_file(tmp / "huge.tar.bz2",
                                     test::bzip2(test::tar_bytes({{"huge", '0', 0644, "", "", 0, uint64_t{1} << 50}})));
  r = downloads::check_archive_members(huge, downloads::ArchiveForm::TarBzip2, {}, tmp.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with(
      "Not enough free disk space to unpack the archive: more than 1125899906.8 MB needed, "))
      << r.error().text;

  // Neither a tar nor a ZIP archive.
  const auto other = test::write_file(tmp / "other.bin", "not an archive at all");
  r = downloads::check_archive_members(other, downloads::ArchiveForm::TarBzip2, {.max_bytes = 1 << 20}, tmp.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().unreadable);
}

TEST(ArchiveChecks, DebugUnpack) {
  test::TempDir tmp;
  test::write_file(tmp / "src" / "a" / "f", "hello");
  auto r0 = platform::run_process({"tar", "-cjf", (tmp / "x.tar.bz2").string(), "-C", (tmp / "src").string(), "."}, {.search_path = true});
  auto r1 = platform::run_process({"bsdtar", "-cf", (tmp / "x.zip").string(), "--format", "zip", "-C", (tmp / "src").string(), "."}, {.search_path = true});
  fs::create_directories(tmp / "o1");
  fs::create_directories(tmp / "o2");
  auto a = downloads::unpack_archive(tmp / "x.tar.bz2", downloads::ArchiveForm::TarBzip2, {.max_bytes = 1 << 20}, tmp / "o1");
  EXPECT_TRUE(a) << (a ? "" : a.error().text);
  auto b = downloads::unpack_archive(tmp / "x.zip", downloads::ArchiveForm::Zip, {.max_bytes = 1 << 20}, tmp / "o2");
  EXPECT_TRUE(b) << (b ? "" : b.error().text);
}
