// Window mode under a virtual display: the shell opens its GTK window, the web view loads
// the embedded page through the bridge, and the page's first command arrives.
#include "lib/run.hpp"

#include "lib/app_config.hpp"
#include "lib/application.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

using namespace tw;
namespace fs = std::filesystem;

namespace {

// Runs window mode until the page's first command arrives; the page's call ends the run.
void run_window_until_the_page_calls() {
  ASSERT_TRUE(platform::desktop::display_available()) << "run under xvfb-run";
  test::TempDir tmp;
  std::atomic<bool> page_called{false};
  std::atomic<lib::Application*> running{nullptr};

  lib::ShellExtensions ext;
  ext.register_commands = [&](lib::CommandRouter& router) {
    // The page asks for the application mode first; answering it proves the chain.
    router.add("get_app_mode", [&](lib::CommandContext& ctx) -> lib::CommandReply {
      page_called = true;
      ctx.app().exit(0);
      return std::string(R"({"is_portable":false,"data_dir":""})");
    });
  };
  ext.seams.set_autostart = [](bool) -> std::expected<void, std::string> { return {}; };

  lib::ProcessDeps deps = lib::default_process_deps();
  deps.real_process = false;
  auto root = tmp.path();
  deps.paths.app_data_dir = [root]() -> std::expected<std::filesystem::path, std::string> { return root / "data"; };
  deps.paths.resource_dir = [root]() -> std::expected<std::filesystem::path, std::string> { return root; };
  deps.on_ready = [&](lib::Application& app, lib::Bridge&) {
    running = &app;
    EXPECT_TRUE(app.desktop().has_window("main"));
    EXPECT_TRUE(app.desktop().has_tray("main"));
  };
  // A watchdog so a page that never loads fails the test instead of hanging it.
  std::thread watchdog([&] {
    for (int i = 0; i < 900 && !page_called; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!page_called && running) running.load()->exit(3);
  });
  int code = lib::process_main({}, ext, deps);
  page_called = page_called.load() || false;
  watchdog.join();
  EXPECT_TRUE(page_called);
  EXPECT_EQ(code, 0);
}

// The tray image folders in `dir` (GTK may keep folders of its own there too).
std::vector<fs::path> icon_folders(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("tallywick-icons-")) found.push_back(e.path());
  return found;
}

}  // namespace

// Run by CTest inside a D-Bus session bus, as on a desktop.
TEST(WindowMode, TheWebViewLoadsThePageAndCallsACommand) { run_window_until_the_page_calls(); }

// Run by CTest with a session bus address where no bus listens (its own CTest entry): the
// tray is not shown, a warning says why, and the window works.
TEST(WindowModeWithoutSessionBus, TheWindowWorksWithoutATray) {
  test::LogCapture logs;
  run_window_until_the_page_calls();
  EXPECT_TRUE(logs.contains(log::Level::Warn, "No D-Bus session bus")) << "was a session bus reachable?";
}

// The tray image is written where only this user can reach it: a fresh folder in the
// user's runtime folder, never a folder of a predictable name in the shared temporary one.
TEST(WindowMode, TheTrayImageGoesToAPrivateFolder) {
  ASSERT_TRUE(platform::desktop::display_available()) << "run under xvfb-run";
  test::TempDir tmp;
  const fs::path runtime = tmp.path() / "runtime";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  // Planted by someone else before the application started.
  const fs::path planted = fs::temp_directory_path() / fmt::format("tallywick-icons-{}", ::getpid());
  fs::create_directories(planted);

  const char* old_runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old_runtime ? old_runtime : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  {
    auto desktop = platform::desktop::make_gtk_desktop();
    ASSERT_TRUE(desktop) << desktop.error();
    platform::desktop::TrayOptions tray;
    tray.id = "main";
    tray.tooltip = "Ostrevin";
    tray.icon_png = lib::build_application_context().default_window_icon_png;
    ASSERT_FALSE(tray.icon_png.empty());
    ASSERT_TRUE((*desktop)->create_tray(tray));

    EXPECT_TRUE(fs::is_empty(planted));
    auto folders = icon_folders(runtime);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_NE(folders[0].filename(), planted.filename());
    struct stat st{};
    ASSERT_EQ(::stat(folders[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ifstream in(folders[0] / "tallywick-tray.png", std::ios::binary);
    std::vector<std::uint8_t> written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(written, tray.icon_png);
  }
  // The folder goes with the desktop.
  EXPECT_TRUE(icon_folders(runtime).empty());
  if (old_runtime) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  fs::remove_all(planted);
}

TEST(WindowMode, AMissingWebViewRuntimeEndsWithCodeOne) {
  lib::ProcessDeps deps = lib::default_process_deps();
  deps.real_process = false;
  deps.webview_runtime = []() -> std::expected<std::string, std::string> { return std::unexpected("missing"); };
  std::string caption;
  deps.show_error_box = [&](const std::string& c, const std::string&) {
    caption = c;
    return true;
  };
  std::ostringstream err;
  deps.err = &err;
  EXPECT_EQ(lib::process_main({}, {}, deps), 1);
  EXPECT_EQ(caption, "Tallywick - Missing Dependency");
  EXPECT_NE(err.str().find("restart Tallywick."), std::string::npos);
}

TEST(WindowMode, TheRealRuntimeCheckFindsWebKitGtk) {
  auto v = platform::desktop::webview_runtime_version();
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->substr(0, 2), "2.");
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
