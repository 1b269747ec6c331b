// The capture paths' shared pieces: the environment a capture runs in and the stream
// callbacks, which do the minimum (count, append, record an error).
#include "audio/capture.hpp"

#include "audio/detail/capture_shared.hpp"
#include "common/log.hpp"

#include <fmt/format.h>

#include <thread>

namespace tw::audio {

namespace pa = tw::platform::audio;
using records::AudioError;

CaptureEnv CaptureEnv::system() {
  CaptureEnv env;
  env.backend = pa::system_backend();
  return env;
}

void CaptureEnv::nap(std::chrono::milliseconds d) const {
  if (sleep) {
    sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

void on_input_data(SharedStreamState& state, std::atomic<std::uint64_t>* counter, std::span<const float> block) {
  if (counter) counter->fetch_add(block.size(), std::memory_order_relaxed);
  std::lock_guard lk(state.mu);
  state.samples.insert(state.samples.end(), block.begin(), block.end());
}

void on_stream_error(SharedStreamState& state, std::string_view log_format, std::string_view error) {
  log::error(detail::kCaptureTarget, fmt::format(fmt::runtime(log_format), error));
  std::lock_guard lk(state.mu);
  state.has_error = true;
  state.error_text = std::string(error);
}

AudioError detail::no_device_error(pa::AudioBackend& backend) {
  if (auto why = backend.sound_server_problem()) return AudioError::no_sound_server(std::move(*why));
  return AudioError::no_output_device();
}

}  // namespace tw::audio
