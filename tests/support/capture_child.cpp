// A recording in a process of its own, for tests and measurements that must stall the
// recording program as a busy or swapping machine does (SIGSTOP, SIGCONT): it records the
// default devices into the file named by its first argument (a source "both",
// "microphone" or "loopback" may follow), says "answered <audio flowing: 0 or 1>" once the
// start has answered, and stops at a line "stop" or at the end of its standard input,
// saying "stopped <seconds recorded>".
#include "audio/session.hpp"
#include "common/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  using namespace tw;
  if (argc < 2) {
    std::cerr << "usage: capture_child <output.wav> [both|microphone|loopback]\n";
    return 2;
  }
  // The log goes to standard error (drained by the caller); standard output carries only
  // the lines above.
  std::FILE* said = fdopen(dup(STDOUT_FILENO), "w");
  dup2(STDERR_FILENO, STDOUT_FILENO);
  auto say = [said](const std::string& line) {
    std::fputs((line + "\n").c_str(), said);
    std::fflush(said);
  };
  log::init_from_env();
  records::CaptureConfig config;
  config.output_path = argv[1];
  config.enable_vad = false;
  config.vad_threshold = 0.5f;
  const std::string source = argc > 2 ? argv[2] : "both";
  config.source = source == "microphone" ? records::CaptureSource::Microphone
                  : source == "loopback" ? records::CaptureSource::Loopback
                                         : records::CaptureSource::Both;
  audio::CaptureSessionSlot slot;
  auto started = audio::start_capture_session(slot, config);
  if (!started) {
    say("failed " + started.error().message());
    return 1;
  }
  say("answered");
  for (std::string line; std::getline(std::cin, line) && line != "stop";) {
  }
  auto result = audio::stop_capture_session(slot);
  if (!result) {
    say("failed " + result.error().message());
    return 1;
  }
  say("stopped " + std::to_string(result->duration_secs));
  return 0;
}
