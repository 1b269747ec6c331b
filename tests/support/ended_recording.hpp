// A recording that has already ended, as the recorder finds it: a session in its slot whose
// capture and voice-activity threads have finished, or a result parked after its row was
// refused. For the tests of the recorder and of the capture commands that drive it.
#pragma once

#include "audio/session.hpp"
#include "records/capture.hpp"
#include "records/json.hpp"
#include "recorder/recorder.hpp"
#include "storage/meetings.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tw::test {

// Places in `recorder`'s slot a session that has ended its recording into `path` after
// `samples` samples: stopping it yields exactly that duration, whatever the file holds.
// Answers the session's id.
inline std::string place_ended_session(recorder::Recorder& recorder, const std::filesystem::path& path,
                                       std::uint64_t samples, records::UtcTime started_at,
                                       bool loopback_silent = false) {
  audio::CaptureSession s;
  s.session_id = storage::new_uuid_string();
  s.output_path = path;
  s.running = std::make_shared<std::atomic<bool>>(true);
  s.loopback_silent = std::make_shared<std::atomic<bool>>(loopback_silent);
  s.capture_result = std::make_shared<audio::ThreadResult<audio::CaptureOutcome>>();
  s.capture_result->value.emplace(audio::CaptureOutcome(samples));
  s.vad_result = std::make_shared<audio::ThreadResult<std::vector<audio::SpeechSegment>>>();
  s.vad_result->value.emplace(std::vector<audio::SpeechSegment>{{0.5, 1.5}});
  s.started_at = started_at;
  const std::string id = s.session_id;
  auto guard = audio::lock_capture_session(recorder.session());
  guard.session.emplace(std::move(s));
  return id;
}

// Parks with `recorder` the result of a recording `name` in `audio_dir` of `secs` seconds
// that started at `started_at`, as a stop whose row the store refused leaves it.
inline void park_result(recorder::Recorder& recorder, const std::filesystem::path& audio_dir, const std::string& name,
                        double secs, records::UtcTime started_at) {
  records::CaptureResult r;
  r.session_id = name;
  r.audio_path = audio_dir / name;
  r.duration_secs = secs;
  r.started_at = started_at;
  r.ended_at = started_at + std::chrono::seconds(static_cast<int>(secs));
  recorder.parked().lock()->push_back(r);
}

}  // namespace tw::test
