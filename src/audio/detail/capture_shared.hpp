// What the capture threads share: their log target and pacing, the failure they report,
// and the account of what a stream delivered, for the stop's catch-up.
#pragma once

#include "audio/capture.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tw::audio::detail {

inline constexpr const char* kCaptureTarget = "tallywick_lib::audio::capture";
inline constexpr std::chrono::milliseconds kIdleSleep{5};
inline constexpr std::size_t kExcessLimit = 8000;

inline long whole_seconds(CaptureEnv::Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

inline std::int64_t whole_ms(CaptureEnv::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

inline CaptureFailure fail(records::AudioError e, std::uint64_t written = 0) {
  return CaptureFailure{std::move(e), written};
}

// An error ends the recording with the writer's files closed; the failure counts what the
// (main) file holds.
template <typename Writer>
std::unexpected<CaptureFailure> close_and_fail(std::optional<Writer>& writer, records::AudioError e) {
  const std::uint64_t kept = writer ? writer->close() : 0;
  writer.reset();
  return std::unexpected(fail(std::move(e), kept));
}

// No device: a missing sound server is named as such, for it is what the user must start.
records::AudioError no_device_error(platform::audio::AudioBackend& backend);

// At a stop the streams get this long, at most, to deliver the audio up to the stop
// instant: what a stream still holds back (its latency) would otherwise be lost.
inline constexpr std::chrono::milliseconds kStopCatchUp{500};
// A stream counts as caught up this close to the stop instant (device clocks drift).
inline constexpr std::uint32_t kCatchUpSlackDivisor = 100;  // 10 ms

// What the capture thread has taken of one stream, for the stop's catch-up.
struct Delivery {
  std::optional<CaptureEnv::Clock::time_point> first_at;
  std::uint64_t first_frames = 0;
  std::uint64_t frames = 0;

  void took(CaptureEnv::Clock::time_point now, std::uint64_t n) {
    if (n == 0) return;
    if (!first_at) {
      first_at = now;
      first_frames = n;
    }
    frames += n;
  }
  // Frames of the audio up to `stop_at` that have not been taken yet (a stream that never
  // delivered owes nothing: there is nothing to wait for).
  std::uint64_t owed(CaptureEnv::Clock::time_point stop_at, std::uint32_t rate) const {
    if (!first_at || rate == 0) return 0;
    const double secs = std::max(0.0, std::chrono::duration<double>(stop_at - *first_at).count());
    const auto due = first_frames + static_cast<std::uint64_t>(secs * rate);
    const std::uint64_t slack = rate / kCatchUpSlackDivisor;
    return frames + slack >= due ? 0 : due - frames;
  }
};

}  // namespace tw::audio::detail
