// Start at log-in through the XDG autostart entry.
#include "autostart/autostart.hpp"

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tw;
namespace fs = std::filesystem;

namespace {
autostart::AutostartEnv env_in(const test::TempDir& tmp, fs::path exe = "/opt/Tally Wick/tallywick") {
  autostart::AutostartEnv e;
  e.config_home = tmp / "config";
  e.exe_path = [exe]() -> std::expected<fs::path, std::string> { return exe; };
  return e;
}
fs::path entry(const test::TempDir& tmp) { return tmp / "config" / "autostart" / "Tallywick.desktop"; }
}  // namespace

TEST(Autostart, EnablingWritesTheEntryWithTheQuotedPathAndMinimized) {
  test::TempDir tmp;
  test::LogCapture logs;
  ASSERT_TRUE(autostart::set_autostart(true, env_in(tmp)));
  std::string text = test::read_file(entry(tmp));
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/Tally Wick/tallywick\" --minimized\n"), std::string::npos);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_TRUE(logs.contains(log::Level::Info, "Auto-start enabled: \"/opt/Tally Wick/tallywick\" --minimized"));
  EXPECT_TRUE(autostart::autostart_present(env_in(tmp)));
}

TEST(Autostart, ExecQuotingEscapesSpecialCharacters) {
  EXPECT_EQ(autostart::exec_line("/a/b"), "\"/a/b\" --minimized");
  EXPECT_EQ(autostart::exec_line("/a$b/100%/q\"x"), "\"/a\\\\$b/100%%/q\\\\\"x\" --minimized");
}

TEST(Autostart, AnExistingEntryIsLeftAsItIs) {
  test::TempDir tmp;
  test::write_file(entry(tmp), "[Desktop Entry]\nExec=\"/old/place/tallywick\" --minimized\n");
  ASSERT_TRUE(autostart::set_autostart(true, env_in(tmp)));
  EXPECT_NE(test::read_file(entry(tmp)).find("/old/place/"), std::string::npos);
}

TEST(Autostart, DisablingRemovesTheEntryAndAnAbsentOneIsSuccess) {
  test::TempDir tmp;
  test::LogCapture logs;
  ASSERT_TRUE(autostart::set_autostart(false, env_in(tmp)));
  EXPECT_FALSE(logs.contains("Auto-start disabled"));
  ASSERT_TRUE(autostart::set_autostart(true, env_in(tmp)));
  ASSERT_TRUE(autostart::set_autostart(false, env_in(tmp)));
  EXPECT_FALSE(fs::exists(entry(tmp)));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Auto-start disabled"));
}

TEST(Autostart, DisablingReportsAnEntryThatCannotBeRemoved) {
  test::TempDir tmp;
  ASSERT_TRUE(autostart::set_autostart(true, env_in(tmp)));
  auto e = env_in(tmp);
  e.remove_entry = [](const fs::path&) { return std::make_error_code(std::errc::permission_denied); };
  auto r = autostart::set_autostart(false, e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to remove registry value: Permission denied");
  EXPECT_TRUE(fs::exists(entry(tmp)));
  if (geteuid() != 0) {
    // The real thing: a folder that may not be written.
    chmod((tmp / "config" / "autostart").c_str(), 0500);
    auto real = autostart::set_autostart(false, env_in(tmp));
    chmod((tmp / "config" / "autostart").c_str(), 0700);
    EXPECT_FALSE(real);
  }
}

TEST(Autostart, EnablingFailures) {
  test::TempDir tmp;
  auto e = env_in(tmp);
  e.exe_path = []() -> std::expected<fs::path, std::string> { return std::unexpected("no such file"); };
  auto no_exe = autostart::set_autostart(true, e);
  ASSERT_FALSE(no_exe);
  EXPECT_EQ(no_exe.error(), "Failed to get current exe path: no such file");
  test::write_file(tmp / "config" / "autostart", "a file, not a folder");
  auto r = autostart::set_autostart(true, env_in(tmp));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to open registry Run key: ")) << r.error();
}
