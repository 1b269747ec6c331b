// The one judgement of a stopped recording: each rule at its edge (the size, the length of
// an automatic recording, the other side's speech), by context and by who started it.
#include "recorder/recorder.hpp"
#include "recording_files/recording_files.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_bytes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

namespace tw::recorder {
namespace {

namespace fs = std::filesystem;

// A stopped recording on disk: the main file of `size` bytes (none when 0) and the other
// side's companion, four seconds loud or silent.
records::CaptureResult stopped_recording(const fs::path& dir, std::uintmax_t size, double secs, bool loud,
                                         std::optional<std::string> failure) {
  const fs::path main = dir / "meeting_1700000000000.wav";
  if (size) {
    { std::ofstream out(main, std::ios::binary); }
    fs::resize_file(main, size);
  }
  test::write_wav16(recording_files::source_files(main).lb, std::vector<int16_t>(16000 * 4, loud ? 2000 : 3));
  records::CaptureResult r;
  r.session_id = "s";
  r.audio_path = main;
  r.duration_secs = secs;
  r.failure = std::move(failure);
  return r;
}

TEST(RecorderJudgement, EachRuleAtItsEdge) {
  using enum Context;
  const Judgement store = Store{};
  const Judgement empty = Empty{};
  const Judgement too_short = Discard{Discard::Reason::TooShort};
  const Judgement silent = Discard{Discard::Reason::NoLoopbackSpeech};
  const std::optional<std::string> ended = "Audio device lost";
  struct Row {
    const char* name;
    std::uintmax_t size;
    double secs;
    bool loud;
    std::optional<std::string> failure;
    Context context;
    bool automatic;
    Judgement expected;
  };
  const Row rows[] = {
      // The size: 1000 bytes hold a recording, whoever started it; a cycle wants more.
      {"no file, manual", 0, 50.0, true, {}, StopCommand, false, empty},
      {"no file, automatic", 0, 50.0, true, {}, MeetingEnded, true, empty},
      {"999 bytes, manual", 999, 50.0, true, {}, StopCommand, false, empty},
      {"1000 bytes, manual", 1000, 50.0, true, {}, StopCommand, false, store},
      {"999 bytes, automatic", 999, 50.0, true, {}, MeetingEnded, true, empty},
      {"1000 bytes, automatic", 1000, 50.0, true, {}, MeetingEnded, true, store},
      {"1000 bytes, cycle", 1000, 50.0, true, {}, Cycle, true, empty},
      {"1001 bytes, cycle", 1001, 50.0, true, {}, Cycle, true, store},
      {"no file that ended early, stopped by the user", 0, 50.0, true, ended, StopCommand, true, empty},
      // The length of an automatic recording: 45 s and more is a meeting.
      {"44.999 s, automatic at the meeting's end", 5000, 44.999, true, {}, MeetingEnded, true, too_short},
      {"45.0 s, automatic at the meeting's end", 5000, 45.0, true, {}, MeetingEnded, true, store},
      {"44.999 s, automatic stopped by the user", 5000, 44.999, true, {}, StopCommand, true, too_short},
      {"45.0 s, automatic stopped by the user", 5000, 45.0, true, {}, StopCommand, true, store},
      {"44.999 s, cycle", 5000, 44.999, true, {}, Cycle, true, too_short},
      // The other side's speech, asked only of a recording long enough.
      {"silent other side, automatic at the meeting's end", 5000, 50.0, false, {}, MeetingEnded, true, silent},
      {"silent other side, automatic stopped by the user", 5000, 50.0, false, {}, StopCommand, true, silent},
      {"silent other side, cycle", 5000, 50.0, false, {}, Cycle, true, silent},
      {"short and silent: the length speaks first", 5000, 10.0, false, {}, MeetingEnded, true, too_short},
      // What the user started is never a false alarm, wherever it ends.
      {"short and silent, manual stop", 5000, 1.0, false, {}, StopCommand, false, store},
      {"short and silent, manual at the meeting's end", 5000, 1.0, false, {}, MeetingEnded, false, store},
      // An automatic recording that ended early on its own: the user's stop keeps it, the
      // meeting's end still judges it.
      {"ended early, short, stopped by the user", 5000, 10.0, true, ended, StopCommand, true, store},
      {"ended early, short, at the meeting's end", 5000, 10.0, true, ended, MeetingEnded, true, too_short},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    test::TempDir dir;
    const auto result = stopped_recording(dir.path(), r.size, r.secs, r.loud, r.failure);
    EXPECT_EQ(judge(result, r.context, r.automatic), r.expected);
  }
}

}  // namespace
}  // namespace tw::recorder
