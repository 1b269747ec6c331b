// The runs of the fake recogniser (tests/fakes/whisper_cli), one JSON line each in the file
// its FAKE_WHISPER_LOG names.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tw::test {

struct WhisperRun {
  std::string file;
  std::string prompt;
  long long samples = 0;
  long long start_ns = 0;
  long long end_ns = 0;
  long long rate = 0;      // the input file's own header
  long long channels = 0;
  std::string language;  // the -l argument
  std::string model;     // the model file's name
};

inline std::vector<WhisperRun> read_whisper_runs(const std::filesystem::path& log) {
  std::vector<WhisperRun> runs;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line);
    runs.push_back({j["file"], j["prompt"], j["samples"], j["start_ns"], j["end_ns"], j.value("rate", 0LL),
                    j.value("channels", 0LL), j.value("language", ""), j.value("model", "")});
  }
  return runs;
}

}  // namespace tw::test
