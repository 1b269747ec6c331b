// Process entry of the tallywick executable: the shell with the program's commands and the
// background workers of the subsystems built around it.
#include "commands/commands.hpp"
#include "lib/run.hpp"
#include "storage/telemetry_repo.hpp"
#include "sync/loop.hpp"
#include "telemetry/cloud.hpp"

int main(int argc, char** argv) {
  tw::lib::ShellExtensions extensions;
  extensions.register_commands = tw::commands::register_all;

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
  return tw::lib::process_main(argc, argv, std::move(extensions));
}
