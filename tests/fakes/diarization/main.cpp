// Fake sherpa-onnx-offline-speaker-diarization for tests. Checks its options like the
// real program, records them, and prints one "start -- end speaker_NN" line per turn.
//
// Environment:
//   FAKE_DIAR_RECORD  file to write {"argv", "nice"} to
//   FAKE_DIAR_MODE    ok (default) | fail | empty
//   FAKE_DIAR_OUTPUT  file whose content is printed instead of the generated lines
//   FAKE_DIAR_STDERR  text written to stderr on failure; FAKE_DIAR_EXIT its exit code
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {
std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (auto record = env("FAKE_DIAR_RECORD"); !record.empty()) {
    std::ofstream(record) << nlohmann::json{{"argv", args}, {"nice", getpriority(PRIO_PROCESS, 0)}}.dump();
  }
  std::string segmentation, embedding, wav;
  int clusters = -1;
  for (size_t i = 1; i < args.size(); ++i) {
    const auto& a = args[i];
    auto value = [&](const std::string& prefix) { return a.substr(prefix.size()); };
    if (a.starts_with("--segmentation.pyannote-model=")) segmentation = value("--segmentation.pyannote-model=");
    else if (a.starts_with("--embedding.model=")) embedding = value("--embedding.model=");
    else if (a.starts_with("--clustering.num-clusters=")) clusters = std::stoi(value("--clustering.num-clusters="));
    else if (!a.starts_with("--")) wav = a;
  }
  if (!std::filesystem::exists(segmentation) || !std::filesystem::exists(embedding) ||
      !std::filesystem::exists(wav)) {
    std::cerr << "Errors in config!\n";
    return 255;
  }
  std::string mode = env("FAKE_DIAR_MODE", "ok");
  if (mode == "fail") {
    std::cerr << env("FAKE_DIAR_STDERR", "fake diarization failure");
    return std::atoi(env("FAKE_DIAR_EXIT", "1").c_str());
  }
  std::cerr << "OfflineSpeakerDiarizationConfig(segmentation=..., embedding=...)\n";
  if (mode == "empty") return 0;
  std::cout << "Started\n";
  if (auto fixed = env("FAKE_DIAR_OUTPUT"); !fixed.empty()) {
    std::ifstream in(fixed, std::ios::binary);
    std::cout << in.rdbuf();
  } else {
    // Speakers take turns of 5 s; eight speakers when no cluster count is given.
    int speakers = clusters > 0 ? clusters : 8;
    for (int k = 0; k < speakers * 2; ++k) {
      std::printf("%.3f -- %.3f speaker_%02d\n", k * 5.0, k * 5.0 + 4.5, k % speakers);
    }
  }
  std::cout << "Duration : 80.000 s\nElapsed seconds: 1.000 s\n";
  return 0;
}
