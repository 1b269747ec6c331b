// The recorder's session: starting it (manual, automatic, warm-up), taking a warm-up over,
// stopping it, and the record of which session meeting detection owns.
#include "recorder/recorder.hpp"

#include "common/log.hpp"
#include "recorder/detail/targets.hpp"
#include "recording_files/recording_files.hpp"
#include "records/json.hpp"
#include "records/time.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

namespace tw::recorder {

namespace fs = std::filesystem;
using detail::kAutoDetectTarget;
using detail::kCommandsTarget;

namespace {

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

}  // namespace

void Recorder::set_flags(bool warmup) {
  warmup_.store(warmup);
  automatic_.store(!warmup);
}

void Recorder::clear_flags() {
  automatic_.store(false);
  warmup_.store(false);
}

void Recorder::clear_owner(std::optional<Owner>& owner) {
  owner.reset();
  clear_flags();
}

void Recorder::adopt(const std::string& session_id, bool warmup, std::string_view app) {
  auto owner = owner_.lock();
  *owner = Owner{session_id, warmup, std::string(app)};
  set_flags(warmup);
}

std::string Recorder::app() {
  auto owner = owner_.lock();
  return *owner ? (*owner)->app : std::string();
}

std::expected<records::CaptureStarted, std::string> Recorder::start_manual(const fs::path& audio_dir,
                                                                           records::CaptureConfig config) {
  // A warm-up capture of meeting detection becomes this manual recording: it goes on
  // into the file detection chose, and the config is not used.
  if (audio::is_capturing(slot_)) {
    if (auto promoted = promote_to_manual()) return *promoted;
  }
  std::error_code ec;
  fs::create_directories(audio_dir, ec);
  if (ec) return std::unexpected(records::IoError::from_error_code(ec).message());
  auto path = recording_path(audio_dir, config.output_path);
  if (!path) return std::unexpected(path.error());
  config.output_path = std::move(*path);
  log::info(kCommandsTarget, "Starting capture", {{"output_path", config.output_path.string()}});
  auto started = audio::start_capture_session(slot_, config, options);
  if (!started) return std::unexpected(started.error().message());
  return *started;
}

std::expected<records::CaptureStarted, records::AudioError> Recorder::start_automatic(
    const records::CaptureConfig& config, std::string_view app, std::uint32_t pid, bool warmup) {
  auto started = audio::start_capture_session(slot_, config, options);
  if (!started) return std::unexpected(started.error());
  recording_files::write_marker(config.output_path, app, pid);
  adopt(started->session_id, warmup, app);
  return *started;
}

std::optional<records::CaptureStarted> Recorder::promote_to_manual() {
  std::optional<records::CaptureStarted> info;
  fs::path recording;
  {
    auto owner = owner_.lock();
    if (!*owner) return std::nullopt;
    {
      auto slot = audio::lock_capture_session(slot_);
      if (slot.session && slot.session->session_id == (*owner)->session_id) {
        info = audio::capture_info(*slot.session);
        recording = slot.session->output_path;
      }
    }
    if (!info) {
      clear_owner(*owner);
      return std::nullopt;
    }
    if (!(*owner)->warmup) return std::nullopt;
    clear_owner(*owner);
  }
  log::info(kAutoDetectTarget, "Promoting provisional auto-detect capture to manual capture", {{"session", info->session_id}});
  // The recording is the user's from now on: nothing may judge it by the false-alarm
  // rules any more, the start-up recovery after a quit or a crash included, which deletes
  // a short recording that still carries the marker.
  recording_files::remove_marker(recording);
  return info;
}

std::optional<records::CaptureStarted> Recorder::confirm_warmup() {
  auto owner = owner_.lock();
  auto info = audio::current_capture_info(slot_);
  if (*owner && (*owner)->warmup && info && info->session_id == (*owner)->session_id) {
    (*owner)->warmup = false;
    set_flags(false);
    return info;
  }
  // Its session is gone (or was taken over by the user): the flags go with it.
  clear_owner(*owner);
  return std::nullopt;
}

namespace {

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Manual:
      return "manual";
    case Kind::Automatic:
      return "automatic";
    case Kind::Warmup:
      return "warmup";
    case Kind::Nothing:
      break;
  }
  return nullptr;
}

}  // namespace

Health Recorder::health() {
  Health out;
  records::CaptureHealth& health = out.capture;
  // A session whose recording ended on its own (a full disk, a lost device) is no longer
  // capturing, though it waits in the slot for its stop: the answer carries the cause.
  health.error = audio::capture_failure(slot_);
  health.is_capturing = !health.error && audio::is_capturing(slot_);
  health.loopback_silent = audio::is_loopback_silent(slot_);
  if (!health.is_capturing) return out;
  // Who started the running recording, whether its audio flows yet and since when, for a
  // page that opens during it and for one that waits for the audio of a start.
  const Kind running = kind();
  const char* name = kind_name(running);
  auto info = audio::current_capture_info(slot_);
  if (!name || !info) return out;
  health.kind = name;
  // A page opened during an automatic recording names its app as the start's event did.
  if (running == Kind::Automatic) {
    if (std::string started_by = app(); !started_by.empty()) health.app_name = std::move(started_by);
  }
  health.audio_flowing = info->audio_flowing;
  // Until its audio flows the recording's file has not begun: it has no start yet.
  if (!info->audio_flowing) return out;
  health.started_at = info->started_at;
  if (auto guard = audio::lock_capture_session(slot_); guard.session) out.recording_file = guard.session->output_path;
  const std::chrono::duration<double> elapsed = records::utc_now() - info->started_at;
  health.elapsed_secs = std::max(0.0, elapsed.count());
  return out;
}

Kind Recorder::kind() {
  auto owner = owner_.lock();
  auto info = audio::current_capture_info(slot_);
  if (*owner && (!info || info->session_id != (*owner)->session_id)) {
    // The session the flags belonged to is gone.
    clear_owner(*owner);
  }
  if (!info) {
    clear_flags();
    return Kind::Nothing;
  }
  if (!*owner) return Kind::Manual;
  return (*owner)->warmup ? Kind::Warmup : Kind::Automatic;
}

bool Recorder::release(std::string_view session_id) {
  auto owner = owner_.lock();
  if (!*owner) {
    clear_flags();
    return false;
  }
  const bool mine = (*owner)->session_id == session_id;
  auto info = audio::current_capture_info(slot_);
  if (mine || !info || info->session_id != (*owner)->session_id) clear_owner(*owner);
  return mine;
}

std::expected<Stopped, records::AudioError> Recorder::stop() {
  auto stopped = audio::stop_capture_session(slot_);
  if (!stopped) return std::unexpected(stopped.error());
  // The session is out of the slot: whatever follows, the ownership no longer describes a
  // running recording.
  const bool automatic = release(stopped->session_id);
  return Stopped{std::move(*stopped), automatic};
}

std::optional<records::CaptureResult> Recorder::stop_own(bool warmup) {
  std::optional<audio::CaptureSession> taken;
  {
    auto owner = owner_.lock();
    std::optional<Owner> mine = *owner;
    clear_owner(*owner);
    if (!mine || mine->warmup != warmup) return std::nullopt;
    taken = audio::take_capture_session(slot_, mine->session_id);
  }
  if (!taken) return std::nullopt;
  return audio::finish_capture_session(std::move(*taken));
}

std::optional<records::CaptureResult> Recorder::stop_running() {
  clear_flags();
  auto taken = audio::take_capture_session(slot_);
  if (!taken) return std::nullopt;
  return audio::finish_capture_session(std::move(*taken));
}

void Recorder::stop_before_exit() {
  if (!audio::is_capturing(slot_)) return;
  log::info(detail::kQuitTarget, "Stopping the running capture before exit");
  if (auto r = audio::stop_capture_session(slot_); !r)
    log::warn(detail::kQuitTarget, fmt::format("Failed to stop capture before exit: {}", r.error().message()));
}

void Recorder::cancel_warmup(std::string_view app, std::string_view reason) {
  // One cancellation at a time: switching detection off may meet the detector's own
  // cancellation on the event loop, and must not answer before that one has removed the
  // files.
  std::lock_guard lock(cancelling_);
  // Only the warm-up session itself is taken: a recording the user promoted meanwhile
  // is no longer the warm-up's and keeps running.
  auto result = stop_own(true);
  if (!result) {
    log::debug(kAutoDetectTarget, "Warmup capture already gone", {{"app", app}, {"reason", reason}});
    return;
  }
  // The false-alarm rule: a warm-up that grew past the cap is kept (with a WARN) rather
  // than deleted unseen.
  discard_false_alarm(result->audio_path, reason);
  log::info(kAutoDetectTarget, "Cancelled provisional auto-detect capture",
            {{"app", app}, {"reason", reason}, {"duration_secs", result->duration_secs}});
}

void Recorder::park(records::CaptureResult result) {
  auto stack = parked_.lock();
  if (stack.was_poisoned()) return;  // dropped; the files wait for the start-up recovery
  result.meeting_id.reset();
  stack->push_back(std::move(result));
}

// The calendar fields are taken from the UTC clock itself, never through the local time.
std::string meeting_title_now() { return fmt::format("Meeting {}", records::format_minutes_utc(records::utc_now())); }

}  // namespace tw::recorder
