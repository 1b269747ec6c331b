// A running application over the headless desktop: its event loop on a thread of its own
// (the "main thread"), a small page, a router, and a temporary data folder.
#pragma once

#include "core/app_config.hpp"
#include "core/application.hpp"
#include "core/assets.hpp"
#include "core/router.hpp"
#include "platform/desktop/headless_desktop.hpp"
#include "shell/setup.hpp"
#include "support/temp_dir.hpp"

#include <memory>
#include <thread>

namespace tw::test {

// A page script stored at a low Brotli quality, so that an answer made by compressing it
// again (at any other quality) is told apart from the stored bytes.
inline std::string stored_script_text() {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "export const value" + std::to_string(i) + " = " + std::to_string(i * 7) + ";\n";
  return text;
}
inline std::vector<std::uint8_t> stored_script_brotli() { return core::brotli_compress(stored_script_text(), 2); }

inline core::AppConfig test_config() {
  core::AppConfig c;
  c.windows.push_back(core::WindowConfig{});
  c.assets.add_file("/index.html", "<!doctype html><title>Tallywick</title><div id=\"app\"></div>");
  c.assets.add_file("/assets/index-abc.js", "console.log('hi')");
  c.assets.add_compressed("/assets/stored-q2.js", stored_script_brotli(), stored_script_text().size());
  c.default_window_icon_png = {0x89, 'P', 'N', 'G'};
  return c;
}

struct ShellFixture {
  TempDir tmp;
  platform::desktop::HeadlessDesktop desktop;
  std::unique_ptr<core::Application> app;
  std::unique_ptr<core::CommandRouter> router;
  std::thread main_thread;
  int exit_code = -1;

  explicit ShellFixture(std::vector<std::string> args = {}) {
    app = std::make_unique<core::Application>(test_config(), desktop, std::move(args), 4);
    router = std::make_unique<core::CommandRouter>(app->workers(), *app);
    desktop.set_window_event_handler([this](const std::string& label, platform::desktop::WindowEvent e) {
      return app->on_window_event(label, e);
    });
  }
  ~ShellFixture() {
    stop_loop();
    router.reset();
    app.reset();
  }

  void start_loop() {
    main_thread = std::thread([this] { exit_code = desktop.run_event_loop({}); });
  }
  void stop_loop() {
    desktop.request_exit(0);
    if (main_thread.joinable()) main_thread.join();
  }

  // Paths for the start-up hook: the executable in tmp/install, data in tmp/user-data.
  shell::ShellPaths paths() const { return paths_under(tmp.path()); }
  static shell::ShellPaths paths_under(std::filesystem::path root) {
    shell::ShellPaths p;
    p.exe_path = [root]() -> std::optional<std::filesystem::path> { return root / "install" / "tallywick"; };
    p.app_data_dir = [root]() -> std::expected<std::filesystem::path, std::string> {
      return root / "user-data" / "com.tallywick.app";
    };
    p.resource_dir = [root]() -> std::expected<std::filesystem::path, std::string> { return root / "install"; };
    return p;
  }
};

}  // namespace tw::test
