// Log filter directives, fields and capture.
#include "common/base64.hpp"
#include "common/log.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace tw {
namespace {

using log::Level;

struct FilterCase {
  const char* directives;
  Level level;
  const char* target;
  bool passes;
};

TEST(Log, FilterDirectives) {
  const FilterCase cases[] = {
      {"info", Level::Info, "tallywick_lib", true},
      {"info", Level::Debug, "tallywick_lib", false},
      {"warn", Level::Info, "tallywick_lib::storage", false},
      {"warn,tallywick_lib::storage=debug", Level::Debug, "tallywick_lib::storage::schema", true},
      {"warn,tallywick_lib::storage=debug", Level::Debug, "tallywick_lib::storagex", false},
      {"warn,tallywick_lib::storage=debug", Level::Info, "tallywick_lib", false},
      {"error,tallywick_lib=info,tallywick_lib::audio=error", Level::Info, "tallywick_lib::audio", false},
      {"error,tallywick_lib=info,tallywick_lib::audio=error", Level::Info, "tallywick_lib::sync", true},
      // Any unparsable directive falls back to "info" as a whole.
      {"debug,tallywick_lib=loud", Level::Debug, "tallywick_lib", false},
      {"debug,tallywick_lib=loud", Level::Info, "tallywick_lib", true},
      {"", Level::Info, "x", true},
      {"", Level::Debug, "x", false},
  };
  for (const auto& c : cases) {
    log::set_filter(c.directives);
    EXPECT_EQ(log::enabled(c.level, c.target), c.passes) << c.directives << " " << c.target;
  }
  log::set_filter("info");
}

TEST(Log, CaptureRecordsFields) {
  test::LogCapture cap;
  std::optional<int> none;
  log::warn("tallywick_lib::storage", "open: slow", {{"ms", 12}, {"path", "/x"}, {"opt", none}});
  auto evs = cap.find(Level::Warn, "open:");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].target, "tallywick_lib::storage");
  EXPECT_EQ(evs[0].field("ms"), "12");
  EXPECT_EQ(evs[0].field("path"), "/x");
  EXPECT_EQ(evs[0].field("opt"), "None");
}

// A field value holding a line break, a terminal escape or bytes that are not UTF-8 (an
// output path from a command, a request path) is written escaped: it can neither forge a
// line of its own nor drive the terminal.
TEST(Log, FieldValuesEscapeControlCharacters) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/plain/path?x=1", "/plain/path?x=1"},
      {"a\x1b[2Jb", "a\\x1b[2Jb"},
      {"x.wav\n2026-01-01T00:00:00Z ERROR forged", "x.wav\\x0a2026-01-01T00:00:00Z ERROR forged"},
      {"line\r\nbreak\t", "line\\x0d\\x0abreak\\x09"},
      {std::string_view("nul\0x", 5), "nul\\x00x"},
      {"back\\slash", "back\\x5cslash"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b", "csi\\xc2\\x9b"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "bad\\xff"},
  };
  test::LogCapture cap;
  for (auto [raw, logged] : cases) {
    EXPECT_EQ(log::escaped(raw), logged);
    log::warn("tallywick_lib::test", "escape", {{"value", raw}, {"text", std::string(raw)}});
  }
  auto evs = cap.find(Level::Warn, "escape");
  ASSERT_EQ(evs.size(), std::size(cases));
  for (std::size_t i = 0; i < evs.size(); ++i) {
    EXPECT_EQ(evs[i].field("value"), cases[i].second);
    EXPECT_EQ(evs[i].field("text"), cases[i].second);
  }
}

TEST(Log, SpansNestAndFollowWorkToAnotherThread) {
  test::LogCapture cap;
  std::function<void()> handed_over;
  {
    log::Span outer("process_meeting", {{"meeting_id", 7}});
    {
      log::Span inner("transcribe");
      log::info("tallywick_lib::pipeline", "inner");
    }
    log::info("tallywick_lib::pipeline", "outer");
    handed_over = log::in_current_spans([] { log::info("tallywick_lib::pipeline", "pool"); });
  }
  log::info("tallywick_lib::pipeline", "none");
  std::thread([&] { handed_over(); log::info("tallywick_lib::pipeline", "after"); }).join();

  auto names = [&](std::string_view msg) {
    std::vector<std::string> out;
    auto found = cap.find(msg);
    for (const auto& sp : found.at(0).spans) out.push_back(sp.name);
    return out;
  };
  EXPECT_EQ(names("inner"), (std::vector<std::string>{"process_meeting", "transcribe"}));
  EXPECT_EQ(names("outer"), std::vector<std::string>{"process_meeting"});
  EXPECT_EQ(cap.find("outer")[0].spans[0].fields[0].value, "7");
  EXPECT_TRUE(names("none").empty());
  EXPECT_EQ(names("pool"), std::vector<std::string>{"process_meeting"});
  EXPECT_TRUE(names("after").empty());
}

// A sink's owner goes right after remove_sink (a LogCapture at the end of a test) while
// another thread may be inside the sink: remove_sink waits for that call to end. A sink
// may also remove itself.
TEST(Log, RemovingASinkWaitsForItsCallOnAnotherThread) {
  std::atomic<bool> entered{false}, removed{false}, removed_during_call{false};
  const int id = log::add_sink([&](const log::Event& ev) {
    if (ev.message != "slow sink") return;
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    removed_during_call = removed.load();
  });
  std::thread writer([] { log::warn("tallywick_lib::test", "slow sink"); });
  while (!entered) std::this_thread::yield();
  log::remove_sink(id);
  removed = true;
  writer.join();
  EXPECT_FALSE(removed_during_call);

  int self = 0;
  int calls = 0;
  self = log::add_sink([&](const log::Event&) {
    ++calls;
    log::remove_sink(self);
  });
  log::warn("tallywick_lib::test", "first");
  log::warn("tallywick_lib::test", "second");
  EXPECT_EQ(calls, 1);
}

TEST(Log, LinesGoToStandardOutput) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  log::init_from_env();
  log::warn("tallywick_lib::storage", "open: the line of this test", {{"ms", 3}});
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("open: the line of this test"), std::string::npos) << out;
  EXPECT_EQ(err.find("open: the line of this test"), std::string::npos) << err;
}

TEST(Base64, RoundTripAndRejects) {
  const std::pair<const char*, const char*> table[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (auto [plain, coded] : table) {
    EXPECT_EQ(base64::encode(std::string_view(plain)), coded);
    auto back = base64::decode(coded);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  for (const char* bad : {"Zg=", "Zg=a", "Z===", "Zm9v!A==", "=Zg="}) EXPECT_FALSE(base64::decode(bad)) << bad;
}

}  // namespace
}  // namespace tw
