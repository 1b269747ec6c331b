// The recording's timeline on synthetic takes: each sample carries the moment it was heard
// (its index at 16 kHz), so a file position holding a sample of another moment, silence
// where a side had audio, or audio where it had none shows at once.
#include "audio/detail/timeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace tw::audio::detail {
namespace {

using namespace std::chrono_literals;
constexpr int kLb = Timeline::kLoopback, kMic = Timeline::kMic;

// At `at_ms` the side's stream hands over the audio heard from `from_ms` to `to_ms`.
struct SyntheticTake {
  int side;
  int at_ms;
  int from_ms;
  int to_ms;
};

// The capture thread was held (the program stopped) from `from_ms` to `to_ms`: it took
// nothing and its clock jumps.
struct Held {
  int from_ms;
  int to_ms;
};

// What was written at each position: each side's sample (the moment it was heard), or none.
struct Written {
  std::vector<std::optional<double>> lb, mic;
  std::expected<void, records::AudioError> both(double l, double m) { return put(l, m); }
  std::expected<void, records::AudioError> alone(int side, double x) {
    return side == kLb ? put(x, std::nullopt) : put(std::nullopt, x);
  }
  std::expected<void, records::AudioError> neither() { return put(std::nullopt, std::nullopt); }
  std::expected<void, records::AudioError> put(std::optional<double> l, std::optional<double> m) {
    lb.push_back(l);
    mic.push_back(m);
    return {};
  }
};

Written play(const std::vector<SyntheticTake>& takes, const std::vector<Held>& held, int end_ms) {
  Timeline tl(SideTimeline("loopback", 16000), SideTimeline("microphone", 16000));
  const auto origin = TimelineClock::time_point{} + 1h;
  auto at = [&](int ms) { return origin + std::chrono::milliseconds(ms); };
  std::set<int> moments;
  for (int t = 0; t <= end_ms; t += 5) moments.insert(t);
  for (const auto& k : takes) moments.insert(k.at_ms);
  for (const auto& h : held)
    for (auto it = moments.lower_bound(h.from_ms + 1); it != moments.end() && *it < h.to_ms;) it = moments.erase(it);
  Written out;
  tl.begin(at(0));
  for (int now : moments) {
    tl.observe(at(now));
    // What one side hands over at one moment is one take, however many pieces it holds.
    for (int side : {kLb, kMic}) {
      std::uint64_t frames = 0;
      for (const auto& k : takes) {
        if (k.at_ms != now || k.side != side) continue;
        frames += static_cast<std::uint64_t>((k.to_ms - k.from_ms) * 16);
        for (int i = k.from_ms * 16; i < k.to_ms * 16; ++i) tl.side(side).incoming().push_back(i);
      }
      tl.took(side, at(now), frames);
    }
    EXPECT_TRUE(tl.write(out));
  }
  EXPECT_TRUE(tl.write(out, true));
  return out;
}

// 10 ms takes of `side` from `from_ms` to `to_ms`, each handed over as it ends.
void live(std::vector<SyntheticTake>& takes, int side, int from_ms, int to_ms) {
  for (int t = from_ms; t < to_ms; t += 10) takes.push_back({side, t + 10, t, t + 10});
}

// What a side's file shows: where its samples sit against the moment they were heard,
// and the silence it holds.
struct SideShows {
  std::map<long, int> offsets;  // position - moment heard (ms): how many ms of samples sit there
  int silent_ms = 0;            // positions without its sample, in ms
  int first_ms = -1;            // moment heard of its first written sample
  // The offset most samples share, and the ms of samples elsewhere.
  long usual() const {
    return std::max_element(offsets.begin(), offsets.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  }
  int misplaced_ms() const {
    int n = 0;
    for (auto [off, ms] : offsets)
      if (std::abs(off - usual()) > 1) n += ms;
    return n;
  }
};

SideShows shows(const std::vector<std::optional<double>>& side, std::size_t from, std::size_t to) {
  SideShows s;
  std::map<long, int> samples;
  int silent = 0;
  for (std::size_t i = from; i < to && i < side.size(); ++i) {
    if (!side[i]) {
      ++silent;
      continue;
    }
    if (s.first_ms < 0) s.first_ms = static_cast<int>(*side[i] / 16);
    ++samples[std::lround((static_cast<double>(i) - *side[i]) / 16.0)];
  }
  for (auto [off, n] : samples) s.offsets[off] = n / 16;
  s.silent_ms = silent / 16;
  return s;
}

TEST(RecordingTimeline, EachSideIsWrittenAtTheMomentItWasHeard) {
  struct Case {
    const char* name;
    std::vector<SyntheticTake> takes;
    std::vector<Held> held;
    int end_ms;
    // Silence each side gets in its file between its first and last sample, in ms.
    int lb_silent_ms, mic_silent_ms;
  };
  std::vector<Case> cases;
  {
    Case c{"both sides deliver as they hear", {}, {}, 2000, 0, 0};
    live(c.takes, kLb, 0, 2000);
    live(c.takes, kMic, 0, 2000);
    cases.push_back(c);
  }
  {
    // Held 5 s: both streams kept what was heard and hand it over together at the
    // resume, the microphone's in two pieces taken in two passes; then live again.
    Case c{"a backlog from both sides after a stall, nothing lost", {}, {{1000, 6000}}, 8000, 0, 0};
    live(c.takes, kLb, 0, 1000);
    live(c.takes, kMic, 0, 1000);
    c.takes.push_back({kLb, 6000, 1000, 6000});
    c.takes.push_back({kMic, 6000, 1000, 3500});
    c.takes.push_back({kMic, 6005, 3500, 6005});
    live(c.takes, kLb, 6000, 8000);
    c.takes.push_back({kMic, 6015, 6005, 6010});
    live(c.takes, kMic, 6010, 8000);
    cases.push_back(c);
  }
  {
    // The loopback's server kept only 2 s of the 5 s stall: 3 s of it never came. The
    // backlog's last piece comes in one take with the first live audio.
    Case c{"a backlog after a stall, the loopback's end of it lost", {}, {{1000, 6000}}, 8000, 3000, 0};
    live(c.takes, kLb, 0, 1000);
    live(c.takes, kMic, 0, 1000);
    c.takes.push_back({kLb, 6000, 1000, 2800});
    c.takes.push_back({kMic, 6000, 1000, 6000});
    // 2.8 s to 3.0 s (backlog), then 6.0 s to 6.01 s (live): one delivery.
    c.takes.push_back({kLb, 6010, 2800, 3000});
    c.takes.push_back({kLb, 6010, 6000, 6010});
    live(c.takes, kLb, 6010, 8000);
    live(c.takes, kMic, 6000, 8000);
    cases.push_back(c);
  }
  {
    // The loopback delivers nothing from 1 s to 3 s (its sink suspended) while the
    // microphone goes on: the microphone alone there, the loopback back at its time.
    Case c{"one side truly silent for two seconds", {}, {}, 4000, 2000, 0};
    live(c.takes, kLb, 0, 1000);
    live(c.takes, kLb, 3000, 4000);
    live(c.takes, kMic, 0, 4000);
    cases.push_back(c);
  }
  {
    Case c{"the microphone begins half a second late", {}, {}, 2000, 0, 0};
    live(c.takes, kLb, 0, 2000);
    live(c.takes, kMic, 500, 2000);
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Written w = play(c.takes, c.held, c.end_ms);
    ASSERT_EQ(w.lb.size(), w.mic.size());
    auto span = [](const std::vector<std::optional<double>>& v) {
      std::size_t first = 0, last = v.size();
      while (first < v.size() && !v[first]) ++first;
      while (last > first && !v[last - 1]) --last;
      return std::pair{first, last};
    };
    const auto [lb_from, lb_to] = span(w.lb);
    const auto [mic_from, mic_to] = span(w.mic);
    const SideShows lb = shows(w.lb, lb_from, lb_to), mic = shows(w.mic, mic_from, mic_to);
    // Every sample of both sides at one and the same offset from the moment it was heard
    // (where audio went missing right after a backlog, what the take holding both shows of
    // the time before may land after the gap: a block's length at most).
    ASSERT_FALSE(lb.offsets.empty());
    ASSERT_FALSE(mic.offsets.empty());
    EXPECT_LE(lb.misplaced_ms(), 20) << "loopback samples out of place";
    EXPECT_EQ(mic.misplaced_ms(), 0) << "microphone samples out of place";
    EXPECT_LE(std::abs(lb.usual() - mic.usual()), 1) << "the sides are apart";
    EXPECT_NEAR(lb.silent_ms, c.lb_silent_ms, 15);
    EXPECT_NEAR(mic.silent_ms, c.mic_silent_ms, 15);
    // Nothing is dropped that was delivered for time not yet written.
    EXPECT_EQ(lb.first_ms, 0);
    EXPECT_EQ(mic.first_ms, c.name == std::string("the microphone begins half a second late") ? 500 : 0);
    EXPECT_NEAR(static_cast<double>(w.lb.size()), c.end_ms * 16.0, 16.0 * 20);
  }
}

// The place of a delivery waits until the stream has gone on delivering after it, and no
// longer: live audio is written a little over kSettle after it was taken.
TEST(RecordingTimeline, LiveAudioIsWrittenSoonAfterItCame) {
  Timeline tl(SideTimeline("loopback", 16000), SideTimeline("microphone", 16000));
  const auto origin = TimelineClock::time_point{} + 1h;
  Written out;
  tl.begin(origin);
  std::size_t written_at_1s = 0;
  for (int t = 5; t <= 2000; t += 5) {
    tl.observe(origin + std::chrono::milliseconds(t));
    if (t % 10 == 0) {
      for (int side : {kLb, kMic}) {
        tl.took(side, origin + std::chrono::milliseconds(t), 160);
        for (int i = 0; i < 160; ++i) tl.side(side).incoming().push_back(0.1);
      }
    }
    ASSERT_TRUE(tl.write(out));
    if (t == 1000) written_at_1s = out.lb.size();
  }
  EXPECT_NEAR(static_cast<double>(written_at_1s), (1000 - kSettle.count()) * 16.0, 16.0 * 20);
}

}  // namespace
}  // namespace tw::audio::detail
