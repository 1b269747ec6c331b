// The capture commands: start a recording into the audio folder (or take over a warm-up
// capture of meeting detection), report capture health, and stop the recording and turn
// it into a stored meeting — with the false-alarm rules of automatic recordings, the
// parking of results whose meeting row could not be written, and their recovery.
#include "commands/commands.hpp"

#include "audio/session.hpp"
#include "auto_record/auto_record.hpp"
#include "commands/detail/handler.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/application.hpp"
#include "recording_files/recording_files.hpp"
#include "records/capture.hpp"
#include "records/json.hpp"
#include "records/time.hpp"
#include "storage/meetings.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tw::commands {
namespace {

namespace fs = std::filesystem;
using detail::kCommandsTarget;

constexpr double kMinAutoMeetingSecs = 45.0;

constexpr const char* kAlreadyStopped = "already_stopped";
constexpr const char* kAutoTooShortText =
    "Recording was too short to be a meeting — discarded as likely notification sound.";
constexpr const char* kNoRemoteSpeechText =
    "No remote speech detected — discarded as likely notification or device event.";

// ---- start_capture ----------------------------------------------------------------------

// The last component of the page's path, or nothing when it has none ("", "/", ".", "..").
std::optional<std::string> usable_file_name(const fs::path& requested) {
  std::string name = requested.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// Where a new recording goes: the audio folder, under the page's file name (or a new
// "meeting_<ms>.wav"), never over an earlier recording.
std::expected<fs::path, std::string> recording_path(const fs::path& audio_dir, const fs::path& requested) {
  return recording_files::free_path(
      audio_dir, usable_file_name(requested).value_or(recording_files::file_name_for(recording_files::unix_ms_now())));
}

core::CommandReply start_capture(core::CommandContext& ctx) {
  TW_ARG(config, ctx.args().required<records::CaptureConfig>("config"));
  log::Span span("start_capture", {{"config", records::debug_string(config)}});
  TW_STATE(st);

  // A warm-up capture of meeting detection becomes this manual recording: it goes on
  // into the file detection chose, and the config is not used.
  if (audio::is_capturing(st.capture_session)) {
    if (auto promoted = auto_record::promote_provisional_capture(st))
      return records::capture_started_response(*promoted);
  }

  const fs::path audio_dir = st.data_dir / "audio";
  std::error_code ec;
  fs::create_directories(audio_dir, ec);
  if (ec) return std::unexpected(records::IoError::from_error_code(ec).message());
  auto path = recording_path(audio_dir, config.output_path);
  if (!path) return std::unexpected(path.error());
  config.output_path = std::move(*path);
  log::info(kCommandsTarget, "Starting capture", {{"output_path", config.output_path.string()}});

  auto started = audio::start_capture_session(st.capture_session, config, st.capture_options);
  if (!started) return std::unexpected(started.error().message());
  return records::capture_started_response(*started);
}

// ---- get_capture_health -----------------------------------------------------------------

core::CommandReply get_capture_health(core::CommandContext& ctx) {
  TW_STATE(st);
  records::CaptureHealth health;
  // A session whose recording ended on its own (a full disk, a lost device) is no longer
  // capturing, though it waits in the slot for its stop: the answer carries the cause.
  health.error = audio::capture_failure(st.capture_session);
  health.is_capturing = !health.error && audio::is_capturing(st.capture_session);
  health.loopback_silent = audio::is_loopback_silent(st.capture_session);
  return records::capture_health_response(health);
}

// ---- stop_capture -----------------------------------------------------------------------

// The title carries the time of the stop, in UTC whatever the machine's time zone: the
// calendar fields are taken from the UTC clock itself, never through the local time.
std::string meeting_title_now() { return fmt::format("Meeting {}", records::format_minutes_utc(records::utc_now())); }

core::CommandReply answer_result(const records::CaptureResult& result) {
  auto body = records::capture_result_response(result);
  if (!body) return std::unexpected(body.error().message());
  return std::move(*body);
}

// No session runs: store the last parked result, if any. A result that still cannot be
// stored goes back on the list and its failure is the answer.
core::CommandReply recover_parked(core::Application& app, core::AppState& st) {
  // Held until the answer, so two stops never take the same result.
  auto list = st.pending_auto_stops.lock();
  if (list.was_poisoned() || list->empty()) {
    log::info(kCommandsTarget, "stop_capture: no active session — auto-stop likely handled it");
    return std::unexpected(std::string(kAlreadyStopped));
  }
  records::CaptureResult result = std::move(list->back());
  list->pop_back();
  log::warn(kCommandsTarget, "stop_capture: recovering orphaned auto-stop result — creating meeting",
            {{"audio_path", result.audio_path.string()},
             {"duration_secs", result.duration_secs},
             {"remaining", list->size()}});
  auto id = auto_record::write_recording_row(st, result, meeting_title_now(), true);
  if (!id) {
    list->push_back(std::move(result));
    return std::unexpected(id.error());
  }
  result.meeting_id = *id;
  log::info(kCommandsTarget, "Recovered orphaned meeting successfully", {{"meeting_id", *id}});
  auto_record::try_resume_auto_detect(app, st);
  return answer_result(result);
}

core::CommandReply stop_capture(core::CommandContext& ctx) {
  log::Span span("stop_capture");
  TW_STATE(st);
  core::Application& app = ctx.app();

  auto stopped = audio::stop_capture_session(st.capture_session);
  if (!stopped) {
    if (stopped.error().kind == records::AudioError::Kind::NoActiveSession) return recover_parked(app, st);
    return std::unexpected(stopped.error().message());
  }
  records::CaptureResult result = std::move(*stopped);
  const fs::path& path = result.audio_path;
  // The session is out of the slot: whatever follows, the automatic-recording flags no
  // longer describe a running recording.
  const bool automatic = auto_record::release_auto_capture(st, result.session_id);

  // A recording that holds audio and ran to its stop is judged by the automatic rules
  // when meeting detection started it; every other one is stored by the stop's rules.
  if (automatic && !result.failure && auto_record::recording_has_audio(path)) {
    if (result.duration_secs < kMinAutoMeetingSecs) {
      log::info(kCommandsTarget, "stop_capture: auto-capture too short — discarding as notification",
                {{"duration_secs", result.duration_secs}, {"audio_path", path.string()}});
      auto_record::cleanup_provisional_capture(path, "manual stop: short auto-capture");
      auto_record::try_resume_auto_detect(app, st);
      return std::unexpected(std::string(kAutoTooShortText));
    }
    if (!auto_record::loopback_has_speech(path)) {
      log::info(kCommandsTarget, "stop_capture: auto-capture has no loopback speech — discarding",
                {{"duration_secs", result.duration_secs}, {"audio_path", path.string()}});
      auto_record::cleanup_provisional_capture(path, "manual stop: no loopback speech");
      auto_record::try_resume_auto_detect(app, st);
      return std::unexpected(std::string(kNoRemoteSpeechText));
    }
  }

  const auto_record::StoredRecording stored = auto_record::store_stopped_recording(st, result, meeting_title_now());
  // A result parked for recovery waits for the next stop; detection resumes otherwise.
  if (!stored.parked) auto_record::try_resume_auto_detect(app, st);
  if (stored.error) return std::unexpected(*stored.error);
  result.meeting_id = stored.meeting_id;
  return answer_result(result);
}

}  // namespace

void register_capture_commands(core::CommandRouter& router) {
  router.add("start_capture", start_capture, core::PathArguments::Taken);
  router.add("get_capture_health", get_capture_health);
  router.add("stop_capture", stop_capture);
}

}  // namespace tw::commands
