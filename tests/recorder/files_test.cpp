// The files of a stopped recording: the false-alarm clean-up and its size cap, and the
// loopback speech check.
#include "recorder/recorder.hpp"
#include "recording_files/recording_files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_bytes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace tw::recorder {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::TempDir;

TEST(FalseAlarmFiles, CleanupDeletesBelowTheCapAndKeepsFromIt) {
  struct Row {
    std::uintmax_t size;  // of the main file; 0 = no main file at all
    bool kept;
    const char* log;
  };
  const std::vector<Row> rows = {
      {3'145'727, false, "Provisional cleanup: deleting auto-detect false-positive capture"},
      {3'145'728, true, "Provisional cleanup: refusing to delete large file (3145728 bytes ≥ 3145728 cap) — preserving as orphan"},
      {1, false, "Provisional cleanup: deleting auto-detect false-positive capture"},
      // Nothing of an empty recording is worth keeping: its companions and marker go too.
      {0, false, "Provisional cleanup: file missing/empty"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.size);
    TempDir dir;
    LogCapture logs;
    const fs::path rec = dir / "meeting_5.wav";
    if (r.size) test::write_zeros(rec, r.size);
    test::write_zeros(dir / "meeting_5_mic.wav", 5000);
    test::write_zeros(dir / "meeting_5_lb.wav", 5000);
    recording_files::write_marker(rec, "Zoom", 1);
    test::write_zeros(dir / "other.wav", 100);
    discard_false_alarm(rec, "short capture");
    std::set<std::string> expected{"other.wav"};
    if (r.kept) expected.insert({"meeting_5.wav", "meeting_5_mic.wav", "meeting_5_lb.wav", "meeting_5.wav.autodetect"});
    EXPECT_EQ(test::entry_names(dir.path()), expected);
    auto ev = logs.find(r.log);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].field("reason"), "short capture");
  }
}

TEST(FalseAlarmFiles, LoopbackSpeechNeedsThreeLoudOneSecondWindows) {
  using test::Piece;
  auto loud = [](double secs) { return Piece{secs, 1000.0}; };  // RMS about 707
  auto quiet = [](double secs) { return Piece{secs, 0.0}; };
  struct Row {
    const char* name;
    std::vector<std::int16_t> samples;
    bool speech;
  };
  std::vector<std::int16_t> single(32000, 0);
  single.push_back(150);  // a last window of one sample, judged on that sample (RMS 150)
  std::vector<std::int16_t> two_loud_then_one(test::tone_track({loud(2.0)}));
  two_loud_then_one.push_back(150);
  std::vector<std::int16_t> just_below(16000 * 3, 149);
  std::vector<std::int16_t> just_at(16000 * 3, 150);
  std::vector<std::int16_t> just_at_neg(16000 * 3, -150);
  const std::vector<Row> rows = {
      {"40000 loud samples: windows of 16000, 16000 and 8000", test::tone_track({loud(2.5)}), true},
      {"32000 loud samples then silence", test::tone_track({loud(2.0), quiet(5.0)}), false},
      {"three loud windows between silent ones", test::tone_track({loud(1), quiet(2), loud(1), quiet(3), loud(1)}), true},
      {"one-sample last window", two_loud_then_one, true},
      {"silence and a one-sample window", single, false},
      {"RMS just under 150", just_below, false},
      {"RMS exactly 150", just_at, true},
      {"RMS exactly 150, negative", just_at_neg, true},
      {"no samples", {}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    test::write_wav16(dir / "meeting_9_lb.wav", r.samples);
    EXPECT_EQ(loopback_has_speech(dir / "meeting_9.wav"), r.speech);
  }
}

TEST(FalseAlarmFiles, LoopbackThatCannotBeJudgedPasses) {
  TempDir dir;
  LogCapture logs;
  // No companion at all (a one-source capture).
  EXPECT_TRUE(loopback_has_speech(dir / "meeting_1.wav"));
  EXPECT_TRUE(logs.events().empty());
  // A companion whose header cannot be read.
  {
    std::ofstream out(dir / "meeting_2_lb.wav", std::ios::binary);
    out << "not a wave file at all, just text";
  }
  EXPECT_TRUE(loopback_has_speech(dir / "meeting_2.wav"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Failed to read loopback WAV for speech check — allowing"));
  // A valid companion without samples fails.
  test::write_wav16(dir / "meeting_3_lb.wav", {});
  EXPECT_FALSE(loopback_has_speech(dir / "meeting_3.wav"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Loopback channel is empty — no speech content"));
  // The verdict's fields.
  test::write_wav16(dir / "meeting_4_lb.wav", test::tone_track({{1.0, 1000.0}, {2.5, 0.0}}));
  logs.clear();
  EXPECT_FALSE(loopback_has_speech(dir / "meeting_4.wav"));
  auto ev = logs.find(log::Level::Info, "Auto-detect: loopback lacks sustained speech — treating as notification/noise");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].field("speech_secs"), "1");
  EXPECT_EQ(ev[0].field("total_secs"), "4");
}

}  // namespace
}  // namespace tw::recorder
