// The user's start: the file a new recording goes to, never one in use, and the bound on
// the search for a free name.
#include "recorder/fixture.hpp"
#include "support/log_capture.hpp"

#include <fmt/format.h>

#include <regex>

namespace tw::test {
namespace {

using ManualStart = RecorderTest;

// No usable name gives "meeting_<ms>.wav", a name in use (the file, a per-source file or a
// marker) gets "-2", "-3", ...; the recording always goes to the audio folder.
TEST_F(ManualStart, OutputNamesNeverOverwriteARecording) {
  write_file(audio_dir() / "taken.wav", "keep");
  write_file(audio_dir() / "taken-2_lb.wav", "keep");
  write_file(audio_dir() / "half_mic.wav", "keep");
  write_file(audio_dir() / "marked.wav.autodetect", "{}");
  struct Case {
    std::string output_path;
    std::string pattern;  // of the file name the recording goes to
  };
  const std::vector<Case> cases = {
      {"", "meeting_[0-9]{13}\\.wav"},     {".", "meeting_[0-9]{13}\\.wav"},
      {"/", "meeting_[0-9]{13}\\.wav"},    {"/tmp/x/..", "meeting_[0-9]{13}\\.wav"},
      {"taken.wav", "taken-3\\.wav"},      {"/other/half.wav", "half-2\\.wav"},
      {"marked.wav", "marked-2\\.wav"},    {"fresh.wav", "fresh\\.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output_path);
    mic_for(1000);
    LogCapture logs;
    ASSERT_TRUE(recorder.start_manual(audio_dir(), manual_config(c.output_path)));
    auto starting = logs.find(log::Level::Info, "Starting capture");
    ASSERT_EQ(starting.size(), 1u);
    const fs::path chosen = *starting[0].field("output_path");
    EXPECT_EQ(chosen.parent_path(), audio_dir());
    EXPECT_TRUE(std::regex_match(chosen.filename().string(), std::regex(c.pattern))) << chosen;
    ASSERT_TRUE(audio::stop_capture_session(recorder.session()));
    fs::remove(chosen);
    recording_files::remove_side_files(chosen);
  }
  EXPECT_EQ(read_file(audio_dir() / "taken.wav"), "keep");
  EXPECT_EQ(read_file(audio_dir() / "taken-2_lb.wav"), "keep");
  EXPECT_EQ(read_file(audio_dir() / "half_mic.wav"), "keep");
}

// The search for a free name has a bound: when every numbered name is taken the start fails
// with the reason instead of asking on (a name that always exists would never end).
TEST_F(ManualStart, GivesUpWhenNoNumberedNameIsFree) {
  mic_for(1000);
  write_file(audio_dir() / "busy.wav", "keep");
  for (int n = 2; n <= 1000; ++n) write_file(audio_dir() / fmt::format("busy-{}.wav", n), "");
  auto refused = recorder.start_manual(audio_dir(), manual_config("busy.wav"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "No free file name for the recording: 'busy.wav' and 999 numbered names are taken");
  EXPECT_FALSE(audio::is_capturing(recorder.session()));
  fs::remove(audio_dir() / "busy-1000.wav");
  ASSERT_TRUE(recorder.start_manual(audio_dir(), manual_config("busy.wav")));
  ASSERT_TRUE(audio::stop_capture_session(recorder.session()));
}

}  // namespace
}  // namespace tw::test
