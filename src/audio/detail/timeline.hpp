// Where each side's samples go in a recording's files: at the time they were heard, by
// the stream's own clock (its sample count), not by how they happen to arrive. A stream
// that was not read for a while (the program was stalled) hands over its backlog in one
// burst: that audio is late, not missing, and goes into the files in order, each side at
// its own times. Time a stream truly gave nothing for (it delivered nothing while the
// other side did, or the server dropped what it could not buffer) is silence on that
// side, so that everything after it stays at its time.
//
// Each delivery's place is decided once the stream has gone on delivering for a while
// after it (kSettle of the capture thread's own running time): its lateness against the
// stream's clock is then set against the deliveries that followed. A delivery that later
// ones undercut was backlog (delivered late, placed by the stream's clock); a lasting
// rise of the lateness that the following deliveries keep is audio that never came, and
// that much silence goes before the delivery.
#pragma once

#include "audio/capture.hpp"
#include "records/errors.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tw::audio::detail {

using TimelineClock = CaptureEnv::Clock;

// A delivery's place is decided after the stream delivered for this long beyond it.
inline constexpr std::chrono::milliseconds kSettle{300};
// The most one pass of the capture loop counts as running time: a longer pass is the
// program being held (stopped, swapped out), when no stream is read either.
inline constexpr std::chrono::milliseconds kAwakeStep{50};
// A side that delivered nothing for this long of running time, while the other side did,
// gave nothing: the other side is written alone.
inline constexpr std::chrono::milliseconds kSilentAfter{500};
// A lasting rise of a stream's lateness beyond this is audio that never came (seconds).
inline constexpr double kGapTolerance = 0.1;
// A take holds what was heard since the take before and, at most, this much before that
// (a stream delivers in blocks of about this length).
inline constexpr double kFreshSlack = 0.02;
// How fast a stream's usual lateness may creep up (its device clock drifting against the
// system's) without counting as missing audio: seconds per second of running time.
inline constexpr double kDriftPerSecond = 0.001;

// The stand-in for "no sample of this side here" in a side's queue.
inline constexpr double kNoSample = std::numeric_limits<double>::quiet_NaN();
inline bool is_sample(double x) { return !std::isnan(x); }

// The capture thread's running time: the time it ran, a stall of the whole program
// counting as one short step.
class AwakeClock {
 public:
  // Each pass of the capture loop; the held time of a long pass, if it was held.
  std::optional<TimelineClock::duration> observe(TimelineClock::time_point now);
  TimelineClock::duration awake() const { return awake_; }

 private:
  std::optional<TimelineClock::time_point> last_;
  TimelineClock::duration awake_{};
};

// One side of a recording: what its stream delivered and where those samples go.
class SideTimeline {
 public:
  SideTimeline(std::string label, std::uint32_t rate);

  const std::string& label() const { return label_; }
  std::uint32_t rate() const { return rate_; }
  // A take of `frames` device frames at `now` (running time `awake`).
  void took(TimelineClock::time_point now, TimelineClock::duration awake, std::uint64_t frames);
  // The side's resampled output, in order; moved onto the queue as its deliveries settle.
  std::vector<double>& incoming() { return incoming_; }
  // No more deliveries come (the stream failed or the recording ends).
  void close() { closed_ = true; }
  bool closed() const { return closed_; }

  bool started() const { return first_heard_.has_value(); }
  TimelineClock::time_point first_heard() const { return *first_heard_; }
  // True when nothing of this side waits to be placed and it delivered nothing for
  // kSilentAfter of running time (or ever, `since` being when the streams started).
  bool silent(TimelineClock::duration awake, TimelineClock::duration since) const;
  // The time up to which this side's audio has been delivered (its missing audio
  // counted), for the stop's wait for what the stream still holds.
  std::optional<TimelineClock::time_point> audio_until() const;
  std::uint64_t frames() const { return frames_; }

  // Decides the place of the deliveries taken kSettle ago or longer (all with `all`) and
  // moves their samples onto the queue; `origin` is the recording's first heard moment.
  void settle(TimelineClock::duration awake, TimelineClock::time_point origin, bool all);

  // The queue: settled samples (kNoSample where this side gave none) from file position
  // `queue_at` on.
  std::int64_t queue_at() const { return queue_at_; }
  std::int64_t queue_end() const { return queue_at_ + static_cast<std::int64_t>(queue_.size()); }
  bool has_queue() const { return placed_; }
  double at(std::int64_t pos) const { return queue_[static_cast<std::size_t>(pos - queue_at_)]; }
  // Drops what lies before `pos` (already written), also what is still to come for there.
  void drop_before(std::int64_t pos);
  // Samples of silence this side got for audio that never came.
  std::int64_t gap_samples() const { return gaps_total_; }

 private:
  struct Take {
    std::uint64_t frames_end;
    TimelineClock::time_point at;
    TimelineClock::duration awake;
    double late;  // seconds after the stream's clock says its last frame was heard
  };
  struct Gap {
    std::uint64_t out_index;  // before this output sample
    std::int64_t samples;
  };

  void move_settled(bool all);

  std::string label_;
  std::uint32_t rate_;
  double ratio_;
  bool closed_ = false;
  std::optional<TimelineClock::time_point> first_heard_;
  std::uint64_t frames_ = 0;
  std::deque<Take> takes_;
  std::optional<TimelineClock::duration> last_take_awake_;
  std::uint64_t settled_frames_ = 0;
  TimelineClock::duration settled_awake_{};
  std::optional<TimelineClock::time_point> settled_at_;
  // The stream's usual lateness (seconds past its clock, its missing audio counted).
  double base_ = 0;
  std::deque<Gap> gaps_;
  std::int64_t gaps_total_ = 0;
  std::vector<double> incoming_;
  std::uint64_t out_moved_ = 0;  // output samples moved onto the queue
  bool placed_ = false;
  std::int64_t queue_at_ = 0;
  std::vector<double> queue_;
  // Samples still to come for positions before this are dropped (they were written).
  std::int64_t drop_until_ = std::numeric_limits<std::int64_t>::min();
};

// Milliseconds of the audio up to `stop_at` that the side's stream has not delivered yet,
// for the stop's wait; 0 within kCatchUpSlack, and for a side that never delivered (there
// is nothing to wait for).
inline constexpr std::chrono::milliseconds kCatchUpSlack{10};
std::int64_t owed_ms(const SideTimeline& side, TimelineClock::time_point stop_at);

// What a timeline writes, position by position: both sides, one side alone (the other
// gave nothing there), or silence where neither did. `Out` has
//   both(double lb, double mic), alone(int side, double x), neither(),
// each returning std::expected<void, records::AudioError>.
class Timeline {
 public:
  static constexpr int kLoopback = 0, kMic = 1;

  Timeline(SideTimeline loopback, SideTimeline mic);

  SideTimeline& side(int i) { return sides_[i]; }
  const SideTimeline& side(int i) const { return sides_[i]; }
  // The streams started.
  void begin(TimelineClock::time_point now);
  // Each pass: the running time moves on; a stall is logged.
  void observe(TimelineClock::time_point now);
  TimelineClock::duration awake() const { return clock_.awake(); }
  // A take of one side; true for the first audio of the recording.
  bool took(int i, TimelineClock::time_point now, std::uint64_t frames);
  // Settles and writes what can be written; with `all` (the end), everything.
  template <typename Out>
  std::expected<void, records::AudioError> write(Out& out, bool all = false);
  // The next file position to write.
  std::optional<std::int64_t> written_to() const { return next_; }

 private:
  enum class Has { Sample, Nothing, Unknown };
  Has state(int i, std::int64_t pos, bool all, double& x) const;

  SideTimeline sides_[2];
  AwakeClock clock_;
  TimelineClock::duration begun_{};
  std::optional<TimelineClock::time_point> origin_;
  std::optional<std::int64_t> next_;
};

template <typename Out>
std::expected<void, records::AudioError> Timeline::write(Out& out, bool all) {
  std::optional<std::int64_t> first, end;
  for (auto& s : sides_) {
    if (all) s.close();
    if (origin_) s.settle(clock_.awake(), *origin_, all);
    if (!s.has_queue()) continue;
    first = first ? std::min(*first, s.queue_at()) : s.queue_at();
    end = end ? std::max(*end, s.queue_end()) : s.queue_end();
  }
  if (!end) return {};
  // Writing begins where the earliest side begins; from then on it only moves forward.
  std::int64_t pos = next_ ? *next_ : *first;
  std::expected<void, records::AudioError> result;
  for (; pos < *end; ++pos) {
    double x[2] = {0, 0};
    const Has lb = state(kLoopback, pos, all, x[0]), mic = state(kMic, pos, all, x[1]);
    if (lb == Has::Unknown || mic == Has::Unknown) break;
    if (lb == Has::Sample && mic == Has::Sample) result = out.both(x[0], x[1]);
    else if (lb == Has::Sample) result = out.alone(kLoopback, x[0]);
    else if (mic == Has::Sample) result = out.alone(kMic, x[1]);
    else result = out.neither();
    if (!result) break;
  }
  if (next_ || pos != *first) next_ = pos;
  if (next_) {
    for (auto& s : sides_) s.drop_before(*next_);
  }
  return result;
}

// Writes a timeline into the two-source files (Timeline::kLoopback, kMic), and says when
// one side goes on alone for longer than a moment because the other gave nothing.
class DualFilesOut {
 public:
  DualFilesOut(DualWavWriter& writer, std::string log_target) : w_(writer), target_(std::move(log_target)) {}
  std::expected<void, records::AudioError> both(double lb, double mic);
  std::expected<void, records::AudioError> alone(int side, double x);
  std::expected<void, records::AudioError> neither() { return w_.mix_and_write_sample(0.0, 0.0); }

 private:
  DualWavWriter& w_;
  std::string target_;
  int alone_side_ = -1;
  std::uint64_t alone_count_ = 0;
  bool told_ = false;
};

}  // namespace tw::audio::detail
