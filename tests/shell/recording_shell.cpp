// The program's own entry and commands plus a minimal `start_capture` (microphone into the
// data folder's "audio/meeting_1.wav") for as long as the program registers none of its
// own, so the lifetime tests can signal a real process during a recording, and
// `hold_worker`, a request that never ends (as one stuck on a device or a child would).
#include "audio/session.hpp"
#include "commands/commands.hpp"
#include "common/log.hpp"
#include "core/app_state.hpp"
#include "shell/run.hpp"

#include <future>

int main(int argc, char** argv) {
  tw::shell::ShellExtensions ext;
  ext.register_commands = [](tw::core::CommandRouter& router) {
    tw::commands::register_all(router);
    // Refused (and the program's own kept) once the program has a command of this name.
    router.add("start_capture", [](tw::core::CommandContext& ctx) -> tw::core::CommandReply {
      auto state = ctx.state();
      if (!state) return std::unexpected(state.error());
      tw::records::CaptureConfig config;
      config.output_path = (*state)->data_dir / "audio" / "meeting_1.wav";
      config.source = tw::records::CaptureSource::Microphone;
      auto started = tw::audio::start_capture_session((*state)->recorder.session(), config);
      if (!started) return std::unexpected(started.error().message());
      return std::string("{}");
    });
    router.add("hold_worker", [](tw::core::CommandContext&) -> tw::core::CommandReply {
      tw::log::info("tallywick_test", "hold_worker: holding the request until the process ends");
      std::promise<void>().get_future().wait();
      return std::string("null");
    });
  };
  return tw::shell::process_main(argc, argv, std::move(ext));
}
