// The command harness itself: calls by name, unknown names, answers, errors and events.
#include "support/command_harness.hpp"

#include "core/blocking.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

using namespace tw;

TEST(CommandHarness, CallsByNameAndRecordsEvents) {
  test::CommandHarness h;
  EXPECT_EQ(h.ok("get_app_mode")["data_dir"], h.data_dir().string());
  EXPECT_EQ(h.err("no_such_command_here"), core::command_not_found_text("no_such_command_here"));
  EXPECT_NE(h.err("update_tray_tooltip").find("missing required key text"), std::string::npos);

  h.app->emit("processing-progress", R"({"meetingId":1})");
  h.app->emit("auto-recording-started", R"({"path":"a.wav"})");
  auto e = h.wait_for_event("auto-recording-started");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload["path"], "a.wav");
  auto all = h.events();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "processing-progress");
  EXPECT_EQ(all[0].payload["meetingId"], 1);
  EXPECT_FALSE(h.wait_for_event("auto-recording-started", std::chrono::milliseconds(20)));
}

TEST(CommandHarness, BlockingWorkRunsOffTheWorkersInsideTheCallersSpan) {
  test::CommandHarness h;
  test::LogCapture cap;
  std::thread::id caller = std::this_thread::get_id();
  log::Span span("process_meeting", {{"meeting_id", 3}});
  auto worker = core::run_blocking(*h.app, [] {
    log::info("tallywick_lib::pipeline", "on the pool");
    return std::this_thread::get_id();
  });
  EXPECT_NE(worker, caller);
  auto ev = cap.find("on the pool");
  ASSERT_EQ(ev.size(), 1u);
  ASSERT_EQ(ev[0].spans.size(), 1u);
  EXPECT_EQ(ev[0].spans[0].name, "process_meeting");
}
