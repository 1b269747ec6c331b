// Process entry of the tallywick executable: the shell with the program's commands and the
// background workers of the subsystems built around it.
#include "audio/meeting_detector.hpp"
#include "commands/commands.hpp"
#include "installers/installers.hpp"
#include "common/heap.hpp"
#include "net/service_address.hpp"
#include "auto_record/auto_record.hpp"
#include "shell/run.hpp"
#include "storage/telemetry_repo.hpp"
#include "sync/client.hpp"
#include "sync/loop.hpp"
#include "telemetry/cloud.hpp"
#include "updater/updater.hpp"

int main(int argc, char** argv) {
  tw::heap::apply_program_settings();
  tw::shell::ShellExtensions extensions;
  extensions.register_commands = tw::commands::register_all;

  extensions.make_self_update = [](const tw::core::AppConfig& config, const std::optional<std::filesystem::path>& exe) {
    return tw::updater::make_self_update(config, exe);
  };

  auto& seams = extensions.seams;
  seams.enqueue_launch_event = [](const tw::telemetry::CloudTelemetry& t) {
    tw::telemetry::enqueue_cloud_event(t, tw::storage::TelemetryEvent::AppLaunched);
  };
  // The sender blocks on its requests, so it gets a thread of its own rather than one of
  // the command workers.
  seams.start_telemetry_sender = [](tw::telemetry::CloudTelemetry t) {
    return tw::telemetry::spawn_telemetry_upload_loop(std::move(t));
  };
  seams.spawn_sync_loop = [](tw::storage::DatabasePtr db, std::chrono::seconds period,
                             tw::sync::ShutdownReceiver shutdown) {
    return tw::sync::spawn_sync_loop(std::move(db), static_cast<uint64_t>(period.count()), std::move(shutdown));
  };
  // Signing in is asked for only where the account service answers.
  seams.check_account_service = [] { return tw::sync::account_service_answers(tw::net::sync_api_base()); };
  // Meeting detection: the automatic recording's event loop, and the detector thread over
  // the system's audio sessions.
  seams.start_auto_recording_loop = [](tw::core::Application& app, tw::common::Receiver<tw::audio::DetectorEvent> rx) {
    tw::auto_record::start_auto_detect_event_loop(app, std::move(rx));
  };
  seams.start_meeting_detector = [](tw::audio::DetectorControl& control, tw::common::Sender<tw::audio::DetectorEvent> tx) {
    tw::audio::start_meeting_detector(control, std::move(tx));
  };
  seams.stop_meeting_detection = [](tw::core::AppState& state) { tw::auto_record::stop_meeting_detection(state); };
  seams.remove_download_leftovers = [](const tw::core::AppState& state) { tw::installers::remove_download_leftovers(state); };
  return tw::shell::process_main(argc, argv, std::move(extensions));
}
