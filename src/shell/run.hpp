// Process entry and run: the web-view runtime check of window mode, logging, the proxy
// environment, the configuration (built on an 8 MiB thread), the router, the bridge, the
// desktop shell and its event loop with the start-up hook.
#pragma once

#include "core/router.hpp"
#include "core/self_update.hpp"
#include "platform/desktop/desktop.hpp"
#include "shell/bridge.hpp"
#include "shell/setup.hpp"

#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::shell {

// What the program adds to the shell: its commands and the start-up steps of the
// subsystems built around it.
struct ShellExtensions {
  std::function<void(core::CommandRouter&)> register_commands;
  StartupSeams seams;
  // The updater plug-in's implementation; unset, the update check finds nothing.
  core::SelfUpdateFactory make_self_update;
};

// The process's surroundings; tests replace them.
struct ProcessDeps {
  std::function<bool()> display_available;
  std::function<std::expected<std::string, std::string>()> webview_runtime;
  std::function<bool(const std::string&, const std::string&)> show_error_box;
  // Window mode (true) or serve mode (false).
  std::function<std::expected<std::unique_ptr<platform::desktop::Desktop>, std::string>(bool)> make_desktop;
  ShellPaths paths;
  std::function<std::optional<std::string>(const char*)> getenv;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // Called on the main thread once the hook has run and the bridge serves (tests).
  std::function<void(core::Application&, Bridge&)> on_ready;
  // A real process ends at once after its loop (background workers end with it) and
  // turns SIGINT/SIGTERM into an orderly exit.
  bool real_process = false;
  BridgeOptions bridge;
};

ProcessDeps default_process_deps();

// The six lines shown when the web-view runtime is missing.
std::string missing_runtime_text();
inline constexpr const char* kMissingRuntimeCaption = "Tallywick - Missing Dependency";

// Serve mode's line with the page's address and its token, "Tallywick bridge: {page_url}",
// on `out` (standard output, where the log writes too). The user copies it from there.
void print_bridge_address(std::ostream& out, std::string_view page_url);

// The options the program takes, as `--help` prints them.
std::string usage_text();
// `--help` (or `-h`) prints the usage on `out` and answers 0; any argument other than the
// known options is refused on `err` with the usage and answers 2; nothing = start.
std::optional<int> answer_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The process entry: exit code 0 after "quit", 1 without the web-view runtime in window
// mode, 101 when start-up fails, 0 after `--help` and 2 for an unknown option.
// Ends every child process the program still runs and refuses new ones (at quit).
void end_child_processes_for_exit();

// The real process's first step, before any thread exists: SIGINT and SIGTERM blocked (a
// watcher thread turns them into "Quit"), files and folders created private to the user.
void prepare_real_process();

int process_main(int argc, char** argv, ShellExtensions extensions);
int process_main(const std::vector<std::string>& args, ShellExtensions extensions, ProcessDeps deps);

}  // namespace tw::shell
