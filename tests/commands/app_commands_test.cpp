// get_app_mode, update_tray_tooltip and get_telemetry_stats through the router.
#include "commands/commands.hpp"

#include "core/app_state.hpp"
#include "support/shell_fixture.hpp"
#include "storage/settings_repo.hpp"
#include "storage/telemetry_repo.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace tw;

namespace {

struct Commands : test::ShellFixture {
  Commands() {
    commands::register_all(*router);
    start_loop();
  }
  void manage(bool portable) {
    auto st = core::new_app_state(tmp / "data", {});
    ASSERT_TRUE(st);
    st->state->portable = portable;
    app->manage(std::shared_ptr<core::AppState>(std::move(st->state)));
  }
  core::CommandReply call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto p = std::make_shared<std::promise<core::CommandReply>>();
    auto f = p->get_future();
    EXPECT_TRUE(router->invoke_handler({name, std::move(args), "main", [p](auto r) { p->set_value(r); }}));
    return f.get();
  }
};

}  // namespace

TEST(AppCommands, GetAppModeAnswersTheFlagAndFolderInSnakeCase) {
  for (bool portable : {false, true}) {
    Commands c;
    c.manage(portable);
    auto r = c.call("get_app_mode");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, fmt::format(R"({{"is_portable":{},"data_dir":"{}"}})", portable, (c.tmp / "data").string()));
  }
}

TEST(AppCommands, UpdateTrayTooltipSetsTheIconsTextOnTheMainThread) {
  Commands c;
  // Before the hook made the icon.
  EXPECT_EQ(c.call("update_tray_tooltip", {{"text", "Recording"}}), core::CommandReply(std::unexpected("Tray icon not found")));
  ASSERT_TRUE(c.desktop.create_tray({.id = "main", .tooltip = "Ostrevin"}));
  EXPECT_EQ(c.call("update_tray_tooltip", {{"text", "Recording — Zoom"}}), "null");
  EXPECT_EQ(c.desktop.tray_tooltip("main"), "Recording — Zoom");
  EXPECT_EQ(c.call("update_tray_tooltip", {{"text", ""}}), "null");
  EXPECT_EQ(c.desktop.tray_tooltip("main"), "");
  EXPECT_EQ(c.call("update_tray_tooltip", nlohmann::json::object()),
            core::CommandReply(std::unexpected(
                "invalid args `text` for command `update_tray_tooltip`: command update_tray_tooltip missing required key text")));
  EXPECT_EQ(c.call("update_tray_tooltip", {{"text", 5}}),
            core::CommandReply(std::unexpected(
                "invalid args `text` for command `update_tray_tooltip`: invalid type: integer `5`, expected a string")));
}

TEST(AppCommands, GetTelemetryStatsCountsLocalUsageEvents) {
  Commands c;
  c.manage(false);
  EXPECT_EQ(c.call("get_telemetry_stats"),
            R"({"totalMeetings":0,"totalTranscriptions":0,"totalRecaps":0,"totalLaunches":0,"daysActive":0})");
  auto& db = *c.app->state()->db;
  ASSERT_TRUE(storage::set_setting(db, "telemetry_enabled", "true"));
  for (int i = 0; i < 3; ++i) storage::record_telemetry_event(db, storage::TelemetryEvent::AppLaunched, std::nullopt);
  storage::record_telemetry_event(db, storage::TelemetryEvent::MeetingRecorded, std::nullopt);
  ASSERT_TRUE(storage::set_setting(db, "telemetry_enabled", "false"));
  storage::record_telemetry_event(db, storage::TelemetryEvent::AppLaunched, std::nullopt);  // not recorded
  EXPECT_EQ(c.call("get_telemetry_stats"),
            R"({"totalMeetings":1,"totalTranscriptions":0,"totalRecaps":0,"totalLaunches":3,"daysActive":1})");
}

TEST(AppCommands, TheFirstGroupRegistersItsThreeNames) {
  Commands c;
  for (const char* name : {"get_app_mode", "update_tray_tooltip", "get_telemetry_stats"}) EXPECT_TRUE(c.router->has(name));
}
