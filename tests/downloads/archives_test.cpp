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

TEST(ArchiveChecks, WhatIsReadIsBoundedWhateverTheMembersAre) {
  test::TempDir tmp;
  // A GNU dumpdir is a folder to the reader, which would skip what its size says: here
  // 64 GiB of zeros, as a thousand copies of one small bzip2 stream.
  const std::string zeros = test::bzip2(std::string(64 << 20, '\0'));
  std::string folder = test::bzip2(test::tar_bytes({{"d", 'D', 0755, "", "", 0, uint64_t{64} << 30}}).substr(0, 512));
  for (int i = 0; i < 1024; ++i) folder += zeros;
  // Empty files behind names of a megabyte each: nothing any cap counts.
  std::vector<test::TarMember> named;
  for (int i = 0; i < 80; ++i) named.push_back({std::string(1'000'000, static_cast<char>('A' + i)), '0', 0644, ""});
  struct Case {
    const char* what;
    std::string archive;
    std::string text;
  };
  const Case cases[] = {
      {"a folder that claims 64 GiB", folder, "Archive member 'd' is a folder that claims 68719.5 MB of contents"},
      {"80 MB of long names", test::bzip2(test::tar_bytes(named)),
       "The archive holds more than 71.3 MB to read, more than its contents can need"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = test::write_file(tmp / "endless.tar.bz2", c.archive);
    EXPECT_LT(fs::file_size(file), 256u << 10);
    auto r = downloads::check_archive_members(file, downloads::ArchiveForm::TarBzip2, {.max_bytes = 4 << 20}, tmp.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_FALSE(r.error().unreadable);
  }
}
