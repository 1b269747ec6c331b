// An installation beside which the real executable runs in serve mode: the executable and
// the speech recogniser's stand-in in its "bin", and a data folder that holds a recogniser
// model, so that a start finds everything a transcription needs.
#pragma once

#include <filesystem>
#include <fstream>
#include <system_error>

namespace tw::test {

// The folder "install" under `home`: the executable `exe` (a hard link, or a copy on another
// file system) and `recogniser` as "bin/whisper-cli". Returns the folder.
inline std::filesystem::path make_installation(const std::filesystem::path& home, const std::filesystem::path& exe,
                                               const std::filesystem::path& recogniser) {
  namespace fs = std::filesystem;
  const fs::path install = home / "install";
  fs::create_directories(install / "bin");
  std::error_code ec;
  fs::create_hard_link(exe, install / "tallywick", ec);
  if (ec) fs::copy_file(exe, install / "tallywick");
  fs::copy_file(recogniser, install / "bin" / "whisper-cli");
  return install;
}

// The application's data folder under `home`, with the default recogniser model in "models".
inline std::filesystem::path make_data_with_recogniser_model(const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  const fs::path data = home / "data" / "com.tallywick.app";
  fs::create_directories(data / "models");
  std::ofstream(data / "models" / "ggml-small.en-q5_1.bin") << "model";
  return data;
}

}  // namespace tw::test
