// list_folder through the command harness: one folder's entries inside the home folder, and
// every way a path from the page could lead out of it refused.
#include "platform/secrets/secrets.hpp"
#include "support/command_harness.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

using namespace tw;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A home folder of its own for the test (HOME set while it lives) beside a folder outside it.
struct FolderHarness : test::CommandHarness {
  fs::path home = tmp.path() / "home";
  fs::path outside = tmp.path() / "outside";
  std::optional<std::string> saved_home;

  FolderHarness() {
    if (const char* h = std::getenv("HOME")) saved_home = h;
    fs::create_directories(home / "Music" / "Sets");
    fs::create_directories(home / "documents");
    fs::create_directories(home / ".cache");
    fs::create_directories(outside / "secret");
    std::ofstream(home / "call.wav") << "RIFF";
    std::ofstream(home / "Notes.md") << "# notes";
    std::ofstream(home / ".profile") << "x";
    std::ofstream(outside / "passwords.txt") << "x";
    fs::create_symlink(outside, home / "escape");                   // a folder link out of home
    fs::create_symlink(outside / "passwords.txt", home / "pw.txt");  // a file link out of home
    fs::create_symlink(home / "Music", home / "tunes");              // a link that stays inside
    ::setenv("HOME", home.c_str(), 1);
  }
  ~FolderHarness() {
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
    else ::unsetenv("HOME");
  }
};

std::vector<std::string> entries_of(const json& answer) {
  std::vector<std::string> out;
  for (const auto& e : answer["entries"]) out.push_back(e["kind"].get<std::string>() + " " + e["name"].get<std::string>());
  return out;
}

}  // namespace

TEST(FolderCommands, ListsNamesAndKindsOfOneFolderInsideHome) {
  FolderHarness h;
  const std::string home = fs::canonical(h.home).string();
  for (json path : {json(nullptr), json(""), json("~"), json(home)}) {
    SCOPED_TRACE(path.dump());
    auto answer = h.ok("list_folder", {{"path", path}});
    EXPECT_EQ(answer["path"], home);
    EXPECT_TRUE(answer["parent"].is_null());
    // Folders first, names without regard to case; hidden entries and links out of home
    // left out; a link that stays inside counts as what it leads to.
    EXPECT_EQ(entries_of(answer), (std::vector<std::string>{"folder documents", "folder Music", "folder tunes",
                                                            "file call.wav", "file Notes.md"}));
    for (const auto& e : answer["entries"]) EXPECT_EQ(e.size(), 2u) << e.dump();
    EXPECT_EQ(answer["more"], 0);
  }
  for (json path : {json("Music"), json("~/Music"), json(home + "/Music"), json("tunes"), json("documents/../Music")}) {
    SCOPED_TRACE(path.dump());
    auto answer = h.ok("list_folder", {{"path", path}});
    EXPECT_EQ(answer["path"], home + "/Music");
    EXPECT_EQ(answer["parent"], home);
    EXPECT_EQ(entries_of(answer), std::vector<std::string>{"folder Sets"});
  }
}

TEST(FolderCommands, PathsThatLeadOutOfHomeAreRefused) {
  FolderHarness h;
  const std::string refused = "Only folders inside your home folder can be listed";
  struct Case {
    std::string path;
    std::string error_start;
  };
  const Case cases[] = {
      {"/", refused},
      {"/etc", refused},
      {"..", refused},
      {"~/..", refused},
      {"Music/../../outside", refused},
      {"escape", refused},         // a link to a folder outside
      {"escape/secret", refused},  // and below it
      {(h.outside / "secret").string(), refused},
      {"missing", "Cannot open the folder "},
      {"call.wav", ""},  // a file, not a folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error = h.err("list_folder", {{"path", c.path}});
    if (c.error_start.empty()) EXPECT_TRUE(error.ends_with("call.wav is not a folder")) << error;
    else EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    EXPECT_EQ(error.find("passwords"), std::string::npos);
  }
  EXPECT_NE(h.err("list_folder", {{"path", 3}}), "");
}

// Outside home the answer is the same whatever is there (a missing path, a file, a folder
// that cannot be read, a path through a link out of home), so nothing outside can be probed;
// and the folder of the secret key, which lies inside home, is never listed.
TEST(FolderCommands, OutsideHomeOneAnswerAndTheKeysFolderIsNeverListed) {
  FolderHarness h;
  const std::string refused = "Only folders inside your home folder can be listed";
  for (const std::string& path :
       {(h.outside / "missing").string(), (h.outside / "missing" / "deeper").string(),
        (h.outside / "passwords.txt").string(), (h.outside / "passwords.txt" / "x").string(), std::string("/no/such"),
        std::string("escape/missing"), std::string("~/../missing"), std::string("missing/../../outside/missing")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(h.err("list_folder", {{"path", path}}), refused);
  }
  const fs::path keys = h.home / ".config" / "com.tallywick.app";
  fs::create_directories(keys);
  std::ofstream(keys / "secret.key") << "key";
  platform::secrets::ScopedKeyFile key_file(keys / "secret.key");
  fs::create_symlink(keys, h.home / "keys");
  for (const std::string& path : {keys.string(), std::string("~/.config/com.tallywick.app"), std::string("keys"),
                                  std::string(".config/com.tallywick.app/../com.tallywick.app")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(h.err("list_folder", {{"path", path}}), "The folder of Tallywick's secret key cannot be listed");
  }
}

// The data folder (the database and the recordings) is one of the program's protected
// folders as for the import and the exports: inside home it is never listed either.
TEST(FolderCommands, TheDataFolderInsideHomeIsNeverListed) {
  FolderHarness h;
  ::setenv("HOME", h.tmp.path().c_str(), 1);  // the harness puts it back
  fs::create_directories(h.data_dir() / "audio");
  for (const std::string& path : {h.data_dir().string(), std::string("~/data"), std::string("data/audio"),
                                  std::string("home/../data")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(h.err("list_folder", {{"path", path}}), "The application's data folder cannot be listed");
  }
  EXPECT_TRUE(h.call("list_folder", {{"path", "home"}}));
}

// A large folder answers its first entries in listing order and how many more there are;
// names that are not UTF-8 (which could only come back altered, opening nothing) are left
// out.
TEST(FolderCommands, ALargeFolderAnswersItsFirstEntriesAndHowManyMore) {
  FolderHarness h;
  const fs::path big = h.home / "big";
  fs::create_directories(big);
  const int files = 2100;
  for (int i = 0; i < files; ++i) std::ofstream(big / fmt::format("f{:05}.txt", i));
  fs::create_directories(big / "zz-folder");
  std::ofstream(big / "bad\xff\xfe.txt");
  auto answer = h.ok("list_folder", {{"path", "big"}});
  ASSERT_EQ(answer["entries"].size(), 2000u);
  EXPECT_EQ(answer["entries"][0], json({{"name", "zz-folder"}, {"kind", "folder"}}));
  EXPECT_EQ(answer["entries"][1]["name"], "f00000.txt");
  EXPECT_EQ(answer["entries"][1999]["name"], "f01998.txt");
  EXPECT_EQ(answer["more"], files + 1 - 2000);
  for (const auto& e : answer["entries"]) EXPECT_EQ(e["name"].get<std::string>().find("bad"), std::string::npos);
}

// A folder that cannot be read is said to be so, never answered as empty. Root reads any
// folder: the call then runs with the effective user of "nobody".
TEST(FolderCommands, AFolderThatCannotBeReadIsAnError) {
  FolderHarness h;
  fs::create_directories(h.home / "locked" / "inside");
  for (const fs::path& p : {h.tmp.path(), h.home}) ::chmod(p.c_str(), 0755);
  ASSERT_EQ(::chmod((h.home / "locked").c_str(), 0), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::seteuid(65534), 0);
  }
  auto r = h.call("list_folder", {{"path", "locked"}});
  if (root) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  ::chmod((h.home / "locked").c_str(), 0755);
  ASSERT_FALSE(r) << *r;
  EXPECT_EQ(r.error(), fmt::format("Cannot open the folder {}: Permission denied", fs::canonical(h.home / "locked").string()));
}
