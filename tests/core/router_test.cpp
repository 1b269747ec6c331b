// The command router: name look-up, the bridge's refusal texts, argument decoding and
// one task per call.
#include "core/router.hpp"

#include "support/log_capture.hpp"
#include "support/shell_fixture.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>

using namespace tw;

namespace {

struct Routed {
  bool accepted;
  std::optional<core::CommandReply> reply;
};

Routed call(core::CommandRouter& router, std::string name, nlohmann::json args = nlohmann::json::object()) {
  auto p = std::make_shared<std::promise<core::CommandReply>>();
  auto f = p->get_future();
  bool ok = router.invoke_handler({name, std::move(args), "main", [p](core::CommandReply r) { p->set_value(r); }});
  if (!ok) return {false, std::nullopt};
  return {true, f.get()};
}

core::CommandReply echo(core::CommandContext& ctx) { return ctx.args().raw().dump(); }

}  // namespace

TEST(RouterNames, RoutesOnlyExactNamesOfElevenToTwentyNineBytes) {
  test::ShellFixture shell;
  auto& router = *shell.router;
  EXPECT_TRUE(router.add("get_meeting", echo));                    // 11 bytes
  EXPECT_TRUE(router.add("tag_speaker", echo));                    // 11 bytes
  EXPECT_TRUE(router.add("download_diarization_models", echo));    // 27 bytes
  EXPECT_TRUE(router.add("start_prompted_auto_recording", echo));  // 29 bytes
  EXPECT_FALSE(router.add("get_meetin", echo));                    // 10 bytes: cannot be registered
  EXPECT_FALSE(router.add("start_prompted_auto_recording_", echo));  // 30 bytes
  EXPECT_FALSE(router.add("get_meeting", echo));  // taken

  for (const char* ok : {"get_meeting", "tag_speaker", "download_diarization_models", "start_prompted_auto_recording"})
    EXPECT_TRUE(call(router, ok).accepted) << ok;
  for (const char* bad : {"Get_meeting", "get_meeting ", "get_meetin", "GET_MEETING", "get_meetinG",
                          "download_diarization_models_", "start_prompted_auto_recording_", "", "list_favorite_meetings"})
    EXPECT_FALSE(call(router, bad).accepted) << bad;
  EXPECT_EQ(core::command_not_found_text("list_favorite_meetings"), "Command list_favorite_meetings not found");
}

TEST(RouterArgs, DecodingFailuresUseTheBridgeTexts) {
  test::ShellFixture shell;
  bool body_ran = false;
  shell.router->add("get_meeting", [&](core::CommandContext& ctx) -> core::CommandReply {
    auto id = ctx.args().required<std::int64_t>("id");
    if (!id) return std::unexpected(id.error());
    body_ran = true;
    return std::to_string(*id);
  });
  shell.router->add("search_meetings", [](core::CommandContext& ctx) -> core::CommandReply {
    auto q = ctx.args().required<std::string>("query");
    if (!q) return std::unexpected(q.error());
    auto limit = ctx.args().optional<std::uint32_t>("limit");
    if (!limit) return std::unexpected(limit.error());
    return std::to_string(limit->value_or(20));
  });

  struct Case {
    const char* name;
    nlohmann::json args;
    core::CommandReply expected;
  };
  const Case cases[] = {
      {"get_meeting", {{"id", 7}}, "7"},
      {"get_meeting", nlohmann::json::object(),
       std::unexpected("invalid args `id` for command `get_meeting`: command get_meeting missing required key id")},
      {"get_meeting", {{"id", "7"}},
       std::unexpected("invalid args `id` for command `get_meeting`: invalid type: string \"7\", expected i64")},
      {"get_meeting", {{"id", nullptr}},
       std::unexpected("invalid args `id` for command `get_meeting`: invalid type: null, expected i64")},
      {"search_meetings", {{"query", "x"}}, "20"},
      {"search_meetings", {{"query", "x"}, {"limit", nullptr}}, "20"},
      {"search_meetings", {{"query", "x"}, {"limit", 8}}, "8"},
      {"search_meetings", {{"query", "x"}, {"limit", -1}},
       std::unexpected("invalid args `limit` for command `search_meetings`: invalid value: integer `-1`, expected u32")},
      {"search_meetings", {{"query", true}},
       std::unexpected("invalid args `query` for command `search_meetings`: invalid type: boolean `true`, expected a string")},
  };
  for (const auto& c : cases) {
    auto r = call(*shell.router, c.name, c.args);
    ASSERT_TRUE(r.accepted);
    EXPECT_EQ(*r.reply, c.expected) << c.name << " " << c.args.dump();
  }
  body_ran = false;
  call(*shell.router, "get_meeting", nlohmann::json::object());
  EXPECT_FALSE(body_ran);
}

TEST(RouterTasks, CallsRunAsConcurrentTasksAndNeverBlockTheCaller) {
  test::ShellFixture shell;
  std::latch both_running(2);
  shell.router->add("process_meeting", [&](core::CommandContext&) -> core::CommandReply {
    both_running.arrive_and_wait();  // only returns when the two calls run at once
    return std::string("null");
  });
  auto a = std::make_shared<std::promise<core::CommandReply>>();
  auto b = std::make_shared<std::promise<core::CommandReply>>();
  EXPECT_TRUE(shell.router->invoke_handler({"process_meeting", {{"meetingId", 1}}, "main", [a](auto r) { a->set_value(r); }}));
  EXPECT_TRUE(shell.router->invoke_handler({"process_meeting", {{"meetingId", 2}}, "main", [b](auto r) { b->set_value(r); }}));
  EXPECT_EQ(a->get_future().get(), "null");
  EXPECT_EQ(b->get_future().get(), "null");
}

TEST(RouterTasks, AThrowingHandlerStillAnswersWithItsText) {
  test::ShellFixture shell;
  shell.router->add("get_settings_", [](core::CommandContext&) -> core::CommandReply { throw std::runtime_error("boom"); });
  auto r = call(*shell.router, "get_settings_");
  ASSERT_TRUE(r.accepted);
  EXPECT_EQ(*r.reply, core::CommandReply(std::unexpected("boom")));
}

// A failure is told in the log with its command and text, whether the body answered it,
// threw, or its arguments could not be decoded; a success is not.
TEST(RouterTasks, EveryFailureIsLoggedWithItsCommandAndText) {
  test::ShellFixture shell;
  shell.router->add("import_audio", [](core::CommandContext& ctx) -> core::CommandReply {
    auto path = ctx.args().required<std::string>("filePath");
    if (!path) return std::unexpected(path.error());
    if (*path == "ok.wav") return std::string("7");
    return std::unexpected(std::string("Database error: database is locked"));
  });
  shell.router->add("get_settings_", [](core::CommandContext&) -> core::CommandReply { throw std::runtime_error("boom"); });
  test::LogCapture logs;
  call(*shell.router, "import_audio", {{"filePath", "ok.wav"}});
  EXPECT_TRUE(logs.find(log::Level::Warn, "command failed").empty());
  call(*shell.router, "import_audio", {{"filePath", "locked.wav"}});
  call(*shell.router, "get_settings_");
  call(*shell.router, "import_audio");
  auto failed = logs.find(log::Level::Warn, "invoke_handler: command failed");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0].field("command"), "import_audio");
  EXPECT_EQ(failed[0].field("error"), "Database error: database is locked");
  EXPECT_EQ(failed[1].field("error"), "boom");
  EXPECT_EQ(failed[2].field("error"),
            "invalid args `filePath` for command `import_audio`: command import_audio missing required key filePath");
}
