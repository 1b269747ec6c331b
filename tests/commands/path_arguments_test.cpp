// Path arguments of every command that takes one: a NUL byte inside the path is refused
// before anything is opened (the system calls would stop at it and see another path than
// the checks did), and the attacks that read the key file or rewrote a shell's start-up
// file through one stay closed.
#include "commands/library_fixture.hpp"
#include "common/base64.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tw::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string kNulRefusal = "the path holds a NUL byte, which no file name can carry";

class PathArguments : public ::testing::Test {
 protected:
  fs::path audio() const { return h.data_dir() / "audio"; }
  LibraryHarness h;
};

// Every command that takes a path or a file name, at the key it takes it under.
TEST_F(PathArguments, ANulByteInAnyPathArgumentIsRefusedBeforeAnythingIsOpened) {
  auto id = h.meeting("Weekly sync");
  fs::create_directories(audio());
  struct Command {
    const char* name;
    const char* key;
    std::function<nlohmann::json(const std::string&)> args;
  };
  const Command commands[] = {
      {"read_audio_file", "filePath", [](const std::string& p) { return nlohmann::json{{"filePath", p}}; }},
      {"import_audio", "filePath", [](const std::string& p) { return nlohmann::json{{"filePath", p}}; }},
      {"export_meeting_markdown", "filePath",
       [id](const std::string& p) { return nlohmann::json{{"meetingId", id}, {"filePath", p}}; }},
      {"export_meeting_json", "filePath",
       [id](const std::string& p) { return nlohmann::json{{"meetingId", id}, {"filePath", p}}; }},
      {"list_folder", "path", [](const std::string& p) { return nlohmann::json{{"path", p}}; }},
      {"start_capture", "outputPath",
       [](const std::string& p) {
         return nlohmann::json{
             {"config", {{"outputPath", p}, {"enableVad", true}, {"vadThreshold", 0.5}, {"source", "both"}}}};
       }},
  };
  const std::string values[] = {"..\0"s, "name\0.md"s, "\0"s};
  for (const auto& c : commands) {
    for (const auto& v : values) {
      for (const std::string& path : {v, (audio() / v).string(), (h.tmp.path() / v).string()}) {
        SCOPED_TRACE(fmt::format("{} {}", c.name, log::escaped(path)));
        EXPECT_EQ(h.err(c.name, c.args(path)),
                  fmt::format("invalid args `{}` for command `{}`: {}", c.key, c.name, kNulRefusal));
      }
    }
  }
  // Nothing was written, imported or started.
  EXPECT_TRUE(fs::is_empty(audio()));
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM meetings"), 1);
  EXPECT_FALSE(h.ok("get_capture_health")["isCapturing"].get<bool>());
}

// A path-taking command's arguments are checked whatever their shape: a capture config
// given as the array of its fields, a path in an array, strings nested deeper than any
// path key.
TEST_F(PathArguments, ANulByteAnywhereInAPathTakingCommandsArgumentsIsRefused) {
  auto id = h.meeting("Weekly sync");
  const std::string nul = (audio() / "..\0x.wav"s).string();
  const std::tuple<const char*, nlohmann::json, const char*> cases[] = {
      {"start_capture", {{"config", {nul, false, 0.5}}}, "config"},
      {"start_capture", {{"config", {nul, true, 0.5, "both"}}}, "config"},
      {"import_audio", {{"filePath", nlohmann::json::array({nul})}}, "filePath"},
      {"list_folder", {{"path", "~"}, {"extra", {{"deep", {{{"deeper", {{{"deepest", {nul}}}}}}}}}}}, "deepest"},
      {"export_meeting_markdown", {{"meetingId", id}, {"filePath", (h.tmp.path() / "m.md").string()}, {"x", nul}}, "x"},
      {"read_audio_file", {{"filePath", {{"path", nul}}}}, "path"},
  };
  for (const auto& [command, args, key] : cases) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(h.err(command, args), fmt::format("invalid args `{}` for command `{}`: {}", key, command, kNulRefusal));
  }
  EXPECT_TRUE(fs::is_empty(audio()));
  EXPECT_FALSE(fs::exists(h.tmp.path() / "m.md"));
  EXPECT_FALSE(h.ok("get_capture_health")["isCapturing"].get<bool>());
}

// "..\0" passes a rule that refuses ".." parts, and the open sees "..": four of them lead
// from the audio folder to the key file.
TEST_F(PathArguments, ReadingARecordingCannotClimbOutOfTheAudioFolderThroughNulBytes) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  write_file(h.tmp.path() / "config" / "com.tallywick.app" / "secret.key", key);
  write_file(audio() / "kept.wav", "RIFF");
  const std::string climb = (audio() / "..\0"s / "..\0"s / "config" / "com.tallywick.app" / "secret.key").string();
  auto r = h.call("read_audio_file", {{"filePath", climb}});
  ASSERT_FALSE(r) << *r;
  EXPECT_EQ(r.error().find(base64::encode(key)), std::string::npos);
  EXPECT_NE(r.error().find(kNulRefusal), std::string::npos) << r.error();
}

// ".bashrc\0.md" passes the extension rule of a Markdown export, and the open writes
// ".bashrc"; the same for a user service and a JSON export.
TEST_F(PathArguments, AnExportCannotWriteAnotherNameThroughANulByte) {
  auto id = h.meeting("Weekly sync");
  const fs::path home = h.tmp.path() / "home";
  const auto bashrc = write_file(home / ".bashrc", "export PATH\n");
  const auto profile = write_file(home / ".profile", "umask 022\n");
  fs::create_directories(home / ".config" / "systemd" / "user");
  const std::pair<const char*, fs::path> cases[] = {
      {"export_meeting_markdown", home / ".bashrc\0.md"s},
      {"export_meeting_markdown", home / ".profile\0.txt"s},
      {"export_meeting_markdown", home / ".config" / "systemd" / "user" / "evil.service\0.md"s},
      {"export_meeting_json", home / ".bashrc\0.json"s},
  };
  for (const auto& [command, path] : cases) {
    SCOPED_TRACE(path.string());
    EXPECT_NE(h.err(command, {{"meetingId", id}, {"filePath", path.string()}}).find(kNulRefusal), std::string::npos);
  }
  EXPECT_EQ(read_file(bashrc), "export PATH\n");
  EXPECT_EQ(read_file(profile), "umask 022\n");
  EXPECT_TRUE(fs::is_empty(home / ".config" / "systemd" / "user"));
}

}  // namespace
}  // namespace tw::test
