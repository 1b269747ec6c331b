// A recording's files: the names (main file, per-source files, marker), the marker's text,
// the choice of a free name and the removal of a recording.
#include "recording_files/recording_files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <set>

namespace tw::recording_files {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::TempDir;

TEST(RecordingNames, MainNameAndItsStartTime) {
  EXPECT_EQ(file_name_for(1700000000123), "meeting_1700000000123.wav");
  EXPECT_EQ(start_ms_from_name(file_name_for(1700000000123)), 1700000000123);
  struct Case {
    const char* name;
    std::optional<std::int64_t> ms;
    bool main;
  } cases[] = {
      {"meeting_1700000000123.wav", 1700000000123, true},
      {"meeting_+5.wav", 5, true},
      {"meeting_-5.wav", -5, true},
      {"meeting_x.wav", std::nullopt, true},
      {"meeting_.wav", std::nullopt, true},
      {"meeting_-.wav", std::nullopt, true},
      {"meeting_99999999999999999999.wav", std::nullopt, true},  // past 64 bits
      {"meeting_1_mic.wav", std::nullopt, false},
      {"meeting_1_lb.wav", std::nullopt, false},
      {"meeting_1.wav.autodetect", std::nullopt, false},
      {"import_1.wav", std::nullopt, false},
      {"meeting_1.WAV", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start_ms_from_name(c.name), c.ms) << c.name;
    EXPECT_EQ(is_main_recording_name(c.name), c.main) << c.name;
  }
}

TEST(RecordingNames, PerSourceFilesFollowTheMainFileStem) {
  struct Case {
    const char* main;
    const char* mic;
    const char* lb;
  } cases[] = {{"/a/meeting_X.wav", "/a/meeting_X_mic.wav", "/a/meeting_X_lb.wav"},
               {"/a/meeting", "/a/meeting_mic.wav", "/a/meeting_lb.wav"},
               {"/a/a.b.wav", "/a/a.b_mic.wav", "/a/a.b_lb.wav"},
               {"rec.wav", "./rec_mic.wav", "./rec_lb.wav"}};
  for (const auto& c : cases) {
    auto p = source_files(c.main);
    EXPECT_EQ(p.mic, fs::path(c.mic)) << c.main;
    EXPECT_EQ(p.lb, fs::path(c.lb)) << c.main;
  }
  EXPECT_EQ(marker_path("/a/meeting_1.wav"), fs::path("/a/meeting_1.wav.autodetect"));
}

TEST(RecordingNames, MicFileOfAnyFileOfTheRecording) {
  struct Case {
    const char* file;
    const char* mic;
  } cases[] = {{"/a/m.wav", "/a/m_mic.wav"},       {"/a/m_mic.wav", "/a/m_mic.wav"},
               {"/a/m_lb.wav", "/a/m_mic.wav"},     {"/a/m_mic_lb.wav", "/a/m_mic.wav"},
               {"/a/m_lb_mic.wav", "/a/m_lb_mic.wav"}, {"/a/m_lb_lb.wav", "/a/m_mic.wav"}};
  for (const auto& c : cases) EXPECT_EQ(mic_file_of(c.file), fs::path(c.mic)) << c.file;
}

TEST(RecordingFiles, MarkerHoldsCompactJsonAndItsRemovalIsQuietWhenAbsent) {
  TempDir dir;
  LogCapture logs;
  const fs::path rec = dir / "meeting_1700000000123.wav";
  write_marker(rec, "Zoom", 4242);
  const std::string text = test::read_file(dir / "meeting_1700000000123.wav.autodetect");
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\{"appName":"Zoom","createdAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00","kind":"auto-detect-provisional","pid":4242\})")))
      << text;
  // Written again: replaced.
  write_marker(rec, "Slack", 7);
  EXPECT_EQ(nlohmann::json::parse(test::read_file(marker_path(rec)))["appName"], "Slack");

  remove_marker(rec);
  EXPECT_FALSE(fs::exists(marker_path(rec)));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Deleted auto-detect provisional marker"));
  logs.clear();
  remove_marker(rec);  // none there: nothing logged
  EXPECT_TRUE(logs.events().empty());

  // A folder that does not exist: a warning, nothing else.
  write_marker(dir / "missing" / "m.wav", "Zoom", 1);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Failed to write auto-detect provisional marker"));
}

TEST(RecordingFiles, AFreeNameAvoidsEveryFileOfAnEarlierRecording) {
  TempDir dir;
  EXPECT_EQ(free_path(dir.path(), "fresh.wav"), dir / "fresh.wav");
  test::write_zeros(dir / "main.wav", 1);
  test::write_zeros(dir / "side_lb.wav", 1);
  test::write_zeros(dir / "marked.wav.autodetect", 1);
  fs::create_symlink(dir / "nowhere", dir / "link.wav");
  test::write_zeros(dir / "two.wav", 1);
  test::write_zeros(dir / "two-2_mic.wav", 1);
  for (auto [name, expected] : {std::pair{"main.wav", "main-2.wav"}, std::pair{"side.wav", "side-2.wav"},
                                std::pair{"marked.wav", "marked-2.wav"}, std::pair{"link.wav", "link-2.wav"},
                                std::pair{"two.wav", "two-3.wav"}})
    EXPECT_EQ(free_path(dir.path(), name), dir / expected) << name;

  // A timed name moves on by a millisecond while its file is there.
  test::write_zeros(dir / "meeting_10.wav", 1);
  test::write_zeros(dir / "meeting_11.wav", 1);
  EXPECT_EQ(free_timed_path(dir.path(), 10), dir / "meeting_12.wav");
  EXPECT_EQ(free_timed_path(dir.path(), 20), dir / "meeting_20.wav");
}

TEST(RecordingFiles, NoFreeNameAfterTheLastNumberedTry) {
  TempDir dir;
  test::write_zeros(dir / "busy.wav", 1);
  for (int n = 2; n <= kMaxNameTries; ++n) test::write_zeros(dir / fmt::format("busy-{}.wav", n), 0);
  EXPECT_EQ(free_path(dir.path(), "busy.wav").error(),
            "No free file name for the recording: 'busy.wav' and 999 numbered names are taken");
}

TEST(RecordingFiles, RemovalTakesTheSideFilesAndTheMarker) {
  TempDir dir;
  const fs::path rec = dir / "meeting_7.wav";
  auto lay_out = [&](bool with_main) {
    if (with_main) test::write_zeros(rec, 2000);
    for (auto* f : {"meeting_7_mic.wav", "meeting_7_lb.wav", "meeting_7.wav.autodetect", "keep.wav"})
      test::write_zeros(dir / f, 20);
  };
  lay_out(true);
  remove_side_files(rec);
  EXPECT_EQ(test::entry_names(dir.path()), (std::set<std::string>{"meeting_7.wav", "keep.wav"}));

  lay_out(true);
  LogCapture logs;
  remove_recording(rec, Removal::FalseAlarm);
  EXPECT_EQ(test::entry_names(dir.path()), (std::set<std::string>{"keep.wav"}));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Deleted provisional audio file"));
  EXPECT_EQ(logs.find(log::Level::Debug, "Deleted provisional channel file").size(), 2u);

  // The main file is gone already: its side files and marker still go.
  lay_out(false);
  logs.clear();
  remove_recording(rec, Removal::Empty);
  EXPECT_EQ(test::entry_names(dir.path()), (std::set<std::string>{"keep.wav"}));
  EXPECT_EQ(logs.find(log::Level::Debug, "Deleted empty channel file").size(), 2u);
  EXPECT_FALSE(logs.contains("Deleted empty main audio file"));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Deleted auto-detect provisional marker"));
}

}  // namespace
}  // namespace tw::recording_files
