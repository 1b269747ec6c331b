// Quitting while a recording runs: the session is stopped first, so the file is complete.
#include "support/capture_rig.hpp"
#include "wav/wav.hpp"
#include "shell/run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tw::shell {
namespace {

using namespace std::chrono_literals;

TEST(Shutdown, RunningCaptureIsStoppedAndItsHeaderHoldsTheTrueSizes) {
  test::TempDir dir;
  audio::test::FakeRig rig;
  rig.backend->input = audio::test::constant_device("mic", 1, 16000, 0.3f, 2000);
  core::AppState state;
  records::CaptureConfig config;
  config.output_path = dir / "rec.wav";
  config.source = records::CaptureSource::Microphone;
  audio::SessionOptions options{rig.env(), [](auto) { std::this_thread::sleep_for(1ms); }};
  ASSERT_TRUE(audio::start_capture_session(state.recorder.session(), config, options));
  while (rig.backend->elapsed() < 1000ms) std::this_thread::sleep_for(1ms);

  test::LogCapture logs;
  state.recorder.stop_before_exit();
  EXPECT_FALSE(audio::is_capturing(state.recorder.session()));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Stopping the running capture before exit"));

  // The header's data size matches the bytes on disk: nothing left at zero.
  const std::string bytes = test::read_file(dir / "rec.wav");
  ASSERT_GT(bytes.size(), 44u);
  uint32_t data_size = 0;
  std::memcpy(&data_size, bytes.data() + 40, 4);
  EXPECT_EQ(data_size, bytes.size() - 44);
  EXPECT_GT(data_size, 0u);

  // Nothing to do without a session.
  logs.clear();
  state.recorder.stop_before_exit();
  EXPECT_FALSE(logs.contains("Stopping the running capture"));
}

}  // namespace
}  // namespace tw::shell
