// The start-up hook: data folder (portable or per-user), the portable notice, the bundled
// tools, the application state, the recoveries, the background workers, start at log-in,
// "--minimized" and the tray icon, in that order.
#pragma once

#include "audio/detector_types.hpp"
#include "common/channel.hpp"
#include "core/app_state.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tw::core {
class Application;
}  // namespace tw::core

namespace tw::shell {

// Where the shell finds the executable, the per-user data folder and the installation's
// resources.
struct ShellPaths {
  std::function<std::optional<std::filesystem::path>()> exe_path;
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
  std::function<std::expected<std::filesystem::path, std::string>()> resource_dir;
};

// /proc/self/exe; $XDG_DATA_HOME (else ~/.local/share) joined with the identifier; the
// executable's folder.
ShellPaths default_shell_paths(std::string_view identifier);

// The steps that belong to other subsystems. An unset seam skips its step; each
// subsystem fills in its own when it is built.
struct StartupSeams {
  // Step 7: queue the cloud "app_launched" event on the sender's record.
  std::function<void(const core::CloudTelemetry&)> enqueue_launch_event;
  // Step 7: start the telemetry sender on a copy of the record; its stop signal.
  std::function<core::LoopStopSender(core::CloudTelemetry)> start_telemetry_sender;
  // Step 8: the "sync-loop" thread over its own connection, or nothing when it failed.
  std::function<std::optional<std::thread>(storage::DatabasePtr, std::chrono::seconds, core::LoopStopReceiver)>
      spawn_sync_loop;
  // Step 10: the automatic-recording loop over the detector-event channel.
  std::function<void(core::Application&, common::Receiver<audio::DetectorEvent>)> start_auto_recording_loop;
  // Step 11: start the meeting detector (its control is locked by the caller).
  std::function<void(audio::DetectorControl&, common::Sender<audio::DetectorEvent>)> start_meeting_detector;
  // Whether the account service answers at all (a short request with its own time-out);
  // run once on the blocking pool. Unset: the service counts as unreachable.
  std::function<bool()> check_account_service;
  // At quit, before the running capture is finalised: switch meeting detection off, so a
  // warm-up capture is discarded as a cancelled one rather than kept as a recording.
  std::function<void(core::AppState&)> stop_meeting_detection;
  // Step 6: remove what downloads cut short by an earlier run left in the data folder.
  std::function<void(const core::AppState&)> remove_download_leftovers;
  // Step 12: bring the start-at-log-in entry in line with the setting.
  std::function<std::expected<void, std::string>(bool)> set_autostart;
  // Step 5: the recogniser's state for the transcription-engine slot.
  std::function<std::shared_ptr<transcription::WhisperEngine>(const std::filesystem::path&,
                                                              const std::filesystem::path&)>
      make_whisper_engine;
};

struct SetupOptions {
  ShellPaths paths;
  StartupSeams seams;
  // Environment look-up (tests inject their own).
  std::function<std::optional<std::string>(const char*)> getenv;
};

std::expected<void, std::string> setup_app(core::Application& app, const SetupOptions& options);

// The folder "data" beside the executable when ".portable" lies there, created on demand;
// nothing otherwise or when it cannot be created.
std::optional<std::filesystem::path> portable_data_dir(const ShellPaths& paths);

// Makes the data folder private to the user (created with mode 0700; an existing one loses
// its group and other permissions) and takes an exclusive lock on it that lasts as long as
// the returned handle. An empty handle when the folder cannot be made or locked for another
// reason (opening the database then reports the real failure); an error when another
// process holds the lock, so that a second instance touches nothing of the first's.
std::expected<std::shared_ptr<void>, std::string> lock_data_folder(const std::filesystem::path& data_dir);

// The ten lines of "DO_NOT_DELETE.txt", each ending in CR LF.
extern const std::string_view kPortableNotice;
// Writes the notice into `data_dir` unless a file of that name exists; failures ignored.
void write_portable_notice(const std::filesystem::path& data_dir);

// Copies the installation's "bin" tools into the data folder's "bin" when its whisper-cli
// is missing; existing files are never overwritten.
void copy_bundled_tools(const std::optional<std::filesystem::path>& resource_dir,
                        const std::filesystem::path& data_dir);

// True when some argument equals "--minimized" exactly.
bool started_minimized(const std::vector<std::string>& args);

}  // namespace tw::shell
