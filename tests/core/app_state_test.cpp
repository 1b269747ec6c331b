// AppState construction and the pipeline's helpers beside it.
#include "core/app_state.hpp"

#include "storage/meetings.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

using namespace tw;
namespace fs = std::filesystem;

TEST(AppState, NewOpensTheStoreAndMakesItsFolders) {
  test::TempDir tmp;
  core::AppStateOptions o;
  o.exe_path = [&]() -> std::optional<fs::path> { return tmp / "app" / "tallywick"; };
  auto built = core::new_app_state(tmp / "data", o);
  ASSERT_TRUE(built);
  EXPECT_TRUE(fs::is_directory(tmp / "data" / "models"));
  EXPECT_TRUE(fs::is_directory(tmp / "data" / "bin"));
  EXPECT_TRUE(fs::is_directory(tmp / "data" / "audio"));
  EXPECT_FALSE(built->state->portable);
  EXPECT_FALSE(audio::is_capturing(built->state->recorder.session()));
  EXPECT_FALSE(built->state->recorder.automatic_running());
  // The channel carries detector events from the state's sender to the returned receiver.
  EXPECT_TRUE(built->state->detector_events_tx.send(audio::detector_event::MeetingEnded{"Zoom"}));
  auto ev = built->detector_events_rx.try_recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<audio::detector_event::MeetingEnded>(*ev).app, "Zoom");
}

TEST(AppState, PortableFollowsTheMarkerAndFolderClashesAreIgnored) {
  test::TempDir tmp;
  test::write_file(tmp / "app" / ".portable", "");
  test::write_file(tmp / "data" / "models", "a file named models");
  core::AppStateOptions o;
  o.exe_path = [&]() -> std::optional<fs::path> { return tmp / "app" / "tallywick"; };
  auto built = core::new_app_state(tmp / "data", o);
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->state->portable);
  EXPECT_FALSE(core::portable_marker_present(std::nullopt));
}

TEST(AppState, AnUnopenableDatabaseBuildsNothing) {
  test::TempDir tmp;
  test::write_file(tmp / "data", "file");
  auto built = core::new_app_state(tmp / "data", {});
  ASSERT_FALSE(built);
  EXPECT_FALSE(built.error().message().empty());
}

// The start tells what it did with each interrupted run: a run that had stored nothing
// gave its meeting the earlier status back, which is no failure; only the meeting left
// "processing" with no record of before is counted as marked failed.
TEST(AppState, StaleProcessingRunsAreToldByWhatBecameOfThem) {
  test::TempDir tmp;
  {
    auto db = storage::open_database(tmp.path());
    ASSERT_TRUE(db);
    {
      auto conn = storage::lock_connection(**db);
      ASSERT_TRUE(conn->execute(
          "INSERT INTO meetings (uuid, title, started_at, status) VALUES ('u1', 't', '2025-01-01T00:00:00Z', 'processing'), "
          "('u2', 't', '2025-01-01T00:00:00Z', 'completed')"));
    }
    ASSERT_TRUE(storage::begin_processing_run(**db, 2, storage::RunKind::Regeneration, "completed", std::nullopt));
  }
  test::LogCapture logs;
  ASSERT_TRUE(core::new_app_state(tmp.path(), {}));
  EXPECT_EQ(logs.find(log::Level::Info, "Startup: 1 interrupted run(s) had stored nothing").size(), 1u);
  EXPECT_EQ(logs.find(log::Level::Warn, "Startup: 1 meeting(s) still processing from an earlier run marked 'failed'").size(), 1u);
  EXPECT_FALSE(logs.contains("Startup: reset"));
  logs.clear();
  ASSERT_TRUE(core::new_app_state(tmp.path(), {}));
  EXPECT_FALSE(logs.contains("Startup: "));
}

TEST(AppState, EnginePoisonedErrorReleasesTheLock) {
  core::Lock<std::shared_ptr<transcription::WhisperEngine>> engine(nullptr);
  auto err = core::engine_poisoned_error(engine.lock());
  EXPECT_EQ(err.message(), "Pipeline step failed: transcription — engine mutex poisoned");
  auto again = engine.lock();  // would block if the guard had not been released
  SUCCEED();
}

TEST(AppState, EmitPipelineProgress) {
  std::vector<records::ProcessingProgress> seen;
  core::ProgressCallback cb = [&](records::ProcessingProgress p) { seen.push_back(std::move(p)); };
  auto emit = core::emit_pipeline_progress(&cb, 42);
  emit("transcribing", 1, 5, "Transcribing audio...");
  emit("done", 5, 5, "Done");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (records::ProcessingProgress{42, "transcribing", 1, 5, "Transcribing audio..."}));
  auto none = core::emit_pipeline_progress(nullptr, 42);
  none("transcribing", 1, 5, "x");  // nothing to call
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Channel, ReceiverSeesTheEndWhenEverySenderIsGone) {
  auto [tx, rx] = common::unbounded_channel<int>();
  {
    auto copy = tx;
    copy.send(1);
  }
  tx.send(2);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);

  auto [stop, watch] = common::stop_signal();
  EXPECT_FALSE(watch.stopped());
  { auto dropped = std::move(stop); }
  EXPECT_TRUE(watch.stopped());
}

// The receiver goes first, so the last sender holds the last reference to the channel and
// frees it on its way out (ThreadSanitizer reports a mutex destroyed while locked if the
// sender still holds the channel's lock then).
TEST(Channel, TheLastSenderAfterTheReceiverFreesTheChannel) {
  auto [tx, rx] = common::unbounded_channel<std::string>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send("after the receiver"));
  { auto last = std::move(tx); }
}
