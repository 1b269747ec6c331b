// Waits until a recording has audio in its file: a test that plays a tone into a capture
// plays it only once the capture is really taking audio, however slowly a loaded machine
// starts the capture's streams.
#pragma once

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

namespace tw::test {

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
