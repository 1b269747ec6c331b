// Playing into and recording from the test PulseAudio daemon: programs (paplay, sox) started
// and waited for, tones made with sox, and the wait for a recording to take audio, so a test
// plays its tone only once the capture really records, however slowly a loaded machine
// starts the capture's streams.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tw::test {

// Starts a program found on PATH; -1 when it cannot be started.
inline pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// The program's exit code; -1 when it ended by a signal.
inline int wait_for(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A 16-bit sine tone at half volume, written by sox as dir/name.
inline std::filesystem::path make_tone(const std::filesystem::path& dir, const char* name, int rate, int channels,
                                       int freq, double secs) {
  auto p = dir / name;
  EXPECT_EQ(wait_for(spawn({"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "16",
                            p.string(), "synth", std::to_string(secs), "sine", std::to_string(freq), "vol", "0.5"})),
            0)
      << "sox failed";
  return p;
}

// True once `path` holds more than a WAV header; false when `limit` passes first.
inline bool wait_for_recorded_audio(const std::filesystem::path& path,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > 44) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace tw::test
