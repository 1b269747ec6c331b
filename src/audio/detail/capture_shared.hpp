// What the capture threads share: their log target and pacing, the failure they report,
// and how long the stop waits for what the streams still hold.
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
// A side written alone for longer than this (0.5 s), the other having given nothing, is
// told in the log once.
inline constexpr std::size_t kAloneNoticeSamples = 8000;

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

}  // namespace tw::audio::detail
