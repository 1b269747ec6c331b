// The detector loop: start confirmation, tracking, stop debounces, ghost suppression and
// the active rescan; and the thread that runs it.
#include "audio/meeting_detector.hpp"

#include "common/log.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace tw::audio {

namespace {

constexpr const char* kMeetingDetectorTarget = "tallywick_lib::audio::meeting_detector";

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::int64_t kStartConfirmSecs = 35;
constexpr std::int64_t kMissingResetSecs = 30;
constexpr std::int64_t kInactiveStopSecs = 60;
constexpr std::int64_t kMissingStopSecs = 45;
constexpr std::int64_t kGhostWindowSecs = 59;
constexpr std::int64_t kGhostReleaseSecs = 30;
constexpr std::uint32_t kHeartbeatTurns = 19;
constexpr std::uint32_t kRescanTurns = 10;

// Linux caps thread names at 15 bytes, so "meeting-detector" is named "meeting-detect".
constexpr const char* kThreadName = "meeting-detect";

bool session_changed(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && *a != *b;
}

}  // namespace

MeetingDetectorLoop::MeetingDetectorLoop(DetectorScan scan, common::Sender<DetectorEvent> sender,
                                         std::function<Clock::time_point()> now, DetectorOptions options)
    : scan_(std::move(scan)), sender_(std::move(sender)), now_(std::move(now)), options_(options) {}

MeetingDetectorLoop::Clock::time_point MeetingDetectorLoop::now() const { return now_ ? now_() : Clock::now(); }

std::int64_t MeetingDetectorLoop::age_secs(Clock::time_point since) const {
  return std::chrono::duration_cast<seconds>(now() - since).count();
}

std::int64_t MeetingDetectorLoop::age_ms(Clock::time_point since) const {
  return std::chrono::duration_cast<milliseconds>(now() - since).count();
}

void MeetingDetectorLoop::send(DetectorEvent event) {
  // A receiver that is gone drops the event; the loop goes on.
  (void)sender_.send(std::move(event));
}

milliseconds MeetingDetectorLoop::turn() {
  if (++turn_counter_ > kHeartbeatTurns) {
    const char* state = tracked_ ? "tracking" : pending_ ? "debouncing-start" : "idle";
    log::debug(kMeetingDetectorTarget, "Meeting detector heartbeat",
               {{"state", state}, {"pending_stop", stop_debounce_.since.has_value()}});
    turn_counter_ = 0;
  }

  std::optional<TrackedPidState> tracked_state;
  if (tracked_) {
    tracked_state = scan_.tracked_state(tracked_->pid, tracked_->endpoint);
    if (*tracked_state == TrackedPidState::Active) {
      stop_debounce_ = {};
      if (++rescan_counter_ >= kRescanTurns) active_rescan();
      return pending_ ? options_.pending_pause : options_.idle_pause;
    }
    log::debug(kMeetingDetectorTarget, "Tracked PID no longer has active audio on detection endpoint, checking for new meeting",
               {{"pid", tracked_->pid},
                {"app", tracked_->app},
                {"endpoint", endpoint_name(tracked_->endpoint)},
                {"tracked_pid_state", to_string(*tracked_state)}});
  }

  auto candidate = scan_.scan(false);
  if (tracked_) tracking_turn(*tracked_state, std::move(candidate));
  else idle_turn(std::move(candidate));
  return pending_ ? options_.pending_pause : options_.idle_pause;
}

void MeetingDetectorLoop::tracking_turn(TrackedPidState state, std::optional<MeetingCandidate> candidate) {
  if (!candidate) {
    rescan_counter_ = 0;
    if (update_stop_debounce(state)) {
      log::info(kMeetingDetectorTarget, "Meeting ended — auto-stopping", {{"app", tracked_->app}});
      end_tracked();
    }
    return;
  }
  if (candidate->app != tracked_->app) {
    log::info(kMeetingDetectorTarget, "Meeting app switched — ending old, debouncing new",
              {{"old_app", tracked_->app}, {"new_app", candidate->app}});
    end_tracked();
    make_pending(std::move(*candidate));
    return;
  }
  if (candidate->endpoint != tracked_->endpoint) {
    if (state == TrackedPidState::Missing) {
      log::info(kMeetingDetectorTarget, "Same app, endpoint migrated (original session Missing) — adopting new endpoint",
                {{"old_pid", tracked_->pid},
                 {"new_pid", candidate->pid},
                 {"app", candidate->app},
                 {"old_endpoint", endpoint_name(tracked_->endpoint)},
                 {"new_endpoint", endpoint_name(candidate->endpoint)}});
      adopt(std::move(*candidate));
      return;
    }
    log::debug(kMeetingDetectorTarget, "Same app on different endpoint — not adopting (original session still registered)",
               {{"old_pid", tracked_->pid},
                {"new_pid", candidate->pid},
                {"app", candidate->app},
                {"old_endpoint", endpoint_name(tracked_->endpoint)},
                {"new_endpoint", endpoint_name(candidate->endpoint)},
                {"tracked_pid_state", to_string(state)}});
    if (update_stop_debounce(TrackedPidState::Inactive)) {
      log::info(kMeetingDetectorTarget, "Meeting ended — auto-stopping (cross-endpoint audio ignored)", {{"app", tracked_->app}});
      end_tracked();
    }
    rescan_counter_ = 0;
    return;
  }
  if (session_changed(tracked_->session, candidate->session)) {
    log::info(kMeetingDetectorTarget, "Same app, new audio session — ending old meeting, debouncing new",
              {{"app", candidate->app}, {"old_pid", tracked_->pid}, {"new_pid", candidate->pid}});
    end_tracked();
    make_pending(std::move(*candidate));
    return;
  }
  log::info(kMeetingDetectorTarget, "Same app on different PID (same endpoint, same session) — adopting new PID",
            {{"old_pid", tracked_->pid},
             {"new_pid", candidate->pid},
             {"app", candidate->app},
             {"endpoint", endpoint_name(candidate->endpoint)}});
  adopt(std::move(*candidate));
}

void MeetingDetectorLoop::idle_turn(std::optional<MeetingCandidate> candidate) {
  if (!candidate) {
    rescan_counter_ = 0;
    if (!pending_) return;
    if (auto inactive = scan_.scan(true)) {
      log::debug(kMeetingDetectorTarget, "Debounce: Inactive session present; waiting for Active audio before start",
                 {{"elapsed_ms", age_ms(pending_->since)}});
      missing_since_.reset();
      note_input_evidence(inactive->has_input_session);
      return;
    }
    if (!missing_since_) missing_since_ = now();
    if (age_secs(*missing_since_) < kMissingResetSecs) return;
    const bool warmed = pending_->warmup_emitted;
    if (warmed) send(detector_event::WarmupCancelled{pending_->candidate.app});
    log::debug(kMeetingDetectorTarget, "Start debounce reset — candidate missing too long",
               {{"missing_for_ms", age_ms(*missing_since_)}, {"warmup_emitted", warmed}});
    pending_.reset();
    missing_since_.reset();
    return;
  }

  if (ghost_blocked(*candidate)) {
    log::info(kMeetingDetectorTarget, "ghost-suppress: blocked candidate matching recently-ended meeting",
              {{"app", candidate->app},
               {"pid", candidate->pid},
               {"candidate_endpoint", endpoint_name(candidate->endpoint)},
               {"candidate_session", candidate->session},
               {"recent_age_ms", age_ms(recent_->ended_at)},
               {"recent_endpoint", endpoint_name(recent_->meeting.endpoint)},
               {"recent_session", recent_->meeting.session}});
    if (pending_ && pending_->candidate.app == candidate->app && pending_->candidate.endpoint == candidate->endpoint) {
      cancel_pending_warmup();
      pending_.reset();
      missing_since_.reset();
    }
    rescan_counter_ = 0;
    return;
  }

  if (!pending_) {
    log::debug(kMeetingDetectorTarget, "Potential meeting detected, starting confirmation phase",
               {{"app", candidate->app}, {"pid", candidate->pid}});
    make_pending(std::move(*candidate));
    return;
  }

  if (pending_->candidate.app != candidate->app || pending_->candidate.endpoint != candidate->endpoint) {
    cancel_pending_warmup();
    log::debug(kMeetingDetectorTarget, "Pending start candidate changed — resetting debounce",
               {{"old_app", pending_->candidate.app}, {"new_app", candidate->app}});
    make_pending(std::move(*candidate));
    return;
  }

  const std::int64_t age = age_secs(pending_->since);
  if (age >= kStartConfirmSecs) {
    if (candidate->has_input_session) {
      log::info(kMeetingDetectorTarget, "Meeting detected — auto-starting", {{"app", candidate->app}, {"pid", candidate->pid}});
      send(detector_event::MeetingStarted{candidate->app, candidate->pid});
      tracked_ = std::move(*candidate);
      pending_.reset();
      stop_debounce_ = {};
      missing_since_.reset();
      rescan_counter_ = 0;
      return;
    }
    log::info(kMeetingDetectorTarget, "Auto-detect start blocked: render candidate lacks input-session evidence",
              {{"app", candidate->app}, {"pid", candidate->pid}, {"elapsed_ms", age_ms(pending_->since)}});
    pending_->candidate = std::move(*candidate);
    missing_since_.reset();
    rescan_counter_ = 0;
    note_input_evidence(false);
    return;
  }

  pending_->candidate = std::move(*candidate);
  missing_since_.reset();
  rescan_counter_ = 0;
  note_input_evidence(pending_->candidate.has_input_session);
  if (!pending_->warmup_emitted && pending_->candidate.has_input_session && age >= options_.warmup_after.count()) {
    log::debug(kMeetingDetectorTarget, "Candidate confirmed — emitting WarmupStarted",
               {{"app", pending_->candidate.app},
                {"pid", pending_->candidate.pid},
                {"confirm_ms", age_ms(pending_->since)}});
    send(detector_event::WarmupStarted{pending_->candidate.app, pending_->candidate.pid});
    pending_->warmup_emitted = true;
  }
}

void MeetingDetectorLoop::active_rescan() {
  rescan_counter_ = 0;
  auto candidate = scan_.scan(false);
  if (!candidate) return;
  const bool same_app = candidate->app == tracked_->app;
  bool changed = false;
  if (same_app) {
    if (candidate->endpoint != tracked_->endpoint) return;
    if (candidate->pid != tracked_->pid) {
      log::debug(kMeetingDetectorTarget,
                 "Active rescan: same app/endpoint, different PID — keeping original (likely notification on sibling PID)",
                 {{"old_pid", tracked_->pid}, {"new_pid", candidate->pid}, {"app", candidate->app}});
      return;
    }
    changed = session_changed(tracked_->session, candidate->session);
    if (!changed) {
      if (!tracked_->session && candidate->session) tracked_ = std::move(*candidate);
      return;
    }
  }
  log::info(kMeetingDetectorTarget, "Active rescan: meeting boundary detected — cycling capture",
            {{"old_app", tracked_->app},
             {"new_app", candidate->app},
             {"old_pid", tracked_->pid},
             {"new_pid", candidate->pid},
             {"same_app", same_app},
             {"session_changed", changed}});
  end_tracked();
  make_pending(std::move(*candidate));
}

bool MeetingDetectorLoop::ghost_blocked(const MeetingCandidate& c) const {
  if (!recent_ || recent_->meeting.app != c.app) return false;
  const std::int64_t age = age_secs(recent_->ended_at);
  if (age > kGhostWindowSecs) return false;
  const bool released = age >= kGhostReleaseSecs && session_changed(recent_->meeting.session, c.session) &&
                        recent_->meeting.endpoint == c.endpoint;
  return !released;
}

bool MeetingDetectorLoop::update_stop_debounce(TrackedPidState state) {
  const std::int64_t secs = state == TrackedPidState::Inactive ? kInactiveStopSecs : kMissingStopSecs;
  if (stop_debounce_.since && stop_debounce_.state == state) return age_secs(*stop_debounce_.since) >= secs;
  if (stop_debounce_.since) {
    log::debug(kMeetingDetectorTarget, "Tracked PID stop state changed, resetting stop debounce",
               {{"old_state", to_string(stop_debounce_.state)}, {"new_state", to_string(state)}, {"debounce_secs", secs}});
  } else {
    log::debug(kMeetingDetectorTarget, "Meeting audio gone, starting stop debounce",
               {{"tracked_pid_state", to_string(state)}, {"debounce_secs", secs}});
  }
  stop_debounce_.since = now();
  stop_debounce_.state = state;
  return false;
}

void MeetingDetectorLoop::end_tracked() {
  send(detector_event::MeetingEnded{tracked_->app});
  recent_ = RecentMeetingEnd{std::move(*tracked_), now()};
  tracked_.reset();
  stop_debounce_ = {};
}

void MeetingDetectorLoop::make_pending(MeetingCandidate candidate) {
  pending_ = PendingStart{std::move(candidate), now(), false, std::nullopt};
  missing_since_.reset();
  rescan_counter_ = 0;
}

void MeetingDetectorLoop::adopt(MeetingCandidate candidate) {
  tracked_ = std::move(candidate);
  stop_debounce_ = {};
  rescan_counter_ = 0;
}

void MeetingDetectorLoop::cancel_pending_warmup() {
  if (pending_ && pending_->warmup_emitted) send(detector_event::WarmupCancelled{pending_->candidate.app});
}

void MeetingDetectorLoop::note_input_evidence(bool has_input_session) {
  if (has_input_session) {
    pending_->input_missing_since.reset();
    return;
  }
  if (!pending_->input_missing_since) pending_->input_missing_since = now();
  if (!pending_->warmup_emitted || age_secs(*pending_->input_missing_since) < kMissingResetSecs) return;
  // Without the evidence the meeting cannot start: the warm-up would only record behind the
  // user's back for as long as the start stays blocked.
  log::debug(kMeetingDetectorTarget, "Warm-up cancelled — candidate lacks input-session evidence",
             {{"app", pending_->candidate.app}, {"missing_for_ms", age_ms(*pending_->input_missing_since)}});
  send(detector_event::WarmupCancelled{pending_->candidate.app});
  pending_->warmup_emitted = false;
}

void MeetingDetectorLoop::stop() {
  cancel_pending_warmup();
  if (pending_) pending_->warmup_emitted = false;
}

// ---------------------------------------------------------------------------------------

void meeting_detector_thread_main(std::shared_ptr<std::atomic<bool>> running, common::Sender<DetectorEvent> sender,
                                  DetectorScan scan) {
  pthread_setname_np(pthread_self(), kThreadName);
  log::info(kMeetingDetectorTarget, "Meeting detector thread started");
  MeetingDetectorLoop loop(std::move(scan), std::move(sender));
  while (running->load()) {
    milliseconds pause(3000);
    try {
      pause = loop.turn();
    } catch (const std::exception& e) {
      // The thread has no error exit: a failed turn is logged and the next one follows.
      log::error(kMeetingDetectorTarget, fmt::format("Meeting detector turn failed: {}", e.what()));
    }
    // The pause is cut into short naps so a stop never waits for a whole idle pause.
    auto until = std::chrono::steady_clock::now() + pause;
    while (running->load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          milliseconds(100), until - std::chrono::steady_clock::now()));
    }
  }
  loop.stop();
  log::info(kMeetingDetectorTarget, "Meeting detector thread stopped");
}

void start_meeting_detector(DetectorControl& control, common::Sender<DetectorEvent> sender, DetectorScan scan) {
  if (control.running->load()) {
    log::warn(kMeetingDetectorTarget, "Meeting detector already running");
    return;
  }
  if (!scan.scan || !scan.tracked_state) scan = DetectorScan::over(system_meeting_scanner());
  control.running->store(true);
  try {
    std::thread t(meeting_detector_thread_main, control.running, std::move(sender), std::move(scan));
    if (control.handle && control.handle->joinable()) control.handle->detach();
    control.handle = std::move(t);
  } catch (const std::system_error& e) {
    log::error(kMeetingDetectorTarget, fmt::format("Failed to spawn meeting detector thread: {}", e.what()));
    control.running->store(false);
  }
}

void stop_meeting_detector(DetectorControl& control) {
  control.running->store(false);
  if (!control.handle) return;
  std::thread t = std::move(*control.handle);
  control.handle.reset();
  if (t.joinable()) t.join();
}

}  // namespace tw::audio
