// The capture session: the one recording in progress, with its "tallywick-capture" and
// "tallywick-vad" threads, and the five operations that start, stop and inspect it.
#pragma once

#include "audio/capture.hpp"
#include "audio/vad.hpp"
#include "records/capture.hpp"
#include "records/errors.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tw::audio {

// A thread's result, set once when its body ends; `panicked` when the body threw.
template <typename T>
struct ThreadResult {
  std::optional<T> value;
  bool panicked = false;
};

// The cause of a recording that ended before its stop, set once by the capture thread as
// it ends and read by the health report.
struct CaptureEndedEarly {
  std::mutex mu;
  std::optional<std::string> error;
};

// When a session's audio first flowed, told by its capture thread (or that the thread
// ended without any); the start waits for it, the health and the stop read it.
struct AudioStart {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> told{false};       // read without the lock by the capture thread's later tellings
  std::optional<records::UtcTime> at;  // when the audio came; nothing while none has

  // The first telling counts; the audio may come after the start has answered.
  void tell(bool audio);
  std::optional<records::UtcTime> first_audio() {
    std::lock_guard lk(mu);
    return at;
  }
};

struct CaptureSession {
  std::string session_id;
  std::filesystem::path output_path;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<std::atomic<bool>> loopback_silent;
  std::thread capture_handle;
  std::shared_ptr<ThreadResult<CaptureOutcome>> capture_result;
  std::shared_ptr<CaptureEndedEarly> ended_early;
  std::thread vad_handle;
  std::shared_ptr<ThreadResult<std::vector<SpeechSegment>>> vad_result;
  // When the start answered; the recording's start is its first audio (`audio_start`)
  // once that came. A session without one (made whole elsewhere) counts as flowing.
  records::UtcTime started_at{};
  std::shared_ptr<AudioStart> audio_start;

  CaptureSession() = default;
  CaptureSession(CaptureSession&&) = default;
  CaptureSession& operator=(CaptureSession&&) = default;
  // A session dropped without a stop (the process is quitting) still ends its threads, so
  // the capture thread finalizes the files and their headers hold the true sizes.
  ~CaptureSession();
};

// The capture-session slot of the application state: a mutex around an optional session.
// A holder that threw while holding it marks it poisoned; later locks log and go on.
class CaptureSessionSlot {
 public:
  std::mutex mu;
  std::optional<CaptureSession> session;
  std::atomic<bool> poisoned{false};
};

struct CaptureSessionGuard {
  std::unique_lock<std::mutex> lock;
  std::optional<CaptureSession>& session;
};

CaptureSessionGuard lock_capture_session(CaptureSessionSlot& slot);

// The session's id, the start of its recording (its first audio, once that came) and
// whether its audio flows yet.
records::CaptureStarted capture_info(CaptureSession& session);

// Options of a session's threads (the environment they capture in and the VAD's sleep).
struct SessionOptions {
  CaptureEnv env = CaptureEnv::system();
  VadSleep vad_sleep;
};

// The start answers once the recording's audio flows (its streams deliver, so what is said
// from the answer on is in the file), once the capture thread has ended, or after this
// long without audio (a device that delivers nothing, a suspended one): that answer says
// the audio does not flow yet, and the health says when it does.
inline constexpr std::chrono::milliseconds kStartAnswerLimit{5000};

std::expected<records::CaptureStarted, records::AudioError> start_capture_session(CaptureSessionSlot& slot,
                                                                                  records::CaptureConfig config,
                                                                                  SessionOptions options = {});
// Blocks until both session threads have ended. A capture thread that died without an
// answer leaves a degraded result whose duration is read from the file's data size.
std::expected<records::CaptureResult, records::AudioError> stop_capture_session(CaptureSessionSlot& slot);
// The two halves of a stop, for callers that must decide under a lock of their own which
// session they stop: takes the running session out of the slot, only when its id is
// `session_id` (when one is given); then ends it and answers its result.
std::optional<CaptureSession> take_capture_session(CaptureSessionSlot& slot,
                                                   std::optional<std::string_view> session_id = std::nullopt);
records::CaptureResult finish_capture_session(CaptureSession session);
bool is_capturing(CaptureSessionSlot& slot);
std::optional<records::CaptureStarted> current_capture_info(CaptureSessionSlot& slot);
bool is_loopback_silent(CaptureSessionSlot& slot);
// Why the running session's recording has already ended (its capture thread stopped on a
// write error or a device failure); nothing while it records or when no session runs.
std::optional<std::string> capture_failure(CaptureSessionSlot& slot);

struct CaptureThreadArgs {
  CaptureEnv env;
  std::filesystem::path output_path;
  std::optional<std::uint32_t> target_pid;
  std::shared_ptr<std::atomic<bool>> running;
  RingProducer ring;
  std::shared_ptr<std::atomic<bool>> loopback_silent;
  bool prefer_process_loopback = false;
  records::CaptureSource source = records::CaptureSource::Both;
};

// The body of "tallywick-capture": chooses the capture path and runs it.
CaptureOutcome capture_thread_main(CaptureThreadArgs args);

}  // namespace tw::audio
