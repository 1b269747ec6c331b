// setup_app and the data-folder helpers it uses.
#include "shell/setup.hpp"

#include "common/file_checks.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/scratch.hpp"
#include "core/app_config.hpp"
#include "core/application.hpp"
#include "core/download_sources.hpp"
#include "recorder/recorder.hpp"
#include "records/json.hpp"
#include "storage/database.hpp"
#include "storage/meetings.hpp"
#include "storage/settings_repo.hpp"
#include "storage/telemetry_repo.hpp"

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

namespace tw::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSetupTarget = "tallywick_lib";
constexpr std::string_view kWhisperCli = "whisper-cli";

std::optional<std::string> process_getenv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

const std::string_view kPortableNotice =
    "=== Tallywick Data Folder ===\r\n"
    "\r\n"
    "This folder contains ALL your Tallywick data:\r\n"
    "  - tallywick.db  (meetings, transcripts, settings)\r\n"
    "  - audio/       (recorded meeting audio files)\r\n"
    "  - models/      (AI models for transcription)\r\n"
    "  - bin/         (processing tools)\r\n"
    "\r\n"
    "DO NOT DELETE this folder or its contents.\r\n"
    "Deleting it will permanently lose all your recordings.\r\n";

ShellPaths default_shell_paths(std::string_view identifier) {
  ShellPaths p;
  p.exe_path = []() -> std::optional<fs::path> {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe;
  };
  p.app_data_dir = [id = std::string(identifier)]() -> std::expected<fs::path, std::string> {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / id;
    const char* home = std::getenv("HOME");
    if (!home || !*home || !fs::path(home).is_absolute()) return std::unexpected(std::string("unknown path"));
    return fs::path(home) / ".local" / "share" / id;
  };
  p.resource_dir = [exe = p.exe_path]() -> std::expected<fs::path, std::string> {
    auto e = exe();
    if (!e || !e->has_parent_path()) return std::unexpected(std::string("unknown path"));
    return e->parent_path();
  };
  return p;
}

std::optional<fs::path> portable_data_dir(const ShellPaths& paths) {
  auto exe = paths.exe_path ? paths.exe_path() : std::nullopt;
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  fs::path parent = exe->parent_path();
  std::error_code ec;
  if (!path_exists(parent / ".portable")) return std::nullopt;
  fs::path data = parent / "data";
  fs::create_directories(data, ec);
  if (ec || !fs::is_directory(data, ec)) return std::nullopt;
  return data;
}

std::expected<std::shared_ptr<void>, std::string> lock_data_folder(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec || !fs::is_directory(data_dir, ec)) return std::shared_ptr<void>();
  std::shared_ptr<void> handle;
  int fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // flock, not fcntl: a lock held through another open file is refused in this process
  // too, and close-on-exec releases it when the program restarts itself.
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    handle = std::shared_ptr<void>(new int(fd), [](int* p) {
      ::close(*p);
      delete p;
    });
  } else if (fd >= 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return std::unexpected(fmt::format(
          "Tallywick is already running with the data folder {}; only one instance may use it at a time",
          data_dir.string()));
    log::warn(kSetupTarget, "Cannot lock the data folder", {{"error", std::strerror(err)}});
  }
  // Earlier versions left the folder readable by every local user.
  fs::permissions(data_dir, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ec);
  return handle;
}

void write_portable_notice(const fs::path& data_dir) {
  fs::path notice = data_dir / "DO_NOT_DELETE.txt";
  std::error_code ec;
  if (fs::exists(notice, ec) || ec) return;
  (void)files::write_own_file(notice, kPortableNotice);
}

void copy_bundled_tools(const std::optional<fs::path>& resource_dir, const fs::path& data_dir) {
  if (!resource_dir) return;
  fs::path source = *resource_dir / "bin";
  fs::path target = data_dir / "bin";
  std::error_code ec;
  fs::create_directories(target, ec);
  if (!path_exists(source)) return;
  if (path_exists(target / kWhisperCli)) return;
  log::info(kSetupTarget, "Copying bundled whisper-cli to app data directory");
  fs::directory_iterator it(source, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path name = it->path().filename();
    std::error_code e;
    if (path_exists(target / name)) continue;
    // Plain files only: a folder is not descended into, and its copy attempt fails.
    if (fs::is_directory(it->path(), e)) {
      log::warn(kSetupTarget, "Failed to copy bundled file: Is a directory", {{"file", name.string()}});
      continue;
    }
    fs::copy_file(it->path(), target / name, fs::copy_options::none, e);
    if (e) log::warn(kSetupTarget, fmt::format("Failed to copy bundled file: {}", e.message()), {{"file", name.string()}});
  }
}

bool started_minimized(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--minimized") return true;
  return false;
}

namespace {

using Getenv = std::function<std::optional<std::string>(const char*)>;

// The data folder in use and whether it is the portable one.
struct DataFolder {
  fs::path dir;
  bool portable = false;
  std::shared_ptr<void> lock;
};

// 1. The data folder (portable or per-user), held by this process alone from here on.
std::expected<DataFolder, std::string> open_data_folder(const ShellPaths& paths) {
  DataFolder folder;
  if (auto p = portable_data_dir(paths)) {
    folder.portable = true;
    folder.dir = *p;
    log::info(kSetupTarget, "Running in PORTABLE mode", {{"portable_dir", folder.dir.string()}});
  } else {
    auto d = paths.app_data_dir ? paths.app_data_dir() : std::unexpected(std::string("unknown path"));
    if (!d) return std::unexpected(fmt::format("Failed to resolve app data directory: {}", d.error()));
    folder.dir = *d;
  }
  // One process per data folder: a second one would recover the first's recording in
  // progress as an orphan.
  auto lock = lock_data_folder(folder.dir);
  if (!lock) return std::unexpected(lock.error());
  folder.lock = std::move(*lock);
  // The folder is this instance's now: what an interrupted run left in its scratch root
  // (chunk recordings of a recogniser run cut short) goes.
  scratch::open_root(folder.dir);
  return folder;
}

// Why the start ends when the state cannot be built, and what the user can do about it. A
// database that cannot be opened is named and left exactly as it is: it may be the only
// copy of the library, so it is never reset or replaced here.
std::string state_failure_text(const fs::path& data_dir, const records::StorageError& e) {
  const std::string failure = fmt::format("Failed to initialize application state: {}", e.message());
  if (e.kind != records::StorageError::Kind::Sqlite)
    return fmt::format("{}. The data folder {} cannot be used: it must be a folder this user may write to.", failure,
                       data_dir.string());
  const fs::path db = data_dir / storage::kDatabaseFileName;
  const int code = e.sqlite.code & 0xff;
  if (code == SQLITE_READONLY || code == SQLITE_PERM || code == SQLITE_CANTOPEN)
    return fmt::format(
        "{}. The library database {} cannot be opened for writing; nothing was changed in it. Give this user the "
        "right to read and write it and the folder {}, then start Tallywick again.",
        failure, db.string(), data_dir.string());
  return fmt::format(
      "{}. The library database {} cannot be opened; nothing was changed in it. Restore it from a backup (with the "
      "backup's {}-wal beside it when it has one), or move {} and its -wal and -shm files out of the folder to start "
      "with an empty library, then start Tallywick again.",
      failure, db.string(), storage::kDatabaseFileName, storage::kDatabaseFileName);
}

// 5. The application state over the folder, with the detector's event receiver.
struct BuiltState {
  std::shared_ptr<core::AppState> state;
  common::Receiver<audio::DetectorEvent> detector_rx;
};

std::expected<BuiltState, std::string> build_state(DataFolder& folder, const ShellPaths& paths,
                                                   const StartupSeams& seams, const Getenv& getenv) {
  core::AppStateOptions state_options;
  state_options.exe_path = paths.exe_path;
  state_options.make_whisper_engine = seams.make_whisper_engine;
  auto built = core::new_app_state(folder.dir, state_options);
  if (!built) {
    const std::string text = state_failure_text(folder.dir, built.error());
    log::error(kSetupTarget, text,
               {{"path", (folder.dir / storage::kDatabaseFileName).string()}, {"error", built.error().message()}});
    return std::unexpected(text);
  }
  std::shared_ptr<core::AppState> state(std::move(built->state));
  // The state's flag follows the folder in use: a portable marker whose "data" folder
  // could not be made leaves the per-user folder, which is not portable.
  state->portable = folder.portable;
  // Browser tests point the downloads at a loopback hub; nothing else is taken from here.
  if (auto text = getenv(core::kTestDownloadSourcesVar)) {
    if (auto sources = core::parse_loopback_download_sources(*text)) {
      state->downloads = std::move(*sources);
      log::warn(kSetupTarget, fmt::format("Download sources taken from {}", core::kTestDownloadSourcesVar));
    } else {
      log::warn(kSetupTarget, fmt::format("{} ignored: {}", core::kTestDownloadSourcesVar, sources.error()));
    }
  }
  state->data_folder_lock = std::move(folder.lock);
  return BuiltState{std::move(state), std::move(built->detector_events_rx)};
}

// 6. The recoveries and the retention clean-up over the loaded settings, the device id and
// the launch's usage event; answers whether meeting detection is switched on.
bool run_start_maintenance(storage::Database& db) {
  auto settings = storage::load_settings(db);
  if (!settings) return false;
  // The recovery logs each outcome with its own count (on a normal start the state's own
  // run has left nothing to do here).
  if (auto stale = storage::recover_stale_processing(db); !stale)
    log::warn(kSetupTarget, fmt::format("Stale processing recovery failed: {}", stale.error().message()));
  if (uint32_t orphans = recorder::recover_orphaned_audio(db); orphans > 0)
    log::warn(kSetupTarget, fmt::format("Recovered {} orphaned audio file(s) → created meeting records", orphans));
  if (auto cleaned = storage::cleanup_expired_audio(db, settings->audio_retention_days); !cleaned)
    log::warn(kSetupTarget, fmt::format("Audio retention cleanup failed: {}", cleaned.error().message()));
  if (!settings->device_id) {
    (void)storage::set_setting(db, "device_id", records::quote_json_string(storage::new_uuid_string()));
    log::info(kSetupTarget, "Generated new device_id for local telemetry");
  }
  storage::record_telemetry_event(db, storage::TelemetryEvent::AppLaunched, std::nullopt);
  return settings->auto_detect_meetings;
}

// 7. The cloud telemetry sender, when the user switched it on and the build has one.
void start_cloud_telemetry(core::AppState& state, const fs::path& data_dir, const StartupSeams& seams,
                           const Getenv& getenv) {
  storage::Database& db = *state.db;
  auto id_row = storage::get_setting(db, "device_id");
  if (!id_row || !*id_row) return;
  auto id_json = records::parse_json(**id_row);
  if (!id_json || !id_json->is_string()) return;
  std::string device_id = id_json->get<std::string>();
  auto enabled_row = storage::get_setting(db, "telemetry_enabled");
  if (!enabled_row || !*enabled_row || storage::parse_json_bool(**enabled_row) != true) return;
  if (!seams.start_telemetry_sender) return;  // no sender in this build
  auto env_base = getenv("OSTREVIN_PROXY_BASE");
  std::string base = env_base && records::is_valid_utf8(*env_base) ? *env_base : core::default_proxy_base();
  auto conn = storage::open_database(data_dir);
  if (!conn) {
    log::warn(kSetupTarget, fmt::format("Failed to open telemetry DB connection: {}", conn.error().message()));
    return;
  }
  core::CloudTelemetry record = telemetry::new_cloud_telemetry(*conn, device_id, base, core::builtin_app_token());
  if (seams.enqueue_launch_event) seams.enqueue_launch_event(record);
  core::LoopStopSender stop = seams.start_telemetry_sender(record);
  state.cloud_telemetry = std::move(record);
  state.telemetry_stop = std::move(stop);
  log::info(kSetupTarget, "Cloud telemetry sender started (durable outbox)");
}

// 8. The background sync loop on a connection of its own.
void start_sync_loop(core::AppState& state, const fs::path& data_dir, const StartupSeams& seams) {
  if (!seams.spawn_sync_loop) return;
  auto conn = storage::open_database(data_dir);
  if (!conn) {
    log::warn(kSetupTarget, fmt::format("Failed to open sync database connection: {}", conn.error().message()));
    return;
  }
  auto [stop_tx, stop_rx] = common::Watch<bool>::create(false);
  state.sync_thread = seams.spawn_sync_loop(*conn, std::chrono::seconds(60), std::move(stop_rx));
  state.sync_stop = std::move(stop_tx);
  log::info(kSetupTarget, "Background sync loop started (60s interval)");
}

// The account service's check, in the background: the page's first status waits for it
// only as long as the check's own short time-out.
void start_account_check(core::Application& app, core::AppState& state, const StartupSeams& seams) {
  if (seams.check_account_service) {
    boost::asio::post(app.blocking(), [check = state.account_service, probe = seams.check_account_service] {
      check->set(probe());
    });
  } else {
    state.account_service->set(false);
  }
}

// 10. and 11. The automatic-recording loop, and the meeting detector when it is switched on.
void start_meeting_detection(core::Application& app, core::AppState& state, common::Receiver<audio::DetectorEvent> detector_rx,
                             bool auto_detect, const StartupSeams& seams) {
  if (seams.start_auto_recording_loop) seams.start_auto_recording_loop(app, std::move(detector_rx));
  if (auto_detect && seams.start_meeting_detector) {
    {
      auto control = state.detector_control.lock();
      seams.start_meeting_detector(*control, state.detector_events_tx);
    }
    log::info(kSetupTarget, "Auto-detect enabled on startup");
  }
}

// 12. Start at log-in follows the stored switch (never in portable mode).
void sync_autostart(storage::Database& db, bool portable, const StartupSeams& seams) {
  if (portable || !seams.set_autostart) return;
  if (auto settings = storage::load_settings(db)) {
    if (auto r = seams.set_autostart(settings->launch_at_login); !r)
      log::warn(kSetupTarget, fmt::format("Failed to sync auto-start on startup: {}", r.error()));
  }
}

// 13. and 14. "--minimized", then the tray icon.
std::expected<void, std::string> set_up_window_and_tray(core::Application& app) {
  auto& desktop = app.desktop();
  if (started_minimized(app.args()) && desktop.has_window(core::Application::kMainWindow)) {
    // The tray icon comes next; where no notification area will show it, the window is
    // minimised instead of hidden, or nothing could bring it back.
    if (desktop.tray_icons_shown()) {
      (void)desktop.hide_window(core::Application::kMainWindow);
      log::info(kSetupTarget, "Started minimized to system tray (--minimized flag)");
    } else {
      (void)desktop.minimize_window(core::Application::kMainWindow);
      log::info(kSetupTarget, "Started minimized to the task bar (--minimized flag): no notification area shows the tray icon");
    }
  }
  platform::desktop::TrayOptions tray;
  tray.id = core::Application::kTrayId;
  // The tray names the application as the window does: the configuration's product name.
  tray.tooltip = app.config().product_name;
  tray.icon_png = app.config().default_window_icon_png;
  tray.menu = {{"show", "Show " + app.config().product_name}, {"quit", "Quit"}};
  tray.on_menu = [&app](const std::string& id) { app.on_tray_menu_event(id); };
  tray.on_icon = [&app](const platform::desktop::TrayIconEvent& e) { app.on_tray_icon_event(e); };
  if (auto r = desktop.create_tray(std::move(tray)); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace

std::expected<void, std::string> setup_app(core::Application& app, const SetupOptions& options) {
  const ShellPaths& paths = options.paths;
  const StartupSeams& seams = options.seams;
  const Getenv getenv = options.getenv ? options.getenv : process_getenv;

  // 1. Data folder.
  auto folder = open_data_folder(paths);
  if (!folder) return std::unexpected(folder.error());
  const fs::path data_dir = folder->dir;
  const bool portable = folder->portable;
  // 2.
  log::info(kSetupTarget, "Initializing application state",
            {{"app_data_dir", data_dir.string()}, {"is_portable", portable}});
  // 3. Portable notice.
  if (portable) write_portable_notice(data_dir);
  // 4. Tools from the installation.
  std::optional<fs::path> resources;
  if (paths.resource_dir) {
    if (auto r = paths.resource_dir()) resources = *r;
  }
  copy_bundled_tools(resources, data_dir);
  // 5. Application state.
  auto built = build_state(*folder, paths, seams, getenv);
  if (!built) return std::unexpected(built.error());
  std::shared_ptr<core::AppState> state = std::move(built->state);
  // 6. Settings and recoveries.
  const bool auto_detect = run_start_maintenance(*state->db);
  if (seams.remove_download_leftovers) seams.remove_download_leftovers(*state);
  // 7. Cloud telemetry sender; 8. sync loop; the account service's check.
  start_cloud_telemetry(*state, data_dir, seams, getenv);
  start_sync_loop(*state, data_dir, seams);
  start_account_check(app, *state, seams);
  // 9. Hand the state over: from here on commands reach it.
  app.manage(state);
  // 10. Automatic-recording loop; 11. meeting detector.
  start_meeting_detection(app, *state, std::move(built->detector_rx), auto_detect, seams);
  // 12. Start at log-in (never in portable mode).
  sync_autostart(*state->db, portable, seams);
  // 13. "--minimized"; 14. tray icon.
  return set_up_window_and_tray(app);
}

}  // namespace tw::shell
