// Capture session lifecycle and the choice of capture path.
#include "audio/session.hpp"

#include "audio/process_loopback.hpp"
#include "common/live_results.hpp"
#include "common/log.hpp"
#include "wav/wav.hpp"

#include <boost/uuid/random_generator.hpp>
#include <fmt/format.h>
#include <boost/uuid/uuid_io.hpp>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <system_error>

namespace tw::audio {
namespace {

constexpr const char* kSessionTarget = "tallywick_lib::audio";

std::string new_session_id() {
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

// Linux limits thread names to 15 characters: "tallywick-capture" shows as "tallywick-captu".
void name_thread(const char* name) {
  char buf[16] = {};
  std::snprintf(buf, sizeof buf, "%s", name);
  pthread_setname_np(pthread_self(), buf);
}

template <typename T, typename F>
std::thread spawn(const char* name, std::shared_ptr<ThreadResult<T>> out, F body) {
  return std::thread([name, out, body = std::move(body)]() mutable {
    name_thread(name);
    try {
      out->value.emplace(body());
    } catch (...) {
      out->panicked = true;
    }
  });
}

// A thread that died without answering never finalized its file: the samples are what
// the file holds behind its 44-byte header (mono 16-bit), and the header's sizes are
// mended so that readers see them.
std::uint64_t samples_in_file(const std::filesystem::path& path) {
  (void)wav::repair_header_sizes(path);
  std::error_code ec;
  auto len = std::filesystem::file_size(path, ec);
  if (ec || len <= wav::kHeaderBytes) return 0;
  return (len - wav::kHeaderBytes) / wav::kBytesPerSample;
}

// Said at once, not only at the stop: the user may be looking at a recording that has
// stopped writing.
void report_ended_early(CaptureEndedEarly& ended, const std::string& session_id, const CaptureFailure& failure) {
  const std::string text = failure.error.message();
  log::warn(kSessionTarget, fmt::format("Recording ended before it was stopped: {}", text),
            {{"session_id", session_id}, {"samples_written", failure.samples_written}});
  std::lock_guard lk(ended.mu);
  ended.error = text;
}

// Waits until `start` is told, or until `limit` has passed on the capture's clock.
void wait_for_audio(AudioStart& start, const CaptureEnv& env, std::chrono::milliseconds limit) {
  const auto until = env.clock() + limit;
  std::unique_lock lk(start.mu);
  while (!start.told && env.clock() < until) start.cv.wait_for(lk, std::chrono::milliseconds(5));
}

}  // namespace

void AudioStart::tell(bool audio) {
  if (told.load()) return;
  std::lock_guard lk(mu);
  if (told) return;
  told = true;
  if (audio) at = records::utc_now();
  cv.notify_all();
}

records::CaptureStarted capture_info(CaptureSession& s) {
  records::CaptureStarted info{s.session_id, s.started_at, true};
  if (!s.audio_start) return info;
  if (auto at = s.audio_start->first_audio()) {
    info.started_at = *at;
  } else {
    info.audio_flowing = false;
  }
  return info;
}

CaptureSession::~CaptureSession() {
  if (running) running->store(false);
  if (capture_handle.joinable()) capture_handle.join();
  if (vad_handle.joinable()) vad_handle.join();
}

CaptureSessionGuard lock_capture_session(CaptureSessionSlot& slot) {
  std::unique_lock lk(slot.mu);
  if (slot.poisoned.load()) log::error(kSessionTarget, "Capture session mutex was poisoned — recovering inner state");
  return CaptureSessionGuard{std::move(lk), slot.session};
}

CaptureOutcome capture_thread_main(CaptureThreadArgs a) {
  using records::CaptureSource;
  const auto& running = *a.running;
  switch (a.source) {
    case CaptureSource::Loopback:
    case CaptureSource::Microphone:
      return run_capture_thread(a.env, a.output_path, running, a.ring, a.source);
    case CaptureSource::Both:
      break;
  }
  if (a.prefer_process_loopback && a.target_pid) {
    const std::uint32_t pid = *a.target_pid;
    if (is_process_loopback_supported(a.env)) {
      log::info(kSessionTarget, "Using Tier 1: process-specific loopback + mic", {{"pid", pid}});
      auto r = run_process_dual_capture_thread(a.env, a.output_path, running, a.ring, pid, *a.loopback_silent);
      if (r) return *r;
      if (auto& w = r.error().writer; w && w->write_failed()) {
        // A full disk is no reason to try another capture path: the recording ends here,
        // with what reached the files.
        return std::unexpected(CaptureFailure{std::move(r.error().error), w->close()});
      }
      log::warn(kSessionTarget, "Process loopback failed — falling back to endpoint loopback",
                {{"error", r.error().error.message()}, {"pid", pid}});
      // The fallback goes on writing the same files and the same VAD ring, so the
      // recording and its speech segments cover the whole session.
      return run_dual_capture_thread(a.env, a.output_path, running, a.ring, std::move(r.error().writer));
    }
    log::info(kSessionTarget, "Process loopback not supported by the audio server — using endpoint loopback", {{"pid", pid}});
  }
  return run_dual_capture_thread(a.env, a.output_path, running, a.ring);
}

std::expected<records::CaptureStarted, records::AudioError> start_capture_session(CaptureSessionSlot& slot,
                                                                                  records::CaptureConfig config,
                                                                                  SessionOptions options) {
  auto guard = lock_capture_session(slot);
  if (guard.session) {
    log::warn(kSessionTarget, "Capture already in progress");
    return std::unexpected(records::AudioError(records::IoError::custom(records::IoError::Kind::AlreadyExists,
                                                                        "A capture session is already active")));
  }
  CaptureSession s;
  s.session_id = new_session_id();
  s.started_at = records::utc_now();
  s.output_path = config.output_path;
  s.running = std::make_shared<std::atomic<bool>>(true);
  s.loopback_silent = std::make_shared<std::atomic<bool>>(false);
  auto [producer, consumer] = new_vad_ring_buffer();
  s.capture_result = std::make_shared<ThreadResult<CaptureOutcome>>();
  s.vad_result = std::make_shared<ThreadResult<std::vector<SpeechSegment>>>();

  s.ended_early = std::make_shared<CaptureEndedEarly>();

  auto flowing = std::make_shared<AudioStart>();
  s.audio_start = flowing;
  options.env.on_audio = [flowing] { flowing->tell(true); };
  CaptureThreadArgs args{options.env,       config.output_path, config.target_pid, s.running, producer,
                         s.loopback_silent, config.prefer_process_loopback, config.source};
  try {
    s.capture_handle = spawn<CaptureOutcome>(
        "tallywick-capture", s.capture_result,
        [args = std::move(args), ended = s.ended_early, id = s.session_id, flowing]() mutable {
          CaptureOutcome outcome = capture_thread_main(std::move(args));
          flowing->tell(false);
          if (!outcome) report_ended_early(*ended, id, outcome.error());
          return outcome;
        });
  } catch (const std::system_error& e) {
    return std::unexpected(records::AudioError(records::IoError::from_error_code(e.code())));
  }
  VadThreadArgs vargs{s.running, consumer, config.vad_threshold, config.enable_vad, options.vad_sleep};
  try {
    s.vad_handle = spawn<std::vector<SpeechSegment>>("tallywick-vad", s.vad_result,
                                                     [vargs = std::move(vargs)]() mutable { return vad_thread_main(std::move(vargs)); });
  } catch (const std::system_error& e) {
    // The capture thread ends by itself once it sees `running` clear.
    s.running->store(false);
    s.capture_handle.detach();
    return std::unexpected(records::AudioError(records::IoError::from_error_code(e.code())));
  }
  const std::string id = s.session_id;
  guard.session.emplace(std::move(s));
  guard.lock.unlock();

  // The slot is not held meanwhile: the health report and a stop answer as usual.
  wait_for_audio(*flowing, options.env, kStartAnswerLimit);
  records::CaptureStarted started{id, records::utc_now(), false};
  if (auto at = flowing->first_audio()) {
    started.started_at = *at;
    started.audio_flowing = true;
  } else {
    log::warn(kSessionTarget, "Capture session started without audio yet", {{"session_id", id}});
  }
  auto again = lock_capture_session(slot);
  if (again.session && again.session->session_id == id) again.session->started_at = started.started_at;
  log::info(kSessionTarget, "Capture session started", {{"session_id", id}, {"audio_flowing", started.audio_flowing}});
  return started;
}

std::optional<CaptureSession> take_capture_session(CaptureSessionSlot& slot,
                                                   std::optional<std::string_view> session_id) {
  std::optional<CaptureSession> taken;
  auto guard = lock_capture_session(slot);
  if (guard.session && (!session_id || guard.session->session_id == *session_id)) taken.swap(guard.session);
  return taken;
}

std::expected<records::CaptureResult, records::AudioError> stop_capture_session(CaptureSessionSlot& slot) {
  auto taken = take_capture_session(slot);
  if (!taken) return std::unexpected(records::AudioError::no_active_session());
  return finish_capture_session(std::move(*taken));
}

records::CaptureResult finish_capture_session(CaptureSession session) {
  CaptureSession& s = session;
  log::info(kSessionTarget, "Stopping capture session", {{"session_id", s.session_id}});
  s.running->store(false);
  // What was made from the recording while it ran stays for its processing; nothing new
  // is kept for it.
  live_results::close(s.output_path);

  if (s.capture_handle.joinable()) s.capture_handle.join();
  std::uint64_t n = 0;
  std::optional<std::string> failure;
  if (s.capture_result->panicked || !s.capture_result->value) {
    log::error(kSessionTarget, "Capture thread panicked — returning degraded result", {{"session_id", s.session_id}});
    n = samples_in_file(s.output_path);
  } else if (auto& outcome = *s.capture_result->value; outcome) {
    n = *outcome;
  } else {
    // The samples that did reach the file still count: a recording that failed part-way
    // is not an empty one.
    log::error(kSessionTarget, "Capture thread returned error — returning degraded result",
               {{"session_id", s.session_id}, {"error", outcome.error().error.message()}});
    n = outcome.error().samples_written;
    failure = outcome.error().error.message();
  }

  if (s.vad_handle.joinable()) s.vad_handle.join();
  std::vector<SpeechSegment> segments;
  if (s.vad_result->panicked || !s.vad_result->value) {
    log::error(kSessionTarget, "VAD thread panicked — returning empty speech segments", {{"session_id", s.session_id}});
  } else {
    segments = std::move(*s.vad_result->value);
  }

  records::CaptureResult result;
  result.session_id = s.session_id;
  result.audio_path = s.output_path;
  result.duration_secs = static_cast<double>(n) / wav::kSampleRate;
  result.sample_rate = wav::kSampleRate;
  result.speech_segments = std::move(segments);
  // The file began with its first audio, which may have come after the start answered.
  result.started_at = capture_info(s).started_at;
  result.ended_at = records::utc_now();
  result.failure = std::move(failure);
  log::info(kSessionTarget, "Capture session stopped",
            {{"session_id", s.session_id},
             {"duration_secs", result.duration_secs},
             {"speech_segment_count", result.speech_segments.size()}});
  return result;
}

bool is_capturing(CaptureSessionSlot& slot) {
  auto guard = lock_capture_session(slot);
  return guard.session.has_value();
}

std::optional<records::CaptureStarted> current_capture_info(CaptureSessionSlot& slot) {
  auto guard = lock_capture_session(slot);
  if (!guard.session) return std::nullopt;
  return capture_info(*guard.session);
}

bool is_loopback_silent(CaptureSessionSlot& slot) {
  auto guard = lock_capture_session(slot);
  return guard.session && guard.session->loopback_silent->load();
}

std::optional<std::string> capture_failure(CaptureSessionSlot& slot) {
  auto guard = lock_capture_session(slot);
  if (!guard.session || !guard.session->ended_early) return std::nullopt;
  std::lock_guard lk(guard.session->ended_early->mu);
  return guard.session->ended_early->error;
}

}  // namespace tw::audio
