// Test double of the speech engine sidecar: reads one JSON request per line on standard
// input and answers on standard output. Environment:
//   FAKE_SIDECAR_LOG     file that receives every line read (appended)
//   FAKE_SIDECAR_REPLY   the exact reply line to the transcription request (default: two
//                        diarised segments)
//   FAKE_SIDECAR_STDERR  text written to standard error before answering
//   FAKE_SIDECAR_MODE    normal | exit_silent | blank | flood_stderr | ignore_shutdown |
//                        shutdown_error | no_shutdown_reply
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

void log_line(const std::string& line) {
  const std::string path = env("FAKE_SIDECAR_LOG");
  if (path.empty()) return;
  std::ofstream(path, std::ios::app) << line << "\n";
}

void reply(const std::string& line) {
  std::cout << line << "\n" << std::flush;
}

}  // namespace

int main() {
  const std::string mode = env("FAKE_SIDECAR_MODE", "normal");
  const std::string err = env("FAKE_SIDECAR_STDERR");
  std::string line;
  if (!std::getline(std::cin, line)) return 2;
  log_line(line);
  if (!err.empty()) std::cerr << err << std::flush;
  if (mode == "exit_silent") return 3;
  if (mode == "blank") {
    reply("   ");
    return 0;
  }
  if (mode == "flood_stderr") {
    const std::string block(64 * 1024, 'e');
    for (int i = 0; i < 16; ++i) std::cerr << block;
    std::cerr << std::flush;
  }
  std::string answer = env("FAKE_SIDECAR_REPLY");
  if (answer.empty()) {
    nlohmann::json req = nlohmann::json::parse(line, nullptr, false);
    nlohmann::json result = {
        {"text", "hello world"},
        {"language", req.is_object() && req.contains("language") ? req["language"] : nlohmann::json("en")},
        {"segments",
         {{{"text", "hello"}, {"start_secs", 0}, {"end_secs", 1.5}, {"speaker_label", "SPEAKER_00"}},
          {{"text", "world"}, {"start_secs", 1.5}, {"end_secs", 3.25}, {"speaker_label", "SPEAKER_01"}}}}};
    answer = nlohmann::json({{"ok", true}, {"id", req.is_object() ? req.value("id", 0) : 0}, {"result", result}}).dump();
  }
  reply(answer);
  if (mode == "no_shutdown_reply") return 0;
  if (!std::getline(std::cin, line)) return 0;
  log_line(line);
  if (mode == "ignore_shutdown") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  if (mode == "shutdown_error") {
    reply(R"({"ok":false,"error":"cannot shut down"})");
    return 1;
  }
  reply(R"({"ok":true})");
  return 0;
}
