// What becomes of a stopped recording: the one judgement (store, discard as a false alarm,
// or remove as empty), the loopback speech check and the false-alarm clean-up it uses, and
// the one storing function with the log texts and answers of each context.
#include "recorder/recorder.hpp"

#include "common/live_results.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "recorder/detail/targets.hpp"
#include "recording_files/recording_files.hpp"
#include "storage/meetings.hpp"
#include "wav/wav.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

namespace tw::recorder {

namespace fs = std::filesystem;
using detail::file_len;
using detail::kAutoDetectTarget;
using detail::kCommandsTarget;

namespace {

// The loopback speech check: one-second windows at 16 kHz, RMS on the 16-bit scale.
constexpr std::size_t kSpeechWindowSamples = wav::kSampleRate;
constexpr double kSpeechRms = 150.0;
constexpr std::size_t kSpeechMinWindows = 3;

// A stop that came so soon after the start that nothing could be recorded.
constexpr double kTooQuickSecs = 2.0;

std::string path_text(const fs::path& p) { return text::utf8_lossy(p.string()); }

// How many one-second windows the companion holds and how many of them are loud; an error
// text when it cannot be read.
struct Windows {
  std::size_t total = 0;
  std::size_t loud = 0;
};
std::expected<Windows, std::string> count_speech_windows(const fs::path& lb) {
  auto samples = wav::read_i16_samples(lb);
  if (!samples) return std::unexpected(samples.error());
  Windows out;
  for (std::size_t begin = 0; begin < samples->size(); begin += kSpeechWindowSamples) {
    const std::size_t end = std::min(samples->size(), begin + kSpeechWindowSamples);
    double sum = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
      const double v = (*samples)[i];
      sum += v * v;
    }
    ++out.total;
    if (std::sqrt(sum / static_cast<double>(end - begin)) >= kSpeechRms) ++out.loud;
  }
  return out;
}

// The texts one context writes and answers. A recording the user started is told as the
// stop tells it, wherever it ends.
enum class Voice { Stop, Detection, Cycle, Recovery };

Voice voice_of(const StoreRequest& request) {
  switch (request.context) {
    case Context::StopCommand: return Voice::Stop;
    case Context::MeetingEnded: return request.automatic ? Voice::Detection : Voice::Stop;
    case Context::Cycle: return Voice::Cycle;
    case Context::Recovery: return Voice::Recovery;
  }
  return Voice::Stop;
}

constexpr const char* kTooQuickText =
    "Recording stopped too quickly — no audio was captured. Let the recording run for at least a few seconds before "
    "stopping.";
constexpr const char* kNoAudioText =
    "Recording failed — no audio was captured. The audio device may have disconnected or no sound was playing during "
    "the recording.";
constexpr const char* kCreateFailedText =
    "Recording saved to disk but database write failed: {}. Restart the app to recover the meeting.";
constexpr const char* kFinishFailedText =
    "Recording saved to disk but could not be finalized: {}. Restart the app to recover the meeting.";
constexpr const char* kFailedEmptyText = "Recording failed: {}. No audio was captured.";
constexpr const char* kEndedEarlyText = "Recording stopped early: {}. The audio recorded until then was kept.";
// A stop's answers for a false alarm, and meeting detection's reasons in its event.
constexpr const char* kAutoTooShortText =
    "Recording was too short to be a meeting — discarded as likely notification sound.";
constexpr const char* kNoRemoteSpeechText =
    "No remote speech detected — discarded as likely notification or device event.";
constexpr const char* kReasonTooShort = "Too short — likely a notification sound, not a meeting";
constexpr const char* kReasonNoSpeech = "No sustained speech in system audio — likely a notification or device event";

void log_empty(Voice voice, const records::CaptureResult& r, const StoreRequest& request) {
  const fs::path& path = r.audio_path;
  switch (voice) {
    case Voice::Stop:
    case Voice::Recovery:
      log::warn(kAutoDetectTarget, "stop_capture: audio file missing or empty — skipping meeting creation",
                {{"audio_path", path.string()}, {"duration_secs", r.duration_secs}, {"file_size_bytes", file_len(path)}});
      return;
    case Voice::Detection:
      log::warn(kAutoDetectTarget, "Auto-detect: audio file missing or empty — skipping meeting creation",
                {{"app", request.app},
                 {"audio_path", path_text(path)},
                 {"duration_secs", r.duration_secs},
                 {"file_size_bytes", file_len(path)}});
      return;
    case Voice::Cycle:
      log::warn(kAutoDetectTarget, "cycle_auto_capture: old audio file missing/empty — skipping");
      return;
  }
}

// Logs the false alarm and answers the reason given to the clean-up.
std::string_view log_discard(Voice voice, Discard::Reason why, const records::CaptureResult& r,
                             const StoreRequest& request) {
  const bool short_one = why == Discard::Reason::TooShort;
  const std::string path = r.audio_path.string();
  switch (voice) {
    case Voice::Stop:
    case Voice::Recovery:
      log::info(kCommandsTarget,
                short_one ? "stop_capture: auto-capture too short — discarding as notification"
                          : "stop_capture: auto-capture has no loopback speech — discarding",
                {{"duration_secs", r.duration_secs}, {"audio_path", path}});
      return short_one ? "manual stop: short auto-capture" : "manual stop: no loopback speech";
    case Voice::Detection:
      if (short_one) {
        log::info(kAutoDetectTarget,
                  fmt::format("Auto-detect: skipping short capture ({:.0f}s < {:.0f}s minimum)", r.duration_secs,
                              kMinAutomaticSecs),
                  {{"app", request.app}, {"duration_secs", r.duration_secs}, {"audio_path", path_text(r.audio_path)}});
        return "short capture";
      }
      log::info(kAutoDetectTarget, "Auto-detect: loopback has no sustained speech — discarding",
                {{"app", request.app}, {"duration_secs", r.duration_secs}, {"audio_path", path_text(r.audio_path)}});
      return "no loopback speech";
    case Voice::Cycle:
      log::info(kAutoDetectTarget,
                fmt::format("cycle_auto_capture: skipping short/no-speech capture ({:.0f}s)", r.duration_secs),
                {{"duration_secs", r.duration_secs}});
      return "cycle: short or no-speech";
  }
  return "";
}

std::string discard_text(Voice voice, Discard::Reason why) {
  const bool short_one = why == Discard::Reason::TooShort;
  if (voice == Voice::Detection) return short_one ? kReasonTooShort : kReasonNoSpeech;
  return short_one ? kAutoTooShortText : kNoRemoteSpeechText;
}

void log_create_failed(Voice voice, const std::string& e, const records::CaptureResult& r,
                       const StoreRequest& request) {
  switch (voice) {
    case Voice::Stop:
      log::error(kAutoDetectTarget, fmt::format("stop_capture: create_meeting failed: {} — storing for recovery", e),
                 {{"audio_path", r.audio_path.string()}, {"duration_secs", r.duration_secs}});
      return;
    case Voice::Detection:
      log::error(kAutoDetectTarget,
                 fmt::format("Auto-detect: failed to create meeting record: {} — audio file preserved", e),
                 {{"app", request.app}, {"audio_path", path_text(r.audio_path)}, {"duration_secs", r.duration_secs}});
      return;
    case Voice::Cycle:
      log::error(kAutoDetectTarget, fmt::format("cycle_auto_capture: create_meeting failed: {} — audio preserved", e));
      return;
    case Voice::Recovery:
      log::error(kAutoDetectTarget, fmt::format("Failed to recover orphaned meeting: {}", e));
      return;
  }
}

void log_finish_failed(Voice voice, const std::string& e, std::int64_t stub) {
  constexpr const char* kFormats[] = {
      "stop_capture: finish_meeting failed: {} — deleting stub row, storing for recovery",
      "Auto-detect: failed to finish meeting: {} — deleting stub row, storing for recovery",
      "cycle_auto_capture: finish_meeting failed: {}",
      "Recovery: finish_meeting failed: {} — deleting stub",
  };
  log::error(kAutoDetectTarget, fmt::format(fmt::runtime(kFormats[static_cast<int>(voice)]), e), {{"meeting_id", stub}});
}

// The meeting row of a result judged worth storing; on failure no row remains, the
// context's line is logged and the stop's answer text returned.
std::expected<std::int64_t, std::string> write_row(storage::Database& db, const records::CaptureResult& r,
                                                   const StoreRequest& request) {
  auto id = storage::store_finished_capture(db, request.title, r);
  if (id) return *id;
  const Voice voice = voice_of(request);
  const std::string e = id.error().error.message();
  if (id.error().step == storage::CaptureRowError::Step::Create) {
    log_create_failed(voice, e, r, request);
    return std::unexpected(fmt::format(fmt::runtime(kCreateFailedText), e));
  }
  log_finish_failed(voice, e, id.error().meeting_id);
  return std::unexpected(fmt::format(fmt::runtime(kFinishFailedText), e));
}

}  // namespace

Judgement judge(const records::CaptureResult& result, Context context, bool automatic) {
  const std::uintmax_t size = file_len(result.audio_path);
  if (size < kMinRecordingBytes || (context == Context::Cycle && size == kMinRecordingBytes)) return Empty{};
  // What the user stops after it ended early on its own is kept with what reached the
  // file, however short: the stop says why it ended.
  const bool false_alarm_rules = automatic && !(context == Context::StopCommand && result.failure);
  if (!false_alarm_rules) return Store{};
  if (result.duration_secs < kMinAutomaticSecs) return Discard{Discard::Reason::TooShort};
  if (!loopback_has_speech(result.audio_path)) return Discard{Discard::Reason::NoLoopbackSpeech};
  return Store{};
}

bool loopback_has_speech(const fs::path& audio_path) {
  // A path without a stem or a folder has no companions to judge.
  if (!audio_path.has_stem() || !audio_path.has_parent_path()) return true;
  const fs::path lb = recording_files::source_files(audio_path).lb;
  if (!path_exists(lb)) return true;
  auto windows = count_speech_windows(lb);
  if (!windows) {
    log::warn(kAutoDetectTarget, "Failed to read loopback WAV for speech check — allowing", {{"error", windows.error()}});
    return true;
  }
  if (windows->total == 0) {
    log::info(kAutoDetectTarget, "Loopback channel is empty — no speech content");
    return false;
  }
  if (windows->loud >= kSpeechMinWindows) {
    log::debug(kAutoDetectTarget, "Loopback speech content validated",
               {{"speech_secs", windows->loud}, {"total_secs", windows->total}});
    return true;
  }
  log::info(kAutoDetectTarget, "Auto-detect: loopback lacks sustained speech — treating as notification/noise",
            {{"speech_secs", windows->loud}, {"total_secs", windows->total}, {"threshold", 3.0}});
  return false;
}

void discard_false_alarm(const fs::path& audio_path, std::string_view reason) {
  // A false alarm is never processed, whatever of its files stay.
  live_results::forget(audio_path);
  const std::uintmax_t size = file_len(audio_path);
  if (size == 0) {
    log::debug(kAutoDetectTarget, "Provisional cleanup: file missing/empty",
               {{"audio_path", path_text(audio_path)}, {"reason", reason}});
    // Nothing of the recording is worth keeping: its companions and marker go too.
    recording_files::remove_recording(audio_path, recording_files::Removal::Empty);
    return;
  }
  if (size < kFalseAlarmKeepBytes) {
    log::info(kAutoDetectTarget, "Provisional cleanup: deleting auto-detect false-positive capture",
              {{"audio_path", path_text(audio_path)}, {"file_size", size}, {"reason", reason}});
    recording_files::remove_recording(audio_path, recording_files::Removal::FalseAlarm);
    return;
  }
  log::warn(kAutoDetectTarget,
            fmt::format("Provisional cleanup: refusing to delete large file ({} bytes ≥ {} cap) — preserving as orphan",
                        size, kFalseAlarmKeepBytes),
            {{"audio_path", path_text(audio_path)}, {"file_size", size}, {"reason", reason}});
}

Stored Recorder::store(storage::Database& db, records::CaptureResult result, const StoreRequest& request) {
  const Voice voice = voice_of(request);
  Stored out;
  out.judgement = judge(result, request.context, request.automatic);
  if (std::holds_alternative<Empty>(out.judgement)) {
    log_empty(voice, result, request);
    recording_files::remove_recording(result.audio_path, recording_files::Removal::Empty);
    if (result.failure) out.error = fmt::format(fmt::runtime(kFailedEmptyText), *result.failure);
    else out.error = result.duration_secs < kTooQuickSecs ? kTooQuickText : kNoAudioText;
    return out;
  }
  if (const auto* discard = std::get_if<Discard>(&out.judgement)) {
    discard_false_alarm(result.audio_path, log_discard(voice, discard->reason, result, request));
    out.error = discard_text(voice, discard->reason);
    return out;
  }
  auto id = write_row(db, result, request);
  if (!id) {
    // The row's failure is what the user must hear first, also after a recording that
    // ended early: the audio waits on disk and in the parked list for a later stop.
    park(std::move(result));
    out.parked = true;
    out.error = id.error();
    return out;
  }
  recording_files::remove_marker(result.audio_path);
  out.meeting_id = *id;
  // A recording that ended on its own before this stop is stored with what reached the
  // file, and the stop says why it ended.
  if (result.failure) out.error = fmt::format(fmt::runtime(kEndedEarlyText), *result.failure);
  return out;
}

std::optional<std::expected<records::CaptureResult, std::string>> Recorder::recover_parked(storage::Database& db,
                                                                                           const std::string& title) {
  // Held until the answer, so two stops never take the same result.
  auto list = parked_.lock();
  if (list.was_poisoned() || list->empty()) return std::nullopt;
  records::CaptureResult result = std::move(list->back());
  list->pop_back();
  log::warn(kCommandsTarget, "stop_capture: recovering orphaned auto-stop result — creating meeting",
            {{"audio_path", result.audio_path.string()},
             {"duration_secs", result.duration_secs},
             {"remaining", list->size()}});
  auto id = write_row(db, result, StoreRequest{Context::Recovery, false, title, {}});
  if (!id) {
    list->push_back(std::move(result));
    return std::unexpected(id.error());
  }
  result.meeting_id = *id;
  log::info(kCommandsTarget, "Recovered orphaned meeting successfully", {{"meeting_id", *id}});
  return result;
}

}  // namespace tw::recorder
