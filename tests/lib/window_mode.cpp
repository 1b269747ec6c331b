// Window mode under a virtual display: the shell opens its GTK window, the web view loads
// the embedded page through the bridge, and the page's first command arrives.
#include "lib/run.hpp"

#include "lib/application.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace tw;

TEST(WindowMode, TheWebViewLoadsThePageAndCallsACommand) {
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
