// The start-up hook in temporary folders: its order, the data folder and portable mode,
// the notice, the bundled tools, the device id, the telemetry gate and the tray.
#include "shell/setup.hpp"

#include "pipeline/steps.hpp"
#include "support/shell_fixture.hpp"
#include "storage/meetings.hpp"
#include "storage/settings_repo.hpp"
#include "storage/telemetry_repo.hpp"
#include "storage/transcripts.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <mutex>

using namespace tw;
namespace fs = std::filesystem;

namespace {

// Log lines and seam calls in the order they happened.
struct Timeline {
  std::mutex mutex;
  std::vector<std::string> entries;
  int sink = -1;
  test::LogCapture capture;  // opens the filter
  Timeline() {
    sink = log::add_sink([this](const log::Event& e) { add("log: " + e.message); });
  }
  ~Timeline() { log::remove_sink(sink); }
  void add(std::string s) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(s));
  }
  std::vector<std::string> matching(const std::vector<std::string>& wanted) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : entries)
      for (const auto& w : wanted)
        if (e.starts_with(w)) out.push_back(w);
    return out;
  }
};

struct Recorded {
  std::vector<bool> autostart_calls;
  std::optional<core::CloudTelemetry> telemetry;
};

shell::SetupOptions options_for(const fs::path& root, Timeline& t, Recorded& rec,
                              std::map<std::string, std::string> env = {}) {
  shell::SetupOptions o;
  o.paths = test::ShellFixture::paths_under(root);
  o.getenv = [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  o.seams.enqueue_launch_event = [&t](const core::CloudTelemetry&) { t.add("seam: enqueue_launch_event"); };
  o.seams.start_telemetry_sender = [&t, &rec](core::CloudTelemetry c) {
    t.add("seam: start_telemetry_sender");
    rec.telemetry = c;
    return common::Watch<bool>::create(false).first;
  };
  o.seams.spawn_sync_loop = [&t](storage::DatabasePtr db, std::chrono::seconds period, core::LoopStopReceiver) {
    EXPECT_EQ(period, std::chrono::seconds(60));
    EXPECT_TRUE(db);
    t.add("seam: spawn_sync_loop");
    return std::optional<std::thread>{};
  };
  o.seams.start_auto_recording_loop = [&t](core::Application& app, common::Receiver<audio::DetectorEvent> rx) {
    EXPECT_TRUE(app.state()) << "the loop starts after the state is handed over";
    EXPECT_TRUE(bool(rx));
    t.add("seam: start_auto_recording_loop");
  };
  o.seams.start_meeting_detector = [&t](audio::DetectorControl& c, common::Sender<audio::DetectorEvent>) {
    c.running->store(true);
    t.add("seam: start_meeting_detector");
  };
  o.seams.set_autostart = [&t, &rec](bool enabled) -> std::expected<void, std::string> {
    rec.autostart_calls.push_back(enabled);
    t.add("seam: set_autostart");
    return std::unexpected(std::string("denied"));
  };
  return o;
}

void preset(const fs::path& data_dir, std::initializer_list<std::pair<const char*, const char*>> rows) {
  auto db = storage::open_database(data_dir);
  ASSERT_TRUE(db);
  for (auto [k, v] : rows) ASSERT_TRUE(storage::set_setting(**db, k, v));
}

fs::path user_data(const test::ShellFixture& f) { return f.tmp / "user-data" / "com.tallywick.app"; }

}  // namespace

TEST(SetupApp, RunsItsStepsInOrder) {
  test::ShellFixture f({"--minimized"});
  preset(user_data(f), {{"auto_detect_meetings", "true"}, {"telemetry_enabled", "true"}});
  f.desktop.create_window({});
  Timeline t;
  Recorded rec;
  auto r = shell::setup_app(*f.app, options_for(f.tmp.path(), t, rec));
  ASSERT_TRUE(r) << r.error();

  std::vector<std::string> expected = {
      "log: Initializing application state",
      "log: Generated new device_id for local telemetry",
      "seam: enqueue_launch_event",
      "seam: start_telemetry_sender",
      "log: Cloud telemetry sender started (durable outbox)",
      "seam: spawn_sync_loop",
      "log: Background sync loop started (60s interval)",
      "seam: start_auto_recording_loop",
      "seam: start_meeting_detector",
      "log: Auto-detect enabled on startup",
      "seam: set_autostart",
      "log: Failed to sync auto-start on startup: denied",
      "log: Started minimized to system tray (--minimized flag)",
  };
  EXPECT_EQ(t.matching(expected), expected);
  auto calls = f.desktop.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "hide_window main");
  EXPECT_EQ(calls.back(), "create_tray main");
  EXPECT_EQ(f.desktop.tray_tooltip("main"), "Tallywick");

  auto state = f.app->state();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->portable);
  EXPECT_EQ(state->data_dir, user_data(f));
  EXPECT_TRUE(state->cloud_telemetry);
  EXPECT_TRUE(state->telemetry_stop);
  EXPECT_TRUE(state->sync_stop);
  EXPECT_TRUE(state->detector_control.lock()->running->load());
  EXPECT_EQ(rec.autostart_calls, std::vector<bool>{false});
  EXPECT_TRUE(fs::is_directory(user_data(f) / "models"));
  EXPECT_TRUE(fs::is_directory(user_data(f) / "bin"));
  // With telemetry on, the launch is recorded locally too.
  EXPECT_EQ(storage::load_telemetry_stats(*state->db)->total_launches, 1u);
}

TEST(SetupApp, PortableModeUsesDataBesideTheExecutableAndLeavesLogInAlone) {
  test::ShellFixture f;
  test::write_file(f.tmp / "install" / ".portable", "");
  Timeline t;
  Recorded rec;
  ASSERT_TRUE(shell::setup_app(*f.app, options_for(f.tmp.path(), t, rec)));
  fs::path data = f.tmp / "install" / "data";
  EXPECT_EQ(f.app->state()->data_dir, data);
  EXPECT_TRUE(f.app->state()->portable);
  EXPECT_TRUE(fs::exists(data / "tallywick.db"));
  EXPECT_FALSE(fs::exists(user_data(f)));
  EXPECT_TRUE(rec.autostart_calls.empty());
  EXPECT_TRUE(t.capture.contains("Running in PORTABLE mode"));
  EXPECT_EQ(t.capture.find("Running in PORTABLE mode")[0].field("portable_dir"), data.string());

  std::string notice = test::read_file(data / "DO_NOT_DELETE.txt");
  EXPECT_EQ(notice, shell::kPortableNotice);
  EXPECT_TRUE(notice.starts_with("=== Tallywick Data Folder ===\r\n\r\nThis folder contains ALL your Tallywick data:\r\n"));
  EXPECT_TRUE(notice.ends_with("Deleting it will permanently lose all your recordings.\r\n"));
  std::size_t lines = 0;
  for (std::size_t p = 0; (p = notice.find("\r\n", p)) != std::string::npos; p += 2) ++lines;
  EXPECT_EQ(lines, 10u);
}

TEST(SetupApp, AnExistingNoticeIsNeverRewritten) {
  test::ShellFixture f;
  test::write_file(f.tmp / "install" / ".portable", "");
  test::write_file(f.tmp / "install" / "data" / "DO_NOT_DELETE.txt", "mine");
  Timeline t;
  Recorded rec;
  ASSERT_TRUE(shell::setup_app(*f.app, options_for(f.tmp.path(), t, rec)));
  EXPECT_EQ(test::read_file(f.tmp / "install" / "data" / "DO_NOT_DELETE.txt"), "mine");
}

TEST(SetupApp, PortableFlagFollowsTheFolderInUse) {
  // ".portable" is there but "data" cannot be made (a file holds the name): the per-user
  // folder is used, and the state says so.
  test::ShellFixture f;
  test::write_file(f.tmp / "install" / ".portable", "");
  test::write_file(f.tmp / "install" / "data", "not a folder");
  Timeline t;
  Recorded rec;
  ASSERT_TRUE(shell::setup_app(*f.app, options_for(f.tmp.path(), t, rec)));
  EXPECT_EQ(f.app->state()->data_dir, user_data(f));
  EXPECT_FALSE(f.app->state()->portable);
  EXPECT_EQ(rec.autostart_calls.size(), 1u);
}

TEST(SetupApp, CopiesBundledToolsOnlyWhenWhisperCliIsMissing) {
  test::ShellFixture f;
  fs::path src = f.tmp / "install" / "bin";
  test::write_file(src / "whisper-cli", "bundled cli");
  test::write_file(src / "libwhisper.so.1", "bundled lib");
  test::write_file(src / "ggml.so", "bundled ggml");
  test::write_file(src / "sub" / "nested", "x");
  fs::path dst = user_data(f) / "bin";
  test::write_file(dst / "ggml.so", "user's own");
  Timeline t;
  Recorded rec;
  ASSERT_TRUE(shell::setup_app(*f.app, options_for(f.tmp.path(), t, rec)));
  EXPECT_EQ(test::read_file(dst / "whisper-cli"), "bundled cli");
  EXPECT_EQ(test::read_file(dst / "libwhisper.so.1"), "bundled lib");
  EXPECT_EQ(test::read_file(dst / "ggml.so"), "user's own");
  EXPECT_FALSE(fs::exists(dst / "sub" / "nested"));
  EXPECT_TRUE(t.capture.contains(log::Level::Info, "Copying bundled whisper-cli to app data directory"));
  auto warn = t.capture.find(log::Level::Warn, "Failed to copy bundled file:");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("file"), "sub");
}

TEST(SetupApp, PresentWhisperCliStopsTheWholeCopy) {
  fs::path root;
  test::TempDir tmp;
  test::write_file(tmp / "install" / "bin" / "whisper-cli", "new");
  test::write_file(tmp / "install" / "bin" / "libother.so", "new");
  fs::path data = tmp / "data";
  test::write_file(data / "bin" / "whisper-cli", "old");
  shell::copy_bundled_tools(tmp / "install", data);
  EXPECT_EQ(test::read_file(data / "bin" / "whisper-cli"), "old");
  EXPECT_FALSE(fs::exists(data / "bin" / "libother.so"));
  // No resource folder, or no bin in it: nothing happens beyond the target folder.
  shell::copy_bundled_tools(std::nullopt, tmp / "other");
  EXPECT_FALSE(fs::exists(tmp / "other"));
}

TEST(SetupApp, DeviceIdIsMadeOnceAndKept) {
  test::TempDir root;
  std::string first;
  for (int start = 0; start < 2; ++start) {
    platform::desktop::HeadlessDesktop desktop;
    core::Application app(test::test_config(), desktop, {}, 2);
    Timeline t;
    Recorded rec;
    ASSERT_TRUE(shell::setup_app(app, options_for(root.path(), t, rec)));
    auto row = storage::get_setting(*app.state()->db, "device_id");
    ASSERT_TRUE(row && *row);
    ASSERT_EQ((*row)->size(), 38u);  // a JSON string of 36 characters
    EXPECT_EQ((*row)->front(), '"');
    if (start == 0) {
      first = **row;
      EXPECT_TRUE(t.capture.contains("Generated new device_id for local telemetry"));
    } else {
      EXPECT_EQ(**row, first);
      EXPECT_FALSE(t.capture.contains("Generated new device_id"));
    }
  }
}

// The start's retention: a 20-minute recording whose chunk 3 could not be transcribed is
// "completed" with the notice over 9:30–13:30 and the message that says so; 40 days on, the
// start deletes the audio of a whole transcript of the same age and keeps this one, the only
// copy of the missing minutes.
TEST(SetupApp, RetentionKeepsTheOnlyAudioOfAPartMissingFromTheTranscript) {
  test::ShellFixture f;
  const fs::path data = user_data(f);
  fs::path holed, whole;
  {
    auto db = storage::open_database(data);
    ASSERT_TRUE(db);
    auto old_meeting = [&](const std::string& name, const std::string& content,
                           std::optional<std::string> message) {
      const fs::path wav = test::write_file((*db)->audio_dir() / name, std::string(64'044, '\0'));
      const int64_t id = storage::create_meeting(**db, "Planning", "2025-01-01T10:00:00+00:00").value();
      EXPECT_TRUE(storage::finish_meeting(**db, id, "2025-01-01T10:20:00+00:00", 1200.0, wav.string()));
      EXPECT_TRUE(storage::insert_transcript(**db, id, {"en", content, {}, "small"}));
      EXPECT_TRUE(storage::update_meeting_status(**db, id, "completed", message));
      auto conn = storage::lock_connection(**db);
      EXPECT_TRUE(conn->execute("UPDATE meetings SET created_at = datetime('now', '-40 days') WHERE id = ?1", id));
      return wav;
    };
    const std::string notice = pipeline::missing_chunk_marker(570, 810, 3, "whisper-cli exited with code 1");
    holed = old_meeting("meeting_1.wav", "We agreed on the plan. " + notice + " Then the budget.",
                        fmt::format("{}9:30\u201313:30.", pipeline::kMissingPartMessage));
    whole = old_meeting("meeting_2.wav", "We agreed on the plan. Then the budget.", std::nullopt);
  }
  Timeline t;
  Recorded rec;
  ASSERT_TRUE(shell::setup_app(*f.app, options_for(f.tmp.path(), t, rec)));
  EXPECT_FALSE(fs::exists(whole)) << "the retention ran";
  EXPECT_TRUE(fs::exists(holed));
  auto conn = storage::lock_connection(*f.app->state()->db);
  EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM meetings WHERE audio_path IS NOT NULL").value(), 1);
}

TEST(SetupApp, TelemetryOffMeansNoSenderAndNoLaunchEvent) {
  test::ShellFixture f;
  Timeline t;
  Recorded rec;
  ASSERT_TRUE(shell::setup_app(*f.app, options_for(f.tmp.path(), t, rec)));
  EXPECT_FALSE(rec.telemetry);
  EXPECT_FALSE(f.app->state()->cloud_telemetry);
  EXPECT_EQ(storage::load_telemetry_stats(*f.app->state()->db)->total_launches, 0u);
  EXPECT_FALSE(t.capture.contains("Cloud telemetry sender started"));
  // The sync loop starts whatever the account says.
  EXPECT_TRUE(t.capture.contains("Background sync loop started (60s interval)"));
}

TEST(SetupApp, TelemetryBaseAddressComesFromTheEnvironmentUnchanged) {
  test::ShellFixture f;
  preset(user_data(f), {{"telemetry_enabled", "true"}, {"device_id", "\"abc\""}});
  Timeline t;
  Recorded rec;
  ASSERT_TRUE(shell::setup_app(*f.app, options_for(f.tmp.path(), t, rec, {{"OSTREVIN_PROXY_BASE", ""}})));
  ASSERT_TRUE(rec.telemetry);
  EXPECT_EQ(rec.telemetry->base_url, "");
  EXPECT_EQ(rec.telemetry->device_id, "abc");
  EXPECT_EQ(rec.telemetry->app_version, "0.1.2");
  EXPECT_NE(rec.telemetry->db, f.app->state()->db);
}

TEST(SetupApp, MinimizedMatchesOnlyTheExactSwitch) {
  EXPECT_TRUE(shell::started_minimized({"--minimized", "--minimized"}));
  EXPECT_TRUE(shell::started_minimized({"x", "--minimized"}));
  EXPECT_FALSE(shell::started_minimized({"--Minimized"}));
  EXPECT_FALSE(shell::started_minimized({"--minimized=1"}));
  EXPECT_FALSE(shell::started_minimized({}));

  test::ShellFixture f({"--minimized", "--minimized"});
  f.desktop.create_window({});
  Timeline t;
  Recorded rec;
  ASSERT_TRUE(shell::setup_app(*f.app, options_for(f.tmp.path(), t, rec)));
  auto calls = f.desktop.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "hide_window main"), 1);
  EXPECT_FALSE(f.desktop.window("main")->visible);
}

// Where no notification area would show the tray icon, "--minimized" minimises the window
// instead of hiding it: a hidden one could never be brought back.
TEST(SetupApp, MinimizedWithoutANotificationAreaMinimisesInsteadOfHiding) {
  test::ShellFixture f({"--minimized"});
  f.desktop.create_window({});
  f.desktop.set_tray_icons_shown(false);
  Timeline t;
  Recorded rec;
  ASSERT_TRUE(shell::setup_app(*f.app, options_for(f.tmp.path(), t, rec)));
  auto calls = f.desktop.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "hide_window main"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "minimize_window main"), 1);
  EXPECT_TRUE(f.desktop.window("main")->minimized);
  EXPECT_EQ(calls.back(), "create_tray main");
}

TEST(SetupApp, FatalFailures) {
  {
    test::ShellFixture f;
    f.desktop.fail_tray_creation("no tray host");
    Timeline t;
    Recorded rec;
    auto r = shell::setup_app(*f.app, options_for(f.tmp.path(), t, rec));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no tray host");
  }
  {
    test::ShellFixture f;
    Timeline t;
    Recorded rec;
    auto o = options_for(f.tmp.path(), t, rec);
    o.paths.app_data_dir = []() -> std::expected<fs::path, std::string> { return std::unexpected("unknown path"); };
    auto r = shell::setup_app(*f.app, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to resolve app data directory: unknown path");
  }
  {
    test::ShellFixture f;
    test::write_file(user_data(f), "a file where the folder should be");
    Timeline t;
    Recorded rec;
    auto r = shell::setup_app(*f.app, options_for(f.tmp.path(), t, rec));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to initialize application state: ")) << r.error();
    EXPECT_FALSE(f.app->state());
  }
}

// A library database that cannot be opened (garbage, or cut short) ends the start with an
// error in the log and on standard error that names the file and the ways out, and the
// file stays exactly as it was: it may be the only copy of the library.
TEST(SetupApp, ADatabaseThatCannotBeOpenedIsNamedWithTheWayOutAndLeftAlone) {
  std::string real_start;
  {
    test::TempDir made;
    auto db = storage::open_database(made.path());
    ASSERT_TRUE(db);
    db->reset();
    real_start = test::read_file(made.path() / "tallywick.db").substr(0, 100);
  }
  for (const std::string& content : {std::string(5000, 'x'), real_start}) {
    test::ShellFixture f;
    const fs::path db = user_data(f) / "tallywick.db";
    test::write_file(db, content);
    Timeline t;
    Recorded rec;
    auto r = shell::setup_app(*f.app, options_for(f.tmp.path(), t, rec));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to initialize application state: Database error: ")) << r.error();
    for (const std::string& part : {db.string(), std::string("nothing was changed in it"),
                                    std::string("Restore it from a backup"), std::string("to start with an empty library")})
      EXPECT_NE(r.error().find(part), std::string::npos) << part << " in: " << r.error();
    auto logged = t.capture.find(log::Level::Error, db.string());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged.front().message, r.error());
    EXPECT_EQ(test::read_file(db), content);
    EXPECT_FALSE(f.app->state());
  }
}

// The account service's check runs in the background and its outcome reaches the state;
// a build without the check counts the service as unreachable.
TEST(SetupApp, TheAccountServiceCheckReachesTheState) {
  for (std::optional<bool> answer : {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
    test::ShellFixture f;
    Timeline t;
    Recorded rec;
    auto o = options_for(f.tmp.path(), t, rec);
    if (answer) o.seams.check_account_service = [a = *answer] { return a; };
    ASSERT_TRUE(shell::setup_app(*f.app, o));
    EXPECT_EQ(f.app->state()->account_service->wait_for(std::chrono::seconds(30)), answer.value_or(false));
  }
}
