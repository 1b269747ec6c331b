// The program's run from the command line to the exit: start-up, the event loop, and the
// quit in its order (stop signal, recording, children, bridge, database).
#include "shell/run.hpp"

#include "autostart/autostart.hpp"
#include "common/file_checks.hpp"
#include "common/log.hpp"
#include "common/quit.hpp"
#include "common/scratch.hpp"
#include "core/app_config.hpp"
#include "core/application.hpp"
#include "net/proxy.hpp"
#include "platform/desktop/headless_desktop.hpp"
#include "platform/process/process.hpp"
#include "shell/app_context.hpp"
#include "storage/database.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

namespace tw::shell {

namespace {

constexpr const char* kRunTarget = "tallywick_lib";
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<core::AppConfig> config;
  std::string error;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->config = build_application_context();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

// Builds the configuration on a thread of its own with an 8 MiB stack.
std::expected<core::AppConfig, std::string> build_context_on_thread(std::ostream& err, int& exit_code) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  ContextJob job;
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    err << "unable to create thread with 8MiB stack: " << std::strerror(rc) << "\n";
    exit_code = 101;
    return std::unexpected(std::string("thread"));
  }
  pthread_setname_np(thread, "tw-app-context");
  pthread_join(thread, nullptr);
  if (!job.config) {
    err << "the generated application context failed during creation: " << job.error << "\n";
    exit_code = 101;
    return std::unexpected(job.error);
  }
  return std::move(*job.config);
}

// SIGINT and SIGTERM, the two requests to quit from outside.
sigset_t quit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Turns SIGINT/SIGTERM into the same orderly exit as the tray's "Quit". The signals are
// blocked in every thread (prepare_real_process), so only this thread's sigwait sees them;
// one that arrives before the loop runs stays pending until then.
void start_signal_watcher(core::Application& app) {
  std::thread([&app] {
    const sigset_t set = quit_signals();
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    log::info(kRunTarget, "Received a request to quit", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}});
    app.exit(0);
  }).detach();
}

// The bridge's port of the previous start, kept in the data folder: the page's origin, and
// with it everything the page keeps in the browser (the first-run flag among it), stays the
// same from one start to the next.
constexpr const char* kBridgePortFile = "bridge-port";

std::optional<std::filesystem::path> data_folder_of(const ShellPaths& paths) {
  if (auto p = portable_data_dir(paths)) return *p;
  if (!paths.app_data_dir) return std::nullopt;
  auto d = paths.app_data_dir();
  if (!d) return std::nullopt;
  return *d;
}

int previous_bridge_port(const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return 0;
  std::ifstream in(*data_dir / kBridgePortFile);
  std::string text;
  if (!in || !std::getline(in, text)) return 0;
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  int port = std::stoi(text);
  return port >= 1024 && port <= 65535 ? port : 0;
}

// Written once the start-up hook holds the data folder, so a second instance refused there
// never replaces the running one's port.
void remember_bridge_port(const std::optional<std::filesystem::path>& data_dir, int port) {
  if (!data_dir || port <= 0) return;
  std::error_code ec;
  const auto file = *data_dir / kBridgePortFile;
  const auto part = *data_dir / (std::string(kBridgePortFile) + ".part");
  if (!files::write_own_file(part, fmt::format("{}\n", port))) return;
  std::filesystem::rename(part, file, ec);
  if (ec) log::warn(kRunTarget, "Could not keep the bridge's port for the next start", {{"error", ec.message()}});
}

}  // namespace

void print_bridge_address(std::ostream& out, std::string_view page_url) {
  log::write_whole_line(out, fmt::format("Tallywick bridge: {}", page_url));
}

void end_child_processes_for_exit() {
  const std::size_t ended = platform::end_all_children();
  if (ended > 0) log::info(kRunTarget, "Ended the running child processes before exit", {{"count", ended}});
}

namespace {

// How long a quit waits for the requests the bridge is still serving. A request stuck for
// good (on a file, a device or a child process) must not keep the program from ending;
// what it would have answered is lost with the process, which ends without running its
// destructors anyway.
constexpr auto kQuitWaitForRequests = std::chrono::seconds(5);
// How long a quit waits for a database operation still running before the checkpoint.
constexpr auto kQuitWaitForDatabase = std::chrono::milliseconds(3000);

// Stops the bridge, waiting for the requests in flight at most kQuitWaitForRequests when
// the process is about to end (`bounded`); otherwise for as long as they take.
void stop_bridge_for_exit(Bridge& bridge, bool bounded) {
  if (!bounded) {
    bridge.stop();
    return;
  }
  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  // The thread is left behind when the wait runs out: the process ends right after.
  std::thread([&bridge, stopped] {
    bridge.stop();
    stopped->set_value();
  }).detach();
  if (done.wait_for(kQuitWaitForRequests) != std::future_status::ready)
    log::warn(kRunTarget, "Quitting although requests are still being served",
              {{"waited_secs", static_cast<int64_t>(kQuitWaitForRequests.count())}});
}

// The main window on the bridge's page, as the configuration's first window describes it.
std::expected<void, std::string> open_main_window(core::Application& app, platform::desktop::Desktop& shell,
                                                  const Bridge& bridge) {
  const core::WindowConfig& w = app.config().windows.front();
  platform::desktop::WindowOptions options;
  options.label = w.label;
  options.title = w.title;
  options.width = w.width;
  options.height = w.height;
  options.url = bridge.page_url();
  options.visible = w.visible;
  options.resizable = w.resizable;
  options.zoom_hotkeys_enabled = w.zoom_hotkeys_enabled;
  options.icon_png = app.config().default_window_icon_png;
  return shell.create_window(options);
}

// The event loop until the program ends; the start-up hook (the set-up with
// `setup_options`) runs first in it. Its exit code, 101 when the set-up failed.
int run_event_loop(core::Application& app, platform::desktop::Desktop& shell, Bridge& bridge, bool window_mode,
                   const std::optional<std::filesystem::path>& data_dir, const SetupOptions& setup_options,
                   ProcessDeps& deps, std::ostream& out, std::ostream& err) {
  bool setup_failed = false;
  if (deps.real_process) start_signal_watcher(app);
  int code = shell.run_event_loop([&] {
    if (auto r = setup_app(app, setup_options); !r) {
      err << "Failed to setup app: " << r.error() << "\n";
      err.flush();
      setup_failed = true;
      shell.request_exit(101);
      return;
    }
    remember_bridge_port(data_dir, bridge.port());
    if (!window_mode) {
      // The address with its token goes to standard output only, never to the log.
      print_bridge_address(out, bridge.page_url());
    }
    // The program runs: an earlier update's leftovers (the previous installation) can go.
    if (auto updater = app.self_update())
      boost::asio::post(app.blocking(), [updater] { updater->started(); });
    if (deps.on_ready) deps.on_ready(app, bridge);
  });
  if (setup_failed) code = 101;
  return code;
}

// The quit, in its order: the stop signal that every long job checks, the recording, the
// children, the bridge, then the database.
void quit_in_order(core::Application& app, Bridge& bridge, ShellExtensions& ext, ProcessDeps& deps) {
  // From here on every long job ends at its next step (a flow, an import, an export, a
  // download within a second, rather than hold up the bridge's last answers), no child
  // starts, the temporary files being written go, and the children ended below report
  // their runs as cancelled: nothing a run cut short by the quit made is stored.
  // Process-wide and for good: only the real process quits here.
  if (deps.real_process) common::request_quit();
  // The recording is finalised first: the bridge may still wait for commands in flight.
  // A capture that such a command started meanwhile is stopped after the bridge.
  if (auto state = app.state()) {
    if (ext.seams.stop_meeting_detection) ext.seams.stop_meeting_detection(*state);
    state->recorder.stop_before_exit();
  }
  // The programs the flows run (a recogniser takes minutes of a full core) end now: the
  // requests that wait for them answer at once.
  if (deps.real_process) end_child_processes_for_exit();
  stop_bridge_for_exit(bridge, deps.real_process);
  if (auto state = app.state()) state->recorder.stop_before_exit();
  if (deps.real_process) {
    end_child_processes_for_exit();
    scratch::remove_root();
    // The requests are answered and the children gone: the library goes into tallywick.db
    // itself, which a backup may then copy alone.
    storage::close_databases_for_exit(kQuitWaitForDatabase);
  }
}

// A restart runs the executable that lay at its path at the start, with the same options;
// returns only when the exec failed.
void restart_process(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& exe_at_start) {
  std::vector<char*> argv;
  std::string exe = exe_at_start ? exe_at_start->string() : std::string("/proc/self/exe");
  std::vector<std::string> copy = args;
  argv.push_back(exe.data());
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  execv(exe.c_str(), argv.data());
}

int run(const std::vector<std::string>& args, bool window_mode, ShellExtensions& ext, ProcessDeps& deps) {
  std::ostream& out = deps.out ? *deps.out : std::cout;
  std::ostream& err = deps.err ? *deps.err : std::cerr;

  // 1-2. Logging, then the first line.
  log::init_from_env();
  log::info(kRunTarget, fmt::format("{} starting up", core::kProductName));

  // 3. Proxy environment, before any other thread or HTTP client exists.
  net::derive_proxy_environment();

  // 5. The configuration on its own thread.
  int exit_code = 0;
  auto config = build_context_on_thread(err, exit_code);
  if (!config) return exit_code;
  // The application's failures name it as its configuration does.
  const std::string failed_running = fmt::format("error while running {}: ", config->product_name);

  auto desktop = deps.make_desktop(window_mode);
  if (!desktop) {
    err << failed_running << desktop.error() << "\n";
    return 101;
  }
  platform::desktop::Desktop& shell = **desktop;

  // The executable as it is now: a restart runs what lies at this path then, which after an
  // update is the new version (the process's own link follows the old file to where the
  // update moved it).
  std::optional<std::filesystem::path> exe_at_start = deps.paths.exe_path ? deps.paths.exe_path() : std::nullopt;

  // 4. The hooks: window events, the router with the program's commands.
  core::Application app(std::move(*config), shell, args);
  if (ext.make_self_update) app.set_self_update(ext.make_self_update(app.config(), exe_at_start));
  shell.set_window_event_handler(
      [&app](const std::string& label, platform::desktop::WindowEvent e) { return app.on_window_event(label, e); });
  core::CommandRouter router(app.workers(), app);
  if (ext.register_commands) ext.register_commands(router);

  const std::optional<std::filesystem::path> data_dir = data_folder_of(deps.paths);
  BridgeOptions bridge_options = deps.bridge;
  if (bridge_options.port == 0 && bridge_options.preferred_port == 0)
    bridge_options.preferred_port = previous_bridge_port(data_dir);
  Bridge bridge(app, router, bridge_options);
  if (auto r = bridge.start(); !r) {
    err << failed_running << r.error() << "\n";
    return 101;
  }

  // 6. The main window, then the event loop.
  if (window_mode) {
    if (auto r = open_main_window(app, shell, bridge); !r) {
      err << failed_running << r.error() << "\n";
      bridge.stop();
      return 101;
    }
  }
  SetupOptions setup_options{deps.paths, ext.seams, deps.getenv};
  if (!setup_options.seams.set_autostart)
    setup_options.seams.set_autostart = [](bool enabled) { return autostart::set_autostart(enabled); };
  const int code = run_event_loop(app, shell, bridge, window_mode, data_dir, setup_options, deps, out, err);
  quit_in_order(app, bridge, ext, deps);

  if (app.restart_requested() && deps.real_process) restart_process(args, exe_at_start);
  if (deps.real_process) {
    // Background workers are not waited for: they end with the process.
    out.flush();
    err.flush();
    std::fflush(nullptr);
    _exit(code);
  }
  return code;
}

}  // namespace

std::string missing_runtime_text() {
  return "WebKitGTK 4.1 (libwebkit2gtk-4.1) is required but not installed.\n"
         "\n"
         "Please install it with your package manager, for example:\n"
         "sudo apt-get install libwebkit2gtk-4.1-0\n"
         "\n"
         "After installing WebKitGTK, restart Tallywick.";
}

ProcessDeps default_process_deps() {
  ProcessDeps d;
  d.display_available = platform::desktop::display_available;
  d.webview_runtime = platform::desktop::webview_runtime_version;
  d.show_error_box = platform::desktop::show_error_box;
  d.make_desktop = [](bool window) -> std::expected<std::unique_ptr<platform::desktop::Desktop>, std::string> {
    if (window) return platform::desktop::make_gtk_desktop();
    // Serve mode on a desktop: no window, but the desktop's own file chooser answers the
    // page's dialogs (and the tray icon is a real one).
    if (platform::desktop::display_available()) {
      if (auto gtk = platform::desktop::make_gtk_desktop()) return gtk;
    }
    // A long-running server: no record of past requests, so tooltips set again and again
    // do not pile up.
    return std::unique_ptr<platform::desktop::Desktop>(new platform::desktop::HeadlessDesktop(false));
  };
  d.paths = default_shell_paths(core::kIdentifier);
  d.real_process = true;
  return d;
}

void prepare_real_process() {
  // Files and folders the program makes are the user's alone (database, recordings,
  // transcripts, exports).
  ::umask(077);
  // Blocked before any thread exists (libraries start threads of their own, for example
  // while the desktop's proxy settings are read), so that every later thread inherits the
  // mask and the signals reach only the watcher.
  const sigset_t set = quit_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string usage_text() {
  return "Usage: tallywick [--serve] [--minimized]\n"
         "\n"
         "Tallywick, the local-first meeting recorder. Without options it opens its window when a\n"
         "display is available, and serves its page to a browser otherwise.\n"
         "\n"
         "Options:\n"
         "  --serve      open no window: print the page's address (with this start's access\n"
         "               token) and serve the page to a browser on this machine; Ctrl+C stops it\n"
         "  --minimized  start with the window out of sight: hidden to the tray icon when the\n"
         "               desktop shows one, else minimised (start at log-in uses it)\n"
         "  -h, --help   print this text and exit\n";
}

std::optional<int> answer_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      out << usage_text();
      out.flush();
      return 0;
    }
  }
  for (const auto& a : args) {
    if (a == "--serve" || a == "--minimized") continue;
    err << "tallywick: unknown option '" << a << "'\n\n" << usage_text();
    err.flush();
    return 2;
  }
  return std::nullopt;
}

int process_main(const std::vector<std::string>& args, ShellExtensions extensions, ProcessDeps deps) {
  // Help and wrong options are answered before anything starts: no data folder, no log.
  if (auto code = answer_command_line(args, deps.out ? *deps.out : std::cout, deps.err ? *deps.err : std::cerr))
    return *code;
  if (deps.real_process) prepare_real_process();
  bool serve = false;
  for (const auto& a : args)
    if (a == "--serve") serve = true;
  bool window_mode = !serve && deps.display_available && deps.display_available();
  if (window_mode) {
    // The web-view runtime check comes before anything else starts, logging included.
    auto runtime = deps.webview_runtime ? deps.webview_runtime() : std::unexpected(std::string("no check"));
    if (!runtime) {
      std::ostream& err = deps.err ? *deps.err : std::cerr;
      err << kMissingRuntimeCaption << "\n" << missing_runtime_text() << "\n";
      if (deps.show_error_box) deps.show_error_box(kMissingRuntimeCaption, missing_runtime_text());
      return 1;
    }
  }
  return run(args, window_mode, extensions, deps);
}

int process_main(int argc, char** argv, ShellExtensions extensions) {
  prepare_real_process();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return process_main(args, std::move(extensions), default_process_deps());
}

}  // namespace tw::shell
