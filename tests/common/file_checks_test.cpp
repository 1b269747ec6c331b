// The audio container signatures that the import accepts, and near misses it refuses; the
// path-argument check; the folder walk that follows no link; whether a path lies in a folder.
#include "common/file_checks.hpp"
#include "support/wav_bytes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tw::files {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(FileChecks, common_audio_signatures_are_told_from_other_files) {
  using C = AudioContainer;
  struct Case {
    const char* what;
    std::string head;
    std::optional<C> container;
  };
  const Case cases[] = {
      {"RIFF WAVE", tw::test::wav_header({}, 2048).substr(0, 16), C::Wav},
      {"ID3v2.3 tag", std::string("ID3\x03\0\0\0\0\0\0", 10), C::Mpeg},
      {"ID3v2.4 tag", std::string("ID3\x04\0\0\0\0\0\0", 10), C::Mpeg},
      {"MPEG-1 layer III, 128 kb/s, 44.1 kHz", bytes({0xFF, 0xFB, 0x90, 0x64}), C::Mpeg},
      {"MPEG-2 layer III, 16 kHz (LAME's)", bytes({0xFF, 0xF3, 0x88, 0xC4}), C::Mpeg},
      {"MPEG-1 layer II", bytes({0xFF, 0xFD, 0x90, 0x04}), C::Mpeg},
      {"Ogg page", std::string("OggS\0\x02\0\0", 8), C::Ogg},
      {"FLAC stream", std::string("fLaC\0\0\0\x22", 8), C::Flac},
      {"MP4 ftyp M4A", std::string("\0\0\0\x20" "ftypM4A ", 12), C::Mp4},
      {"MP4 ftyp isom", std::string("\0\0\0\x18" "ftypisom", 12), C::Mp4},
      {"EBML (WebM)", bytes({0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42}), C::Matroska},
      {"empty", "", std::nullopt},
      {"text", "Minutes of the weekly sync", std::nullopt},
      {"shell script", "#!/bin/sh\necho hi\n", std::nullopt},
      {"SQLite database", std::string("SQLite format 3\0", 16), std::nullopt},
      {"RIFF but AVI", std::string("RIFF\0\0\0\0AVI LIST", 16), std::nullopt},
      {"RIFF cut short", "RIFF", std::nullopt},
      {"ID3 with a bad version", std::string("ID3\x09\0\0", 6), std::nullopt},
      {"ADTS AAC (layer 0)", bytes({0xFF, 0xF1, 0x50, 0x80}), std::nullopt},
      {"reserved MPEG version", bytes({0xFF, 0xEB, 0x90, 0x64}), std::nullopt},
      {"bad bitrate", bytes({0xFF, 0xFB, 0xF0, 0x64}), std::nullopt},
      {"free-format bitrate", bytes({0xFF, 0xFB, 0x00, 0x64}), std::nullopt},
      {"reserved sample rate", bytes({0xFF, 0xFB, 0x9C, 0x64}), std::nullopt},
      {"all ones", bytes({0xFF, 0xFF, 0xFF, 0xFF}), std::nullopt},
      {"ftyp too late", std::string("\0\0\0\0\0ftyp", 9), std::nullopt},
      {"ELF executable", std::string("\x7f" "ELF\x02\x01\x01", 7), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_audio_container(c.head), c.container) << c.what;
}

TEST(FileChecks, common_a_nul_byte_anywhere_in_a_path_is_refused) {
  using namespace std::string_literals;
  for (const std::string& p : {"..\0"s, "name\0.md"s, "\0"s, "/home/a/.bashrc\0.md"s})
    EXPECT_EQ(path_argument_problem(p), "the path holds a NUL byte, which no file name can carry");
  for (const std::string& p : {""s, "/home/a/notes.md"s, "caf\xc3\xa9 \n.md"s}) EXPECT_EQ(path_argument_problem(p), std::nullopt);
}

// The walk opens the folder the parts name now: a part that is (or became) a link fails it.
TEST(FileChecks, common_the_folder_walk_follows_no_link_on_the_way) {
  namespace fs = std::filesystem;
  const fs::path root = fs::canonical(fs::temp_directory_path()) / ("tw-walk-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "a" / "b");
  fs::create_directories(root / "other");
  fs::create_symlink(root / "other", root / "a" / "link");
  fs::create_symlink(root / "a", root / "top");
  auto walked = open_folder_nofollow(root / "a" / "b");
  ASSERT_TRUE(walked);
  struct stat by_fd {}, by_name {};
  ASSERT_EQ(::fstat(walked->get(), &by_fd), 0);
  ASSERT_EQ(::stat((root / "a" / "b").c_str(), &by_name), 0);
  EXPECT_EQ(by_fd.st_ino, by_name.st_ino);
  for (const fs::path& p : {root / "a" / "link", root / "top" / "b", root / "top"}) {
    auto r = open_folder_nofollow(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().kind, OpenFailure::Kind::SymbolicLink) << p;
  }
  EXPECT_FALSE(open_folder_nofollow("relative/path"));
  EXPECT_FALSE(open_folder_nofollow(root / "missing"));
  fs::remove_all(root);
}

// The one "inside this folder" check of the security rules (the exports' own folders, the
// listing's home folder and key folder, the import's refused places): whole parts, never a
// prefix of a name; and the home folder's check of a path that may not exist yet.
TEST(FileChecks, common_inside_a_folder_is_decided_part_by_part) {
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  };
  const Case cases[] = {
      {"/home/a", "/home/a", true},
      {"/home/a/x/y.md", "/home/a", true},
      {"/home/a/x", "/home/a/", true},  // a trailing separator of the folder
      {"/home/a", "/home/a/", true},
      {"/home/a/", "/home/a", true},
      {"/anything", "/", true},
      {"/home/ab", "/home/a", false},  // a name that only begins like the folder's
      {"/home/ab/x", "/home/a/", false},
      {"/home", "/home/a", false},
      {"/", "/home/a", false},
      {"/etc/passwd", "/home/a", false},
      {"home/a/x", "/home/a", false},  // relative against absolute
  };
  for (const auto& c : cases) EXPECT_EQ(within(c.path, c.folder), c.inside) << c.path << " in " << c.folder;

  namespace fs = std::filesystem;
  const fs::path root = fs::canonical(fs::temp_directory_path()) / ("tw-inside-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "home" / "docs");
  fs::create_directories(root / "outside");
  fs::create_symlink(root / "outside", root / "home" / "away");
  fs::create_symlink(root / "home" / "docs", root / "into");
  const fs::path home = root / "home";
  const std::pair<fs::path, bool> leads[] = {
      {home / "docs", true},
      {home / "not" / "made" / "yet", true},
      {home / "docs" / ".." / ".." / "outside", false},
      {home / "away", false},  // a link out of home
      {home / "away" / "not-made", false},
      {root / "into" / "x", true},  // a link into home
      {root / "outside", false},
  };
  for (const auto& [path, inside] : leads) EXPECT_EQ(leads_inside(path, home), inside) << path;
  fs::remove_all(root);
}

}  // namespace
}  // namespace tw::files
