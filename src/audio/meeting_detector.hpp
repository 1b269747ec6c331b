// Meeting detection: the audio-session scan that finds a meeting application's audio and
// names the application through four layers (executable, WebView2 ancestor, browser
// window title, session display name), the diagnostics listing, and the detector thread
// ("meeting-detector") that confirms meeting starts and ends and reports them as detector
// events on the application state's channel.
#pragma once

#include "audio/detector_types.hpp"
#include "common/channel.hpp"
#include "platform/audio/sessions.hpp"
#include "platform/procinfo/procinfo.hpp"
#include "platform/window_list/window_list.hpp"
#include "records/json.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::audio {

using platform::audio::AudioSessionInfo;
using platform::audio::EndpointRole;

// "Console" or "Communications".
std::string_view endpoint_name(EndpointRole role);

// The result of one scan: the meeting application's render session.
struct MeetingCandidate {
  std::string app;
  std::optional<std::string> session;  // the session's instance identifier
  std::uint32_t pid = 0;
  EndpointRole endpoint = EndpointRole::Console;
  bool has_input_session = false;  // a capture session of the same application exists

  bool operator==(const MeetingCandidate&) const = default;
};

// The stop state of the tracked meeting's process on its endpoint.
enum class TrackedPidState { Active, Inactive, Missing };
std::string_view to_string(TrackedPidState state);

// Layer labels of the scan, in the order the layers are tried.
inline constexpr std::string_view kLayerDirectExe = "direct-exe";
inline constexpr std::string_view kLayerAncestorTree = "ancestor-tree";
inline constexpr std::string_view kLayerBrowserTitle = "browser-title";
inline constexpr std::string_view kLayerSessionDisplayName = "session-display-name";

// The tables, on lower-cased text. The executable table matches the end of the full image
// path, so "ms-teams.exe" wins over "teams.exe" and "myzoom.exe" is Zoom.
std::optional<std::string_view> meeting_app_for_exe(std::string_view lower_path);
bool is_browser_exe(std::string_view lower_path);
bool is_webview2_host(std::string_view lower_path);
std::optional<std::string_view> browser_title_app(std::string_view lower_title);
std::optional<std::string_view> display_name_app(std::string_view lower_display_name);

struct Identification {
  std::string app;
  std::string_view layer;

  bool operator==(const Identification&) const = default;
};

// One row of the diagnostics listing.
struct AudioSessionDiagnostic {
  std::uint32_t pid = 0;
  std::string exe;    // as the system reports it, or "<unknown>"
  std::string state;  // "Active" or "Inactive"
  std::string endpoint_role;
  bool is_meeting_app = false;
  std::optional<std::string> detected_app;
  std::optional<std::string> detection_layer;  // "Layer 1: direct exe", ...

  bool operator==(const AudioSessionDiagnostic&) const = default;
};
// {"pid","exe","state","endpointRole","isMeetingApp","detectedApp","detectionLayer"}.
void write_json(records::JsonWriter& w, const AudioSessionDiagnostic& v);

// What the scan reads of the system.
struct DetectorPlatform {
  std::shared_ptr<platform::audio::AudioSessionSource> sessions;
  std::shared_ptr<platform::procinfo::ProcessTable> processes;
  std::shared_ptr<platform::window_list::WindowSource> windows;
};
// PulseAudio, /proc and the X11 display.
DetectorPlatform system_detector_platform();

// The scan and identification over one platform. Keeps nothing between calls; safe to use
// from several threads at once.
class MeetingScanner {
 public:
  explicit MeetingScanner(DetectorPlatform platform) : p_(std::move(platform)) {}

  // The first render session of a meeting application (Console before Communications,
  // the first considered session of each process deciding for it), with its input
  // evidence; Active sessions only unless `include_inactive`.
  std::optional<MeetingCandidate> scan_audio_sessions(bool include_inactive);
  std::optional<Identification> identify_meeting_app(std::uint32_t pid, std::string_view lower_path,
                                                     const AudioSessionInfo& session);
  // Walks up at most 10 parents for a process of the executable table.
  std::optional<std::string> find_meeting_app_ancestor(std::uint32_t pid);
  // The browser-title table over the visible windows of `pid`.
  std::optional<std::string> match_process_window_titles(std::uint32_t pid);
  std::optional<std::string> match_session_display_name(const AudioSessionInfo& session);
  std::optional<std::string> process_image_path(std::uint32_t pid);
  MeetingCandidate has_input_session_evidence(std::string app, std::uint32_t render_pid, EndpointRole role,
                                              std::optional<std::string> session);
  // Active when `pid` has an Active session on the default render endpoint of the role,
  // Inactive when it has sessions there but none Active, Missing otherwise.
  TrackedPidState tracked_pid_state(std::uint32_t pid, EndpointRole role);
  // The app and process of an Active meeting with input evidence, else nothing.
  std::optional<std::pair<std::string, std::uint32_t>> find_active_meeting_audio();
  // One row per process with a render session, in scan order; never logs.
  std::vector<AudioSessionDiagnostic> list_audio_sessions();

 private:
  DetectorPlatform p_;
};

// The scanner over the system's platform, made once.
std::shared_ptr<MeetingScanner> system_meeting_scanner();

// What the detector loop asks each turn.
struct DetectorScan {
  std::function<std::optional<MeetingCandidate>(bool include_inactive)> scan;
  std::function<TrackedPidState(std::uint32_t pid, EndpointRole endpoint)> tracked_state;

  static DetectorScan over(std::shared_ptr<MeetingScanner> scanner);
};

struct DetectorOptions {
  std::chrono::milliseconds idle_pause{3000};
  std::chrono::milliseconds pending_pause{500};
  // The warm-up announcement: when the pending candidate has input evidence and has been
  // pending this long (well before the 35 s confirmation, so the warm-up capture records
  // the meeting's opening). A warm-up runs only while a start can happen: once the
  // evidence has been missing for the start debounce's reset time it is cancelled, and a
  // candidate that regains the evidence warms up again.
  std::chrono::seconds warmup_after{5};
};

// The detector's decisions, one turn at a time, on an injected clock. All state is private
// to the thread that owns the loop.
class MeetingDetectorLoop {
 public:
  using Clock = std::chrono::steady_clock;

  MeetingDetectorLoop(DetectorScan scan, common::Sender<DetectorEvent> sender,
                      std::function<Clock::time_point()> now = {}, DetectorOptions options = {});

  // Runs one turn and answers the pause before the next.
  std::chrono::milliseconds turn();
  // The detector is stopping: a warm-up it announced is called off (WarmupCancelled), so
  // no capture keeps recording once nobody confirms or ends the meeting.
  void stop();

  const std::optional<MeetingCandidate>& tracked() const { return tracked_; }
  bool pending() const { return pending_.has_value(); }

 private:
  struct PendingStart {
    MeetingCandidate candidate;
    Clock::time_point since;
    bool warmup_emitted = false;
    // Since when the candidate has had no input session (none while it has one).
    std::optional<Clock::time_point> input_missing_since;
  };
  struct RecentMeetingEnd {
    MeetingCandidate meeting;
    Clock::time_point ended_at;
  };
  struct StopDebounce {
    std::optional<Clock::time_point> since;
    TrackedPidState state = TrackedPidState::Active;
  };

  Clock::time_point now() const;
  std::int64_t age_secs(Clock::time_point since) const;
  std::int64_t age_ms(Clock::time_point since) const;
  void send(DetectorEvent event);

  void tracking_turn(TrackedPidState state, std::optional<MeetingCandidate> candidate);
  void idle_turn(std::optional<MeetingCandidate> candidate);
  void active_rescan();
  bool ghost_blocked(const MeetingCandidate& candidate) const;
  bool update_stop_debounce(TrackedPidState state);
  void end_tracked();
  void make_pending(MeetingCandidate candidate);
  void adopt(MeetingCandidate candidate);
  void cancel_pending_warmup();
  void note_input_evidence(bool has_input_session);

  DetectorScan scan_;
  common::Sender<DetectorEvent> sender_;
  std::function<Clock::time_point()> now_;
  DetectorOptions options_;

  std::optional<MeetingCandidate> tracked_;
  std::optional<PendingStart> pending_;
  std::optional<RecentMeetingEnd> recent_;
  StopDebounce stop_debounce_;
  std::optional<Clock::time_point> missing_since_;
  std::uint32_t turn_counter_ = 0;
  std::uint32_t rescan_counter_ = 0;
};

// The thread's body: turns while `running` is set, each followed by its pause (cut short
// when the flag clears).
void meeting_detector_thread_main(std::shared_ptr<std::atomic<bool>> running, common::Sender<DetectorEvent> sender,
                                  DetectorScan scan);

// Starts the detector thread unless it runs (the caller holds the control's lock). An
// empty scan uses the system's.
void start_meeting_detector(DetectorControl& control, common::Sender<DetectorEvent> sender,
                            DetectorScan scan = {});
// Clears the running flag and joins the thread (the caller holds the control's lock).
void stop_meeting_detector(DetectorControl& control);

}  // namespace tw::audio
