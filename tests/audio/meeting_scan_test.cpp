// The meeting-application tables, the four identification layers, the scan's choices,
// input evidence, the tracked-process check and the diagnostics rows, over fake sessions,
// processes and windows.
#include "audio/meeting_detector.hpp"
#include "common/text.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace tw::audio {
namespace {

namespace pa = tw::platform::audio;
namespace pi = tw::platform::procinfo;
namespace wl = tw::platform::window_list;
using pa::SessionState;
using tw::test::LogCapture;

struct Fakes {
  std::shared_ptr<pa::FakeSessionSource> sessions = std::make_shared<pa::FakeSessionSource>();
  std::shared_ptr<pi::FakeProcessTable> processes = std::make_shared<pi::FakeProcessTable>();
  std::shared_ptr<wl::FakeWindowSource> windows = std::make_shared<wl::FakeWindowSource>();
  MeetingScanner scanner{DetectorPlatform{sessions, processes, windows}};

  void render(std::vector<AudioSessionInfo> s, EndpointRole role = EndpointRole::Console) {
    sessions->set_render(role, std::move(s));
  }
  void capture(std::vector<AudioSessionInfo> s, EndpointRole role = EndpointRole::Console) {
    sessions->set_capture(role, std::move(s));
  }
};

AudioSessionInfo session(std::uint32_t pid, SessionState state = SessionState::Active, std::string id = "",
                         std::optional<std::string> name = std::nullopt) {
  AudioSessionInfo s;
  s.pid = pid;
  s.state = state;
  if (!id.empty()) s.instance_id = id;
  s.display_name = std::move(name);
  return s;
}

TEST(MeetingScan, ExecutableTableMatchesTheEndOfWindowsAndLinuxPaths) {
  struct Row {
    std::string path;
    std::optional<std::string> app;
  };
  const std::vector<Row> rows = {
      {R"(C:\Users\Ann\AppData\Local\Microsoft\WindowsApps\MS-Teams.exe)", "Microsoft Teams"},
      {R"(C:\Users\Ann\AppData\Local\Microsoft\Teams\current\Teams.exe)", "Microsoft Teams Classic"},
      {R"(C:\Program Files\Zoom\bin\Zoom.exe)", "Zoom"},
      {"/home/ann/apps/myzoom.exe", "Zoom"},
      {R"(C:\Slack\slack.exe)", "Slack"},
      {"/opt/discord/Discord.exe", "Discord"},
      {R"(C:\Webex\webexmeetings.exe)", "Webex"},
      {R"(C:\Office\lync.exe)", "Skype for Business"},
      {R"(C:\Skype\Skype.exe)", "Skype"},
      {R"(C:\BJ\BlueJeans.exe)", "BlueJeans"},
      {R"(C:\GoTo\GoToMeeting.exe)", "GoTo Meeting"},
      {R"(C:\RC\RingCentral.exe)", "RingCentral"},
      {"/opt/zoom/zoom", std::nullopt},
      {"/usr/bin/teams.exe.bak", std::nullopt},
      {R"(C:\Chrome\chrome.exe)", std::nullopt},
  };
  for (const auto& r : rows) {
    auto got = meeting_app_for_exe(text::to_lower(r.path));
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, r.app) << r.path;
  }
  for (std::string p : {"c:\\x\\chrome.exe", "/x/msedge.exe", "/x/firefox.exe", "/x/brave.exe", "/x/opera.exe"})
    EXPECT_TRUE(is_browser_exe(p)) << p;
  EXPECT_FALSE(is_browser_exe("/usr/bin/firefox"));
}

TEST(MeetingScan, TitleAndDisplayNameTablesInTheirOrder) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> titles = {
      {"standup - meet.google.com - google chrome", "Google Meet"},
      {"meet - abc-defg-hij", "Google Meet"},
      {"app.zoom.us/wc/123", "Zoom"},
      {"zoom.us - launch meeting", "Zoom"},
      {"teams.microsoft.com | chat", "Microsoft Teams"},
      {"teams.live.com - call", "Microsoft Teams"},
      {"acme.webex.com - personal room", "Webex"},
      {"slack | huddle with bo", "Slack Huddle"},
      {"slack huddle", "Slack Huddle"},
      {"bluejeans.com meeting", "BlueJeans"},
      {"zoom.us", std::nullopt},
      {"weekly notes - google docs", std::nullopt},
  };
  for (const auto& [t, app] : titles) {
    auto got = browser_title_app(t);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, app) << t;
  }
  const std::vector<std::pair<std::string, std::optional<std::string>>> names = {
      {"microsoft teams", "Microsoft Teams"}, {"zoom voiceengine", "Zoom"},    {"slack", "Slack"},
      {"discord", "Discord"},                 {"cisco webex", "Webex"},        {"google meet", "Google Meet"},
      {"skype", "Skype"},                     {"zoom teams", "Microsoft Teams"}, {"firefox", std::nullopt},
  };
  for (const auto& [n, app] : names) {
    auto got = display_name_app(n);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, app) << n;
  }
}

TEST(MeetingScan, LayersAreTriedInOrder) {
  Fakes f;
  // Layer 1 wins even when the display name names another app.
  f.processes->add(10, "/apps/Zoom.exe");
  EXPECT_EQ(f.scanner.identify_meeting_app(10, "/apps/zoom.exe", session(10, SessionState::Active, "", "Teams")),
            (Identification{"Zoom", kLayerDirectExe}));

  // Layer 2: a WebView2 host whose parent chain reaches ms-teams.exe.
  f.processes->add(20, R"(C:\EdgeWebView\msedgewebview2.exe)", 21);
  f.processes->add(21, R"(C:\EdgeWebView\msedgewebview2.exe)", 22);
  f.processes->add(22, R"(C:\Apps\ms-teams.exe)", 1);
  EXPECT_EQ(f.scanner.identify_meeting_app(20, R"(c:\edgewebview\msedgewebview2.exe)", session(20)),
            (Identification{"Microsoft Teams", kLayerAncestorTree}));
  // A host without such an ancestor falls through to the display name.
  f.processes->add(30, "/x/msedgewebview2.exe", 1);
  f.processes->add(1, "/sbin/init", 0);
  EXPECT_EQ(f.scanner.identify_meeting_app(30, "/x/msedgewebview2.exe", session(30, SessionState::Active, "", "Slack")),
            (Identification{"Slack", kLayerSessionDisplayName}));

  // Layer 3: only a visible window of the browser process itself counts.
  f.windows->set({{41, true, "Standup - Meet - Google Chrome"},
                  {40, false, "meet.google.com"},
                  {40, true, "Inbox"},
                  {40, true, "Weekly - teams.microsoft.com"}});
  EXPECT_EQ(f.scanner.identify_meeting_app(40, "c:\\chrome\\chrome.exe", session(40)),
            (Identification{"Microsoft Teams", kLayerBrowserTitle}));
  f.windows->set({{41, true, "meet.google.com"}, {40, false, "meet.google.com"}, {40, true, ""}});
  EXPECT_EQ(f.scanner.identify_meeting_app(40, "c:\\chrome\\chrome.exe", session(40)), std::nullopt);
  // Titles are read only for browsers.
  int listings = f.windows->listings();
  EXPECT_EQ(f.scanner.identify_meeting_app(50, "/usr/bin/vlc", session(50)), std::nullopt);
  EXPECT_EQ(f.windows->listings(), listings);
}

TEST(MeetingScan, AncestorWalkStopsAtTenLevelsRootsAndCycles) {
  Fakes f;
  // host 100 -> 101 -> ... ; the meeting app sits `depth` levels above.
  auto chain = [&](int depth) {
    Fakes g;
    for (int i = 0; i < depth; ++i)
      g.processes->add(100 + i, "/x/msedgewebview2.exe", static_cast<std::uint32_t>(101 + i));
    g.processes->add(100 + depth, "/x/ms-teams.exe", 1);
    return g.scanner.find_meeting_app_ancestor(100);
  };
  EXPECT_EQ(chain(1), "Microsoft Teams");
  EXPECT_EQ(chain(10), "Microsoft Teams");
  EXPECT_EQ(chain(11), std::nullopt);

  f.processes->add(200, "/x/msedgewebview2.exe", 201);
  f.processes->add(201, "/x/other", 200);  // a cycle
  EXPECT_EQ(f.scanner.find_meeting_app_ancestor(200), std::nullopt);
  EXPECT_LE(f.processes->parent_queries(), 3);
  for (std::uint32_t root : {0u, 4u}) {
    Fakes g;
    g.processes->add(300, "/x/msedgewebview2.exe", root);
    g.processes->add(root, "/x/zoom.exe", 1);  // never looked at
    EXPECT_EQ(g.scanner.find_meeting_app_ancestor(300), std::nullopt) << root;
  }
  // An unreadable parent path does not stop the walk.
  Fakes h;
  h.processes->add(400, "/x/msedgewebview2.exe", 401);
  h.processes->add(401, std::nullopt, 402);
  h.processes->add(402, "/x/Slack.exe", 1);
  EXPECT_EQ(h.scanner.find_meeting_app_ancestor(400), "Slack");
}

TEST(MeetingScan, FirstConsideredSessionOfAProcessDecidesAndConsoleWins) {
  Fakes f;
  f.processes->add(5, "/usr/bin/player");
  f.processes->add(6, "/apps/slack.exe");
  f.processes->add(7, "/apps/zoom.exe");
  // pid 5: first session has no meeting name, the second one would say Zoom.
  f.render({session(0, SessionState::Active, "sys"), session(5, SessionState::Active, "a", "Music"),
            session(5, SessionState::Active, "b", "Zoom"), session(6, SessionState::Expired, "c"),
            session(6, SessionState::Inactive, "d")});
  f.render({session(7, SessionState::Active, "z")}, EndpointRole::Communications);
  auto c = f.scanner.scan_audio_sessions(false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->app, "Zoom");
  EXPECT_EQ(c->endpoint, EndpointRole::Communications);
  // With Inactive sessions included, Slack on Console comes first.
  c = f.scanner.scan_audio_sessions(true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->app, "Slack");
  EXPECT_EQ(c->session, "d");
  EXPECT_EQ(c->endpoint, EndpointRole::Console);

  // The same app on both endpoints is reported on Console.
  f.render({session(7, SessionState::Active, "z1")});
  c = f.scanner.scan_audio_sessions(false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->session, "z1");
  EXPECT_EQ(c->endpoint, EndpointRole::Console);
  // No endpoint at all: nothing.
  Fakes empty;
  EXPECT_EQ(empty.scanner.scan_audio_sessions(true), std::nullopt);
}

TEST(MeetingScan, InputEvidenceComesFromAnyProcessOfTheSameApp) {
  Fakes f;
  LogCapture logs;
  f.processes->add(7, "/apps/zoom.exe");
  f.processes->add(8, "/apps/CptHost/zoom.exe");
  f.processes->add(9, "/apps/slack.exe");
  f.render({session(7, SessionState::Active, "z")});
  f.capture({session(9), session(8, SessionState::Expired)});
  auto c = f.scanner.scan_audio_sessions(false);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->has_input_session);
  EXPECT_TRUE(logs.contains(log::Level::Info, "Meeting render candidate has no matching input session"));

  f.capture({session(9), session(8, SessionState::Inactive)});
  c = f.scanner.scan_audio_sessions(false);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->has_input_session);
  auto ev = logs.find("Meeting input-session evidence present");
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().field("input_pid"), "8");
  EXPECT_EQ(ev.back().field("render_pid"), "7");
  EXPECT_EQ(f.scanner.find_active_meeting_audio(), (std::pair<std::string, std::uint32_t>{"Zoom", 7}));

  f.capture({});
  EXPECT_EQ(f.scanner.find_active_meeting_audio(), std::nullopt);
}

TEST(MeetingScan, TrackedProcessStateOnItsEndpoint) {
  Fakes f;
  EXPECT_EQ(f.scanner.tracked_pid_state(7, EndpointRole::Console), TrackedPidState::Missing);
  f.render({session(8), session(7, SessionState::Inactive), session(7, SessionState::Active)});
  EXPECT_EQ(f.scanner.tracked_pid_state(7, EndpointRole::Console), TrackedPidState::Active);
  EXPECT_EQ(f.scanner.tracked_pid_state(7, EndpointRole::Communications), TrackedPidState::Missing);
  f.render({session(7, SessionState::Expired)});
  EXPECT_EQ(f.scanner.tracked_pid_state(7, EndpointRole::Console), TrackedPidState::Inactive);
  f.render({session(8)});
  EXPECT_EQ(f.scanner.tracked_pid_state(7, EndpointRole::Console), TrackedPidState::Missing);
}

TEST(MeetingScan, DiagnosticsRowsWithTheirKeysAndLayers) {
  Fakes f;
  LogCapture logs;
  f.processes->add(7, "/Apps/Zoom.exe");
  f.processes->add(20, "/x/msedgewebview2.exe", 22);
  f.processes->add(22, "/x/ms-teams.exe", 1);
  f.processes->add(40, "/x/chrome.exe");
  f.windows->set({{40, true, "Secret planning - meet.google.com"}});
  f.processes->add(50, "/usr/bin/player");
  f.render({session(0), session(7, SessionState::Expired), session(20), session(40, SessionState::Inactive),
            session(60, SessionState::Active, "", "Discord"), session(50)});
  f.render({session(7), session(70)}, EndpointRole::Communications);
  auto rows = f.scanner.list_audio_sessions();
  records::JsonWriter w;
  w.begin_array();
  for (const auto& r : rows) write_json(w, r);
  w.end_array();
  EXPECT_EQ(w.str(),
            R"([{"pid":7,"exe":"/Apps/Zoom.exe","state":"Inactive","endpointRole":"Console","isMeetingApp":true,"detectedApp":"Zoom","detectionLayer":"Layer 1: direct exe"},)"
            R"({"pid":20,"exe":"/x/msedgewebview2.exe","state":"Active","endpointRole":"Console","isMeetingApp":true,"detectedApp":"Microsoft Teams","detectionLayer":"Layer 2: WebView2 ancestor"},)"
            R"({"pid":40,"exe":"/x/chrome.exe","state":"Inactive","endpointRole":"Console","isMeetingApp":true,"detectedApp":"Google Meet","detectionLayer":"Layer 3: browser title"},)"
            R"({"pid":60,"exe":"<unknown>","state":"Active","endpointRole":"Console","isMeetingApp":true,"detectedApp":"Discord","detectionLayer":"Layer 4: session display name"},)"
            R"({"pid":50,"exe":"/usr/bin/player","state":"Active","endpointRole":"Console","isMeetingApp":false,"detectedApp":null,"detectionLayer":null},)"
            R"({"pid":70,"exe":"<unknown>","state":"Active","endpointRole":"Communications","isMeetingApp":false,"detectedApp":null,"detectionLayer":null}])");
  EXPECT_TRUE(logs.events().empty());
}

TEST(MeetingScan, WindowTitlesOfOtherProgramsAreNeverLoggedOrListed) {
  Fakes f;
  LogCapture logs;
  f.processes->add(40, "/x/chrome.exe");
  f.windows->set({{40, true, "Layoffs Q3 (confidential) - meet.google.com"}, {40, true, "Bank statement"}});
  f.render({session(40, SessionState::Active, "s")});
  f.capture({session(40)});
  auto c = f.scanner.scan_audio_sessions(false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->app, "Google Meet");
  auto rows = f.scanner.list_audio_sessions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(logs.events().empty());
  for (const char* secret : {"Layoffs", "confidential", "Bank statement", "layoffs"}) {
    EXPECT_FALSE(logs.any_text_contains(secret)) << secret;
    records::JsonWriter w;
    write_json(w, rows[0]);
    EXPECT_EQ(w.str().find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace tw::audio
