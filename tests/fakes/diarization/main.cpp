// Fake sherpa-onnx-offline-speaker-diarization for the tests that need what the real
// program cannot be made to do (a failure exit, scripted turns). It reads its
// command line and checks its models and its WAV file as the toolkit's program does,
// refusing the same with exit code 255, records what it was given, and prints one
// "start -- end speaker_NN" line per turn.
//
// Environment:
//   FAKE_DIAR_RECORD  file to write {"argv", "nice"} to
//   FAKE_DIAR_MODE    ok (default) | fail | empty
//   FAKE_DIAR_OUTPUT  file whose content is printed instead of the generated lines
//   FAKE_DIAR_STDERR  text written to stderr on failure; FAKE_DIAR_EXIT its exit code
#include <sys/resource.h>

#include <cstdint>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/diarization_command_line.hpp"

namespace {

namespace dz = tw::test::diarization;

// The rate of the models the real program is given.
constexpr int32_t kModelRate = 16000;

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

template <typename T>
bool read_le(std::istream& in, T& out) {
  uint8_t bytes[sizeof(T)];
  if (!in.read(reinterpret_cast<char*>(bytes), sizeof(T))) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  out = static_cast<T>(v);
  return true;
}

// The toolkit's WAV rules: "RIFF"/"WAVE", an optional "JUNK" chunk, a "fmt " chunk of 16
// or 18 bytes (no extensible layout) of integer or float samples of 8, 16 or 32 bits,
// then the chunks up to "data" stepped over by their sizes as written. The sample rate,
// or none when the toolkit cannot read the file.
std::optional<int32_t> wave_rate(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  uint32_t riff = 0, size = 0, wave = 0, id = 0, chunk = 0;
  if (!read_le(in, riff) || riff != 0x46464952 || !read_le(in, size) || !read_le(in, wave) || wave != 0x45564157)
    return std::nullopt;
  if (!read_le(in, id) || !read_le(in, chunk)) return std::nullopt;
  if (id == 0x4b4e554a) {
    in.seekg(chunk, std::ios::cur);
    if (!read_le(in, id) || !read_le(in, chunk)) return std::nullopt;
  }
  if (id != 0x20746d66 || (chunk != 16 && chunk != 18)) return std::nullopt;
  uint16_t format = 0, channels = 0, align = 0, bits = 0;
  uint32_t rate = 0, byte_rate = 0;
  if (!read_le(in, format) || !read_le(in, channels) || !read_le(in, rate) || !read_le(in, byte_rate) ||
      !read_le(in, align) || !read_le(in, bits))
    return std::nullopt;
  if (format != 1 && format != 3) return std::nullopt;
  if (byte_rate != rate * channels * bits / 8 || align != channels * bits / 8) return std::nullopt;
  if (bits != 8 && bits != 16 && bits != 32) return std::nullopt;
  if (chunk == 18) {
    uint16_t extra = 1;
    if (!read_le(in, extra) || extra != 0) return std::nullopt;
  }
  if (!read_le(in, id) || !read_le(in, chunk)) return std::nullopt;
  while (in && id != 0x61746164) {
    in.seekg(chunk, std::ios::cur);
    if (!read_le(in, id) || !read_le(in, chunk)) return std::nullopt;
  }
  if (!in) return std::nullopt;
  return static_cast<int32_t>(rate);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (auto record = env("FAKE_DIAR_RECORD"); !record.empty()) {
    std::ofstream(record) << nlohmann::json{{"argv", args}, {"nice", getpriority(PRIO_PROCESS, 0)}}.dump();
  }
  const std::string mode = env("FAKE_DIAR_MODE", "ok");
  // A scripted failure's standard error is the script's alone.
  const dz::Options options = dz::parse(argc, argv, mode != "fail");
  std::cout << dz::config_line(options) << std::endl;
  dz::validate(options);
  const std::string wav = dz::wave_file(options);

  if (mode == "fail") {
    std::cerr << env("FAKE_DIAR_STDERR", "fake diarization failure");
    return std::atoi(env("FAKE_DIAR_EXIT", "1").c_str());
  }
  std::cout << "Started" << std::endl;
  auto rate = wave_rate(wav);
  if (!rate) {
    std::cerr << "Failed to read " << wav << "\n";
    return dz::kRefused;
  }
  if (*rate != kModelRate) {
    std::cerr << "Expect sample rate " << kModelRate << ". Given: " << *rate << "\n";
    return dz::kRefused;
  }
  if (mode == "empty") return 0;
  if (auto fixed = env("FAKE_DIAR_OUTPUT"); !fixed.empty()) {
    std::ifstream in(fixed, std::ios::binary);
    std::cout << in.rdbuf();
  } else {
    // Speakers take turns of 5 s; eight speakers when no cluster count is given.
    int speakers = options.num_clusters > 0 ? options.num_clusters : 8;
    for (int k = 0; k < speakers * 2; ++k) {
      std::printf("%.3f -- %.3f speaker_%02d\n", k * 5.0, k * 5.0 + 4.5, k % speakers);
    }
  }
  std::cerr << "Duration : 80.000 s\nElapsed seconds: 1.000 s\n";
  return 0;
}
