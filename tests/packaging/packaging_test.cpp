// The installation as a desktop application: the menu entry, icons and AppStream metadata
// that `cmake --install` lays out, checked with the desktop's own validators; and the Debian
// package that scripts/package makes of the same build: lintian finds nothing, it holds
// exactly the files it should, and a copy unpacked from it starts and answers.
#include "platform/process/process.hpp"
#include "support/running_app.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace tw;

namespace {

struct Ran {
  bool ok = false;
  std::string out;  // standard output and error together
};

Ran run(const std::vector<std::string>& argv) {
  platform::ProcessOptions o;
  o.search_path = true;
  auto r = platform::run_process(argv, o);
  if (!r) return {false, r.error().message};
  return {r->success(), r->stdout_text + r->stderr_text};
}

nlohmann::json app_config() { return nlohmann::json::parse(test::read_file(fs::path(SOURCE_DIR) / "config/tallywick.json")); }

// The value of `key` in the entry's main group.
std::string entry_value(const std::string& entry, const std::string& key) {
  std::istringstream in(entry);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  return {};
}

std::pair<uint32_t, uint32_t> png_size(const fs::path& file) {
  const std::string b = test::read_file(file);
  if (b.size() < 24 || b.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be = [&](std::size_t at) {
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
           uint32_t(uint8_t(b[at + 3]));
  };
  return {be(16), be(20)};
}

const int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// The share/ files under `share`, as both layouts have them: validated, and the icons at
// every size of the theme.
void expect_desktop_files_pass(const fs::path& share) {
  const fs::path entry = share / "applications/com.tallywick.app.desktop";
  const fs::path metainfo = share / "metainfo/com.tallywick.app.metainfo.xml";
  auto valid = run({"desktop-file-validate", entry.string()});
  EXPECT_TRUE(valid.ok && valid.out.empty()) << valid.out;
  auto appstream = run({"appstreamcli", "validate", "--no-net", "--pedantic", metainfo.string()});
  EXPECT_TRUE(appstream.ok) << appstream.out;

  const std::string text = test::read_file(entry);
  EXPECT_EQ(entry_value(text, "Categories"), "AudioVideo;Audio;Recorder;");
  // The class the window shell gives the window, which the desktop matches to this entry.
  EXPECT_EQ(entry_value(text, "StartupWMClass"), TALLYWICK_WM_CLASS);
  EXPECT_EQ(entry_value(text, "Name"), "Tallywick");
  EXPECT_FALSE(entry_value(text, "Keywords").empty());

  // The metadata's release is the configuration's version and date.
  const auto config = app_config();
  const std::string xml = test::read_file(metainfo);
  EXPECT_NE(xml.find(fmt::format("<release version=\"{}\" date=\"{}\"/>", config["version"].get<std::string>(),
                                 config["linux"]["releaseDate"].get<std::string>())),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<launchable type=\"desktop-id\">com.tallywick.app.desktop</launchable>"), std::string::npos);
  EXPECT_NE(xml.find("<content_rating type=\"oars-1.1\">"), std::string::npos);

  for (int size : kIconSizes) {
    const fs::path icon = share / fmt::format("icons/hicolor/{0}x{0}/apps/com.tallywick.app.png", size);
    EXPECT_EQ(png_size(icon), std::make_pair(uint32_t(size), uint32_t(size))) << icon;
  }
}

}  // namespace

// `cmake --install` into a folder whose path needs quoting: the entry names the installed
// program (quoted as the entry format asks) and the folder's own icon, and passes the checks.
TEST(Packaging, TheInstalledMenuEntryAndMetadataPassTheDesktopsChecks) {
  test::TempDir tmp;
  const fs::path prefix = tmp / "Apps & \"Tools\" 100%" / "tallywick";
  auto install = run({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix.string()});
  ASSERT_TRUE(install.ok) << install.out;
  expect_desktop_files_pass(prefix / "share");
  const std::string entry = test::read_file(prefix / "share/applications/com.tallywick.app.desktop");
  std::string quoted = (prefix / "tallywick").string();
  for (auto [from, to] : {std::pair<std::string, std::string>{"\"", "\\\\\""}, {"%", "%%"}})
    for (std::size_t at = 0; (at = quoted.find(from, at)) != std::string::npos; at += to.size()) quoted.replace(at, from.size(), to);
  EXPECT_EQ(entry_value(entry, "Exec"), "\"" + quoted + "\"");
  EXPECT_EQ(entry_value(entry, "Icon"), (prefix / "share/icons/hicolor/256x256/apps/com.tallywick.app.png").string());
  EXPECT_TRUE(fs::is_regular_file(entry_value(entry, "Icon")));
  EXPECT_EQ(nlohmann::json::parse(test::read_file(prefix / "installation.json"))["kind"], "folder");
}

TEST(Packaging, TheDebianPackageIsCleanHoldsItsFilesAndItsUnpackedCopyStarts) {
  test::TempDir tmp;
  auto made = run({SOURCE_DIR "/scripts/package", "--build", BUILD_DIR, "--out", (tmp / "out").string()});
  ASSERT_TRUE(made.ok) << made.out;
  // lintian's report is printed by the script: no error, no warning (the one override the
  // package carries, for /opt, says why).
  EXPECT_EQ(made.out.find("E: "), std::string::npos) << made.out;
  EXPECT_EQ(made.out.find("W: "), std::string::npos) << made.out;
  const auto version = app_config()["version"].get<std::string>();
  const fs::path deb = tmp / "out" / fmt::format("tallywick_{}_amd64.deb", version);
  ASSERT_TRUE(fs::is_regular_file(deb)) << made.out;

  // Its files, exactly.
  auto list = run({"sh", "-c", "dpkg-deb --fsys-tarfile \"$0\" | tar -t | grep -v '/$'", deb.string()});
  ASSERT_TRUE(list.ok) << list.out;
  std::set<std::string> files;
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) files.insert(line.starts_with("./") ? line.substr(2) : line);
  std::set<std::string> expected = {
      "opt/tallywick/tallywick",
      "opt/tallywick/installation.json",
      "opt/tallywick/bin/whisper-cli",
      "opt/tallywick/bin/llama-cli",
      "opt/tallywick/licenses/whisper.cpp.txt",
      "opt/tallywick/licenses/llama.cpp.txt",
      "opt/tallywick/icons/32x32.png",
      "opt/tallywick/icons/128x128.png",
      "opt/tallywick/icons/128x128@2x.png",
      "usr/bin/tallywick",
      "usr/share/applications/com.tallywick.app.desktop",
      "usr/share/metainfo/com.tallywick.app.metainfo.xml",
      "usr/share/doc/tallywick/copyright",
      "usr/share/doc/tallywick/changelog.gz",
      "usr/share/man/man1/tallywick.1.gz",
      "usr/share/lintian/overrides/tallywick",
  };
#ifdef TALLYWICK_HAVE_DESKTOP_MODULE
  expected.insert("opt/tallywick/libtallywick-desktop-gtk.so");
#endif
  for (int size : kIconSizes) expected.insert(fmt::format("usr/share/icons/hicolor/{0}x{0}/apps/com.tallywick.app.png", size));
  EXPECT_EQ(files, expected);

  // Its dependencies: the libraries found by dpkg-shlibdeps and what the program reads or runs.
  auto depends = run({"dpkg-deb", "-f", deb.string(), "Depends"});
  ASSERT_TRUE(depends.ok);
  for (const char* p : {"hunspell-en-us", "xdg-utils", "libpulse0", "libcurl4", "libsqlite3-0"})
    EXPECT_NE(depends.out.find(p), std::string::npos) << p << " in " << depends.out;
#ifdef TALLYWICK_HAVE_DESKTOP_MODULE
  EXPECT_NE(depends.out.find("libwebkit2gtk-4.1-0"), std::string::npos) << depends.out;
#endif
  auto maintainer = run({"dpkg-deb", "-f", deb.string(), "Maintainer"});
  EXPECT_EQ(maintainer.out, app_config()["linux"]["maintainer"].get<std::string>() + "\n");

  // A copy unpacked from it: the link, the system's menu entry, a copy the package manager
  // owns; it starts in serve mode, answers, and leaves its updates to the package manager.
  const fs::path root = tmp / "root";
  auto unpacked = run({"dpkg", "-x", deb.string(), root.string()});
  ASSERT_TRUE(unpacked.ok) << unpacked.out;
  EXPECT_EQ(fs::read_symlink(root / "usr/bin/tallywick"), "/opt/tallywick/tallywick");
  expect_desktop_files_pass(root / "usr/share");
  const std::string entry = test::read_file(root / "usr/share/applications/com.tallywick.app.desktop");
  EXPECT_EQ(entry_value(entry, "Exec"), "tallywick");
  EXPECT_EQ(entry_value(entry, "Icon"), "com.tallywick.app");
  auto marker = nlohmann::json::parse(test::read_file(root / "opt/tallywick/installation.json"));
  EXPECT_EQ(marker["kind"], "package");
  EXPECT_EQ(marker["version"], version);

  test::TempDir home;
  test::RunningApp app(home.path(), (root / "opt/tallywick/tallywick").string());
  ASSERT_TRUE(app.wait_for_address());
  auto r = app.call("get_app_mode", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(nlohmann::json::parse(r->body)["is_portable"], false);
  r = app.call("plugin%3Aupdater%7Ccheck", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "Update check failed: " + (root / "opt/tallywick").string() +
                         " was installed by the system's package manager, which brings its updates, so it is not "
                         "replaced from here; no update server was asked");
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(), 0);
}
