// The detector loop on a simulated clock: each test scripts what the scan and the
// tracked-process check see over time and asserts the events with the times they left.
#include "audio/meeting_detector.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace tw::audio {
namespace {

using tw::test::LogCapture;
using Clock = std::chrono::steady_clock;
namespace ev = audio::detector_event;

// What the system looks like at one instant.
struct World {
  std::optional<MeetingCandidate> active;    // the Active-only scan's answer
  std::optional<MeetingCandidate> inactive;  // extra answer when Inactive sessions count
  TrackedPidState tracked = TrackedPidState::Missing;
};

MeetingCandidate zoom(std::string session = "z1", std::uint32_t pid = 7, bool input = true,
                      EndpointRole ep = EndpointRole::Console) {
  return MeetingCandidate{"Zoom", std::move(session), pid, ep, input};
}
MeetingCandidate teams(std::string session = "t1", std::uint32_t pid = 9) {
  return MeetingCandidate{"Microsoft Teams", std::move(session), pid, EndpointRole::Console, true};
}

std::string describe(const audio::DetectorEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ev::WarmupStarted>) return "WarmupStarted " + v.app + " " + std::to_string(v.pid);
        if constexpr (std::is_same_v<T, ev::WarmupCancelled>) return "WarmupCancelled " + v.app;
        if constexpr (std::is_same_v<T, ev::MeetingStarted>) return "MeetingStarted " + v.app + " " + std::to_string(v.pid);
        if constexpr (std::is_same_v<T, ev::MeetingEnded>) return "MeetingEnded " + v.app;
      },
      e);
}

struct Sim {
  Clock::time_point start = Clock::time_point{} + std::chrono::hours(100);
  Clock::time_point now = start;
  std::function<World(double)> world;
  common::Receiver<audio::DetectorEvent> rx;
  std::unique_ptr<MeetingDetectorLoop> loop;
  std::vector<std::pair<double, std::string>> events;
  int turns = 0;

  explicit Sim(std::function<World(double)> w) : world(std::move(w)) {
    auto [tx, r] = common::unbounded_channel<audio::DetectorEvent>();
    rx = std::move(r);
    DetectorScan scan;
    scan.scan = [this](bool inactive) {
      World here = world(t());
      if (here.active) return here.active;
      return inactive ? here.inactive : std::nullopt;
    };
    scan.tracked_state = [this](std::uint32_t, EndpointRole) { return world(t()).tracked; };
    loop = std::make_unique<MeetingDetectorLoop>(scan, std::move(tx), [this] { return now; });
  }
  double t() const { return std::chrono::duration<double>(now - start).count(); }
  void run(double until) {
    while (t() < until) {
      auto pause = loop->turn();
      ++turns;
      while (auto e = rx.try_recv()) events.emplace_back(t(), describe(*e));
      now += pause;
    }
  }
  // The time of the first event with this text at or after `from`; NaN when none.
  double at(const std::string& text, double from = 0) const {
    for (const auto& [when, e] : events)
      if (e == text && when >= from) return when;
    return NAN;
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& [when, e] : events) n += e.rfind(prefix, 0) == 0;
    return n;
  }
};

TEST(MeetingDetector, StartIsConfirmedAfter35SecondsWithAnEarlyWarmup) {
  Sim s([](double) { return World{zoom(), std::nullopt, TrackedPidState::Active}; });
  s.run(40);
  EXPECT_DOUBLE_EQ(s.at("WarmupStarted Zoom 7"), 5.0);
  EXPECT_DOUBLE_EQ(s.at("MeetingStarted Zoom 7"), 35.0);
  EXPECT_EQ(s.events.size(), 2u);
  ASSERT_TRUE(s.loop->tracked());
  // Confirming polls every 0.5 s, tracking every 3 s.
  EXPECT_EQ(s.loop->turn(), std::chrono::milliseconds(3000));
}

TEST(MeetingDetector, StartWithoutInputEvidenceWaitsForIt) {
  LogCapture logs;
  Sim s([](double t) { return World{zoom("z1", 7, t >= 50.0), std::nullopt, TrackedPidState::Active}; });
  s.run(60);
  EXPECT_DOUBLE_EQ(s.at("MeetingStarted Zoom 7"), 50.0);
  EXPECT_EQ(s.count("Warmup"), 0);  // the warm-up needs the evidence too
  // Blocked on every 0.5 s turn from 35 s to 49.5 s.
  EXPECT_EQ(logs.find(log::Level::Info, "Auto-detect start blocked: render candidate lacks input-session evidence").size(),
            30u);
}

TEST(MeetingDetector, MissingCandidateResetsAfter30SecondsButShortGapsCount) {
  {
    // Present 0..10 s, then gone: the reset comes once it has been missing 30 s.
    LogCapture logs;
    Sim s([](double t) { return World{t < 10 ? std::optional(zoom()) : std::nullopt, std::nullopt}; });
    s.run(60);
    EXPECT_DOUBLE_EQ(s.at("WarmupStarted Zoom 7"), 5.0);
    EXPECT_DOUBLE_EQ(s.at("WarmupCancelled Zoom"), 40.0);
    EXPECT_EQ(s.count("MeetingStarted"), 0);
    EXPECT_FALSE(s.loop->pending());
    EXPECT_TRUE(logs.contains(log::Level::Debug, "Start debounce reset — candidate missing too long"));
  }
  {
    // A 20 s gap: the age counts across it.
    Sim s([](double t) { return World{t < 10 || t >= 30 ? std::optional(zoom()) : std::nullopt, std::nullopt}; });
    s.run(40);
    EXPECT_DOUBLE_EQ(s.at("MeetingStarted Zoom 7"), 35.0);
    EXPECT_EQ(s.count("WarmupCancelled"), 0);
  }
  {
    // An Inactive session of a meeting app keeps the candidate however long it lasts.
    Sim s([](double t) {
      return World{t < 5 || t >= 100 ? std::optional(zoom()) : std::nullopt, zoom()};
    });
    s.run(101);
    EXPECT_DOUBLE_EQ(s.at("MeetingStarted Zoom 7"), 100.0);
  }
}

TEST(MeetingDetector, AWarmupRunsOnlyWhileTheCandidateCanStart) {
  // The microphone session comes and goes; the warm-up is called off once the evidence has
  // been missing for 30 s (the start debounce's reset time), and comes back with it.
  struct Row {
    const char* name;
    std::function<World(double)> world;
    double until;
    std::vector<std::pair<double, std::string>> events;
  };
  const std::vector<Row> rows = {
      {"microphone gone from 6 s, for good",
       [](double t) { return World{zoom("z1", 7, t < 6), std::nullopt, TrackedPidState::Active}; },
       600,
       {{5.0, "WarmupStarted Zoom 7"}, {36.0, "WarmupCancelled Zoom"}}},
      {"microphone back at 50 s: the start needs no warm-up then",
       [](double t) { return World{zoom("z1", 7, t < 6 || t >= 50), std::nullopt, TrackedPidState::Active}; },
       60,
       {{5.0, "WarmupStarted Zoom 7"}, {36.0, "WarmupCancelled Zoom"}, {50.0, "MeetingStarted Zoom 7"}}},
      {"a short gap in the evidence keeps the warm-up",
       [](double t) { return World{zoom("z1", 7, t < 6 || t >= 20), std::nullopt, TrackedPidState::Active}; },
       40,
       {{5.0, "WarmupStarted Zoom 7"}, {35.0, "MeetingStarted Zoom 7"}}},
      {"only an Inactive session without a microphone left",
       [](double t) {
         return World{t < 10 ? std::optional(zoom()) : std::nullopt, zoom("z1", 7, false)};
       },
       120,
       {{5.0, "WarmupStarted Zoom 7"}, {40.0, "WarmupCancelled Zoom"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Sim s(r.world);
    s.run(r.until);
    EXPECT_EQ(s.events, r.events);
  }
}

TEST(MeetingDetector, StoppingTheLoopCallsOffItsWarmupOnly) {
  {
    Sim s([](double) { return World{zoom(), std::nullopt, TrackedPidState::Active}; });
    s.run(10);
    ASSERT_EQ(s.count("WarmupStarted"), 1);
    s.loop->stop();
    auto e = s.rx.try_recv();
    ASSERT_TRUE(e);
    EXPECT_EQ(describe(*e), "WarmupCancelled Zoom");
    s.loop->stop();  // once
    EXPECT_FALSE(s.rx.try_recv());
  }
  {
    // Not warmed up yet, and later while tracking: nothing is sent.
    Sim s([](double) { return World{zoom(), std::nullopt, TrackedPidState::Active}; });
    s.run(2);
    s.loop->stop();
    EXPECT_FALSE(s.rx.try_recv());
    s.run(40);
    ASSERT_TRUE(s.loop->tracked());
    s.loop->stop();
    EXPECT_FALSE(s.rx.try_recv());
  }
}

TEST(MeetingDetector, CandidateOfAnotherAppRestartsTheConfirmation) {
  Sim s([](double t) { return World{t < 20 ? std::optional(zoom()) : std::optional(teams())}; });
  s.run(60);
  EXPECT_DOUBLE_EQ(s.at("WarmupCancelled Zoom"), 20.0);
  EXPECT_DOUBLE_EQ(s.at("WarmupStarted Microsoft Teams 9"), 25.0);
  EXPECT_DOUBLE_EQ(s.at("MeetingStarted Microsoft Teams 9"), 55.0);
  EXPECT_EQ(s.count("MeetingStarted Zoom"), 0);
}

// Tracking from 35 s; the tracked process's state after `quiet_at` comes from `after`.
World tracked_world(double t, double quiet_at, std::function<TrackedPidState(double)> after,
                    std::optional<MeetingCandidate> other = std::nullopt) {
  if (t < quiet_at) return World{zoom(), std::nullopt, TrackedPidState::Active};
  return World{other, std::nullopt, after(t)};
}

TEST(MeetingDetector, StopDebouncesInactive60MissingFortyFiveAndRestarts) {
  struct Row {
    const char* name;
    std::function<TrackedPidState(double)> state;
    double ended_at;
  };
  const std::vector<Row> rows = {
      {"inactive", [](double) { return TrackedPidState::Inactive; }, 101 + 60},
      {"missing", [](double) { return TrackedPidState::Missing; }, 101 + 45},
      // Inactive from 101, Missing from 131: the Missing timer starts at 131.
      {"switch", [](double t) { return t < 131 ? TrackedPidState::Inactive : TrackedPidState::Missing; }, 131 + 45},
      // Active again for one turn at 140 cancels the timer; Missing from 143.
      {"return",
       [](double t) {
         return t < 140 ? TrackedPidState::Missing : t < 143 ? TrackedPidState::Active : TrackedPidState::Missing;
       },
       143 + 45},
  };
  for (const auto& r : rows) {
    // Turns run every 3 s while tracking: 35, 38, ..., 101, ...
    Sim s([&](double t) { return tracked_world(t, 100, r.state); });
    s.run(250);
    EXPECT_DOUBLE_EQ(s.at("MeetingStarted Zoom 7"), 35.0) << r.name;
    EXPECT_DOUBLE_EQ(s.at("MeetingEnded Zoom"), r.ended_at) << r.name;
    EXPECT_EQ(s.count("MeetingEnded"), 1) << r.name;
  }
}

TEST(MeetingDetector, AppSwitchEndsTheMeetingAtOnceAndConfirmsTheOther) {
  Sim s([](double t) {
    return tracked_world(t, 100, [](double) { return TrackedPidState::Inactive; }, teams());
  });
  s.run(150);
  EXPECT_DOUBLE_EQ(s.at("MeetingEnded Zoom"), 101.0);
  EXPECT_DOUBLE_EQ(s.at("MeetingStarted Microsoft Teams 9"), 136.0);
}

TEST(MeetingDetector, NewSessionOfTheSameAppIsGhostSuppressedThenStarts) {
  LogCapture logs;
  // Zoom's tracked process falls silent at 100 while a new Zoom session plays.
  Sim s([](double t) {
    return tracked_world(t, 100, [](double) { return TrackedPidState::Missing; }, zoom("z2", 8));
  });
  s.run(200);
  double ended = s.at("MeetingEnded Zoom");
  EXPECT_DOUBLE_EQ(ended, 101.0);
  EXPECT_TRUE(logs.contains(log::Level::Info, "Same app, new audio session — ending old meeting, debouncing new"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "ghost-suppress: blocked candidate matching recently-ended meeting"));
  // Pending again once the end is 30 s old, started 35 s later: about 65 s after.
  double started = s.at("MeetingStarted Zoom 8");
  EXPECT_NEAR(started - ended, 65.0, 0.6);
}

TEST(MeetingDetector, GhostSuppressionAfterADebouncedEnd) {
  struct Row {
    const char* name;
    MeetingCandidate again;
    double pending_from;  // when the candidate is first let through
  };
  // The meeting (session z1) ends at 35 + 3 × 20 + 45: audio is missing from 50.
  const std::vector<Row> rows = {
      {"same session", zoom("z1"), 60},
      {"new session", zoom("z2"), 30},
      {"new session other endpoint", zoom("z2", 7, true, EndpointRole::Communications), 60},
      {"unreadable session", MeetingCandidate{"Zoom", std::nullopt, 7, EndpointRole::Console, true}, 60},
  };
  for (const auto& r : rows) {
    std::optional<double> ended;
    Sim s([&](double t) {
      if (t < 50) return World{zoom(), std::nullopt, TrackedPidState::Active};
      if (!ended) return World{std::nullopt, std::nullopt, TrackedPidState::Missing};
      return World{r.again, std::nullopt, TrackedPidState::Missing};
    });
    while (!ended && s.t() < 200) {
      s.run(s.t() + 0.1);
      if (s.count("MeetingEnded")) ended = s.at("MeetingEnded Zoom");
    }
    ASSERT_TRUE(ended) << r.name;
    s.run(*ended + 110);
    double started = s.at("MeetingStarted Zoom 7", *ended);
    EXPECT_NEAR(started - *ended, r.pending_from + 35, 0.6) << r.name;
  }
  // Another app is never blocked.
  {
    std::optional<double> ended;
    Sim s([&](double t) {
      if (t < 50) return World{zoom(), std::nullopt, TrackedPidState::Active};
      if (!ended) return World{std::nullopt, std::nullopt, TrackedPidState::Missing};
      return World{teams(), std::nullopt, TrackedPidState::Missing};
    });
    while (!ended) {
      s.run(s.t() + 0.1);
      if (s.count("MeetingEnded")) ended = s.at("MeetingEnded Zoom");
    }
    s.run(*ended + 40);
    // Pending from the first (idle, 3 s later) turn after the end.
    EXPECT_NEAR(s.at("MeetingStarted Microsoft Teams 9") - *ended, 3 + 35, 0.6);
  }
}

TEST(MeetingDetector, ActiveRescanKeepsSiblingsLearnsTheSessionAndFindsBoundaries) {
  LogCapture logs;
  // Tracked from 35 s and Active throughout; the scan's answer changes over time.
  Sim s([](double t) {
    World w{zoom(), std::nullopt, TrackedPidState::Active};
    if (t >= 40 && t < 70) w.active = zoom("z1", 8);  // a sibling process of Zoom
    if (t >= 100) w.active = zoom("z9");               // the tracked process's session changed
    return w;
  });
  s.run(99);
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Active rescan: same app/endpoint, different PID — keeping original"));
  EXPECT_EQ(s.count("MeetingEnded"), 0);
  s.run(200);
  double ended = s.at("MeetingEnded Zoom");
  // Rescans run every tenth tracked turn (30 s): 65, 95, 125.
  EXPECT_DOUBLE_EQ(ended, 125.0);
  EXPECT_TRUE(logs.contains(log::Level::Info, "Active rescan: meeting boundary detected — cycling capture"));

  // A tracked meeting whose session was unreadable learns it from the rescan.
  Sim learn([](double t) {
    World w{MeetingCandidate{"Zoom", std::nullopt, 7, EndpointRole::Console, true}, std::nullopt,
            TrackedPidState::Active};
    if (t >= 36) w.active = zoom("z5");
    return w;
  });
  learn.run(70);
  ASSERT_TRUE(learn.loop->tracked());
  EXPECT_EQ(learn.loop->tracked()->session, "z5");
  EXPECT_EQ(learn.count("MeetingEnded"), 0);
}

TEST(MeetingDetector, SameAppOnAnotherEndpointIsAdoptedOnlyWhenTheOriginalIsMissing) {
  LogCapture logs;
  auto other = zoom("z1", 8, true, EndpointRole::Communications);
  for (auto state : {TrackedPidState::Missing, TrackedPidState::Inactive}) {
    Sim s([&](double t) { return tracked_world(t, 100, [&](double) { return state; }, other); });
    s.run(170);
    if (state == TrackedPidState::Missing) {
      ASSERT_TRUE(s.loop->tracked());
      EXPECT_EQ(s.loop->tracked()->endpoint, EndpointRole::Communications);
      EXPECT_EQ(s.count("MeetingEnded"), 0);
    } else {
      EXPECT_DOUBLE_EQ(s.at("MeetingEnded Zoom"), 161.0);
      EXPECT_TRUE(logs.contains(log::Level::Info, "Meeting ended — auto-stopping (cross-endpoint audio ignored)"));
    }
  }
}

TEST(MeetingDetector, HeartbeatEveryTwentyTurns) {
  LogCapture logs;
  Sim s([](double) { return World{}; });
  s.run(3 * 40);  // 40 idle turns
  auto beats = logs.find(log::Level::Debug, "Meeting detector heartbeat");
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(beats[0].field("state"), "idle");
  EXPECT_EQ(beats[0].field("pending_stop"), "false");
}

TEST(MeetingDetector, StartAndStopTheThreadUnderItsControl) {
  LogCapture logs;
  audio::DetectorControl control;
  auto [tx, rx] = common::unbounded_channel<audio::DetectorEvent>();
  std::atomic<int> scans{0};
  DetectorScan scan;
  scan.scan = [&](bool) -> std::optional<MeetingCandidate> {
    ++scans;
    return std::nullopt;
  };
  scan.tracked_state = [](std::uint32_t, EndpointRole) { return TrackedPidState::Missing; };
  start_meeting_detector(control, tx, scan);
  start_meeting_detector(control, tx, scan);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Meeting detector already running"));
  while (scans.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop_meeting_detector(control);
  EXPECT_FALSE(control.running->load());
  EXPECT_FALSE(control.handle);
  EXPECT_TRUE(logs.contains("Meeting detector thread started"));
  EXPECT_TRUE(logs.contains("Meeting detector thread stopped"));
  // Started again after a stop.
  start_meeting_detector(control, tx, scan);
  EXPECT_TRUE(control.running->load());
  stop_meeting_detector(control);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

}  // namespace
}  // namespace tw::audio
