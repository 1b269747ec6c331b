// The audio-session scan, the meeting-application tables and layers, and the diagnostics
// listing. Window titles belong to other programs: they are matched here and never logged.
#include "audio/meeting_detector.hpp"

#include "common/log.hpp"
#include "common/text.hpp"

#include <array>
#include <set>

namespace tw::audio {

namespace {

constexpr const char* kMeetingScanTarget = "tallywick_lib::audio::meeting_detector";

using platform::audio::SessionState;

struct SuffixRow {
  std::string_view suffix;
  std::string_view app;
};

constexpr std::array<SuffixRow, 11> kExeTable{{
    {"ms-teams.exe", "Microsoft Teams"},
    {"teams.exe", "Microsoft Teams Classic"},
    {"zoom.exe", "Zoom"},
    {"slack.exe", "Slack"},
    {"discord.exe", "Discord"},
    {"webexmeetings.exe", "Webex"},
    {"lync.exe", "Skype for Business"},
    {"skype.exe", "Skype"},
    {"bluejeans.exe", "BlueJeans"},
    {"gotomeeting.exe", "GoTo Meeting"},
    {"ringcentral.exe", "RingCentral"},
}};

constexpr std::array<std::string_view, 5> kBrowsers{"chrome.exe", "msedge.exe", "firefox.exe", "brave.exe",
                                                    "opera.exe"};

// Host names of the services' web clients, in lower case.
constexpr std::array<SuffixRow, 10> kBrowserTitles{{
    {"meet.google.com", "Google Meet"},
    {"meet -", "Google Meet"},
    {"zoom.us/", "Zoom"},
    {"zoom.us -", "Zoom"},
    {"teams.microsoft.com", "Microsoft Teams"},
    {"teams.live.com", "Microsoft Teams"},
    {"webex.com", "Webex"},
    {"slack | huddle", "Slack Huddle"},
    {"slack huddle", "Slack Huddle"},
    {"bluejeans.com", "BlueJeans"},
}};

constexpr std::array<SuffixRow, 7> kDisplayNames{{
    {"teams", "Microsoft Teams"},
    {"zoom", "Zoom"},
    {"slack", "Slack"},
    {"discord", "Discord"},
    {"webex", "Webex"},
    {"google meet", "Google Meet"},
    {"skype", "Skype"},
}};

constexpr std::array<EndpointRole, 2> kRenderOrder{EndpointRole::Console, EndpointRole::Communications};
constexpr std::array<EndpointRole, 2> kCaptureOrder{EndpointRole::Communications, EndpointRole::Console};

constexpr int kAncestorLevels = 10;

}  // namespace

std::string_view endpoint_name(EndpointRole role) {
  return role == EndpointRole::Console ? "Console" : "Communications";
}

std::string_view to_string(TrackedPidState state) {
  switch (state) {
    case TrackedPidState::Active: return "Active";
    case TrackedPidState::Inactive: return "Inactive";
    case TrackedPidState::Missing: return "Missing";
  }
  return "Missing";
}

std::optional<std::string_view> meeting_app_for_exe(std::string_view lower_path) {
  for (const auto& row : kExeTable)
    if (lower_path.ends_with(row.suffix)) return row.app;
  return std::nullopt;
}

bool is_browser_exe(std::string_view lower_path) {
  for (auto b : kBrowsers)
    if (lower_path.ends_with(b)) return true;
  return false;
}

bool is_webview2_host(std::string_view lower_path) { return lower_path.ends_with("msedgewebview2.exe"); }

std::optional<std::string_view> browser_title_app(std::string_view lower_title) {
  for (const auto& row : kBrowserTitles)
    if (lower_title.find(row.suffix) != std::string_view::npos) return row.app;
  return std::nullopt;
}

std::optional<std::string_view> display_name_app(std::string_view lower_display_name) {
  for (const auto& row : kDisplayNames)
    if (lower_display_name.find(row.suffix) != std::string_view::npos) return row.app;
  return std::nullopt;
}

void write_json(records::JsonWriter& w, const AudioSessionDiagnostic& v) {
  w.begin_object();
  w.key("pid");
  w.value(v.pid);
  w.key("exe");
  w.value(v.exe);
  w.key("state");
  w.value(v.state);
  w.key("endpointRole");
  w.value(v.endpoint_role);
  w.key("isMeetingApp");
  w.value(v.is_meeting_app);
  w.key("detectedApp");
  records::write_json(w, v.detected_app);
  w.key("detectionLayer");
  records::write_json(w, v.detection_layer);
  w.end_object();
}

DetectorPlatform system_detector_platform() {
  return DetectorPlatform{platform::audio::system_session_source(), platform::procinfo::system_process_table(),
                          platform::window_list::system_window_source()};
}

std::shared_ptr<MeetingScanner> system_meeting_scanner() {
  static std::shared_ptr<MeetingScanner> scanner = std::make_shared<MeetingScanner>(system_detector_platform());
  return scanner;
}

std::optional<std::string> MeetingScanner::process_image_path(std::uint32_t pid) {
  if (!p_.processes) return std::nullopt;
  auto path = p_.processes->image_path(pid);
  if (!path) return std::nullopt;
  return text::utf8_lossy(*path);
}

std::optional<std::string> MeetingScanner::find_meeting_app_ancestor(std::uint32_t pid) {
  if (!p_.processes) return std::nullopt;
  std::set<std::uint32_t> visited{pid};
  std::uint32_t current = pid;
  for (int level = 0; level < kAncestorLevels; ++level) {
    auto parent = p_.processes->parent_pid(current);
    if (!parent) return std::nullopt;
    if (*parent == 0 || *parent == 4 || visited.contains(*parent)) return std::nullopt;
    visited.insert(*parent);
    if (auto path = process_image_path(*parent)) {
      if (auto app = meeting_app_for_exe(text::to_lower(*path))) return std::string(*app);
    }
    current = *parent;
  }
  return std::nullopt;
}

std::optional<std::string> MeetingScanner::match_process_window_titles(std::uint32_t pid) {
  if (!p_.windows) return std::nullopt;
  for (const auto& w : p_.windows->top_level_windows()) {
    if (!w.visible || w.pid != pid || w.title.empty()) continue;
    if (auto app = browser_title_app(text::to_lower(w.title))) return std::string(*app);
  }
  return std::nullopt;
}

std::optional<std::string> MeetingScanner::match_session_display_name(const AudioSessionInfo& session) {
  if (!session.display_name || session.display_name->empty()) return std::nullopt;
  if (auto app = display_name_app(text::to_lower(*session.display_name))) return std::string(*app);
  return std::nullopt;
}

std::optional<Identification> MeetingScanner::identify_meeting_app(std::uint32_t pid, std::string_view lower_path,
                                                                   const AudioSessionInfo& session) {
  if (auto app = meeting_app_for_exe(lower_path)) return Identification{std::string(*app), kLayerDirectExe};
  if (is_webview2_host(lower_path)) {
    if (auto app = find_meeting_app_ancestor(pid)) return Identification{std::move(*app), kLayerAncestorTree};
  }
  if (is_browser_exe(lower_path)) {
    if (auto app = match_process_window_titles(pid)) return Identification{std::move(*app), kLayerBrowserTitle};
  }
  if (auto app = match_session_display_name(session)) return Identification{std::move(*app), kLayerSessionDisplayName};
  return std::nullopt;
}

MeetingCandidate MeetingScanner::has_input_session_evidence(std::string app, std::uint32_t render_pid,
                                                            EndpointRole role, std::optional<std::string> session) {
  MeetingCandidate c{std::move(app), std::move(session), render_pid, role, false};
  if (p_.sessions) {
    for (EndpointRole input_role : kCaptureOrder) {
      auto sessions = p_.sessions->capture_sessions(input_role);
      if (!sessions) continue;
      for (const auto& s : *sessions) {
        if (s.state == SessionState::Expired || !s.pid || *s.pid == 0) continue;
        auto path = process_image_path(*s.pid);
        if (!path) continue;
        auto id = identify_meeting_app(*s.pid, text::to_lower(*path), s);
        if (!id || id->app != c.app) continue;
        log::debug(kMeetingScanTarget, "Meeting input-session evidence present",
                   {{"app", c.app}, {"render_pid", render_pid}, {"input_pid", *s.pid},
                    {"input_endpoint", endpoint_name(input_role)}});
        c.has_input_session = true;
        return c;
      }
    }
  }
  log::info(kMeetingScanTarget, "Meeting render candidate has no matching input session — start will remain blocked",
            {{"app", c.app}, {"render_pid", render_pid}});
  return c;
}

std::optional<MeetingCandidate> MeetingScanner::scan_audio_sessions(bool include_inactive) {
  if (!p_.sessions) return std::nullopt;
  std::set<std::uint32_t> examined;
  for (EndpointRole role : kRenderOrder) {
    auto sessions = p_.sessions->render_sessions(role);
    if (!sessions) continue;
    for (const auto& s : *sessions) {
      bool considered = s.state == SessionState::Active || (include_inactive && s.state == SessionState::Inactive);
      if (!considered || !s.pid || *s.pid == 0) continue;
      const std::uint32_t pid = *s.pid;
      if (!examined.insert(pid).second) continue;
      auto path = process_image_path(pid);
      if (!path) continue;
      std::string lower = text::to_lower(*path);
      auto id = identify_meeting_app(pid, lower, s);
      if (!id) continue;
      log::debug(kMeetingScanTarget, "Meeting render session matched",
                 {{"pid", pid}, {"exe", lower}, {"app", id->app}, {"layer", id->layer}});
      return has_input_session_evidence(std::move(id->app), pid, role, s.instance_id);
    }
  }
  return std::nullopt;
}

TrackedPidState MeetingScanner::tracked_pid_state(std::uint32_t pid, EndpointRole role) {
  if (!p_.sessions) return TrackedPidState::Missing;
  auto sessions = p_.sessions->render_sessions(role == EndpointRole::Console ? EndpointRole::Console
                                                                            : EndpointRole::Communications);
  if (!sessions) return TrackedPidState::Missing;
  bool registered = false;
  for (const auto& s : *sessions) {
    if (!s.pid || *s.pid != pid) continue;
    if (s.state == SessionState::Active) return TrackedPidState::Active;
    registered = true;
  }
  return registered ? TrackedPidState::Inactive : TrackedPidState::Missing;
}

std::optional<std::pair<std::string, std::uint32_t>> MeetingScanner::find_active_meeting_audio() {
  auto c = scan_audio_sessions(false);
  if (!c || !c->has_input_session) return std::nullopt;
  return std::pair{std::move(c->app), c->pid};
}

std::vector<AudioSessionDiagnostic> MeetingScanner::list_audio_sessions() {
  std::vector<AudioSessionDiagnostic> rows;
  if (!p_.sessions) return rows;
  std::set<std::uint32_t> listed;
  for (EndpointRole role : kRenderOrder) {
    auto sessions = p_.sessions->render_sessions(role);
    if (!sessions) continue;
    for (const auto& s : *sessions) {
      if (!s.pid || *s.pid == 0 || !listed.insert(*s.pid).second) continue;
      AudioSessionDiagnostic row;
      row.pid = *s.pid;
      row.exe = process_image_path(row.pid).value_or("<unknown>");
      row.state = s.state == SessionState::Active ? "Active" : "Inactive";
      row.endpoint_role = std::string(endpoint_name(role));
      std::string lower = text::to_lower(row.exe);
      std::optional<std::string> app;
      std::string_view layer;
      if (auto a = meeting_app_for_exe(lower)) {
        app = std::string(*a);
        layer = "Layer 1: direct exe";
      } else if (is_webview2_host(lower)) {
        app = find_meeting_app_ancestor(row.pid);
        layer = "Layer 2: WebView2 ancestor";
      } else if (is_browser_exe(lower)) {
        app = match_process_window_titles(row.pid);
        layer = "Layer 3: browser title";
      }
      if (!app) {
        app = match_session_display_name(s);
        layer = "Layer 4: session display name";
      }
      row.is_meeting_app = app.has_value();
      row.detected_app = app;
      if (app) row.detection_layer = std::string(layer);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

DetectorScan DetectorScan::over(std::shared_ptr<MeetingScanner> scanner) {
  DetectorScan s;
  s.scan = [scanner](bool include_inactive) { return scanner->scan_audio_sessions(include_inactive); };
  s.tracked_state = [scanner](std::uint32_t pid, EndpointRole role) { return scanner->tracked_pid_state(pid, role); };
  return s;
}

}  // namespace tw::audio
