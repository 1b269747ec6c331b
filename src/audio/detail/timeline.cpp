// The recording's timeline: each side's deliveries placed by the stream's own clock, the
// audio that never came kept as silence, and the positions written in order.
#include "audio/detail/timeline.hpp"

#include "audio/conversion.hpp"
#include "audio/detail/capture_shared.hpp"
#include "common/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tw::audio::detail {
namespace {

double secs(TimelineClock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::optional<TimelineClock::duration> AwakeClock::observe(TimelineClock::time_point now) {
  if (!last_) {
    last_ = now;
    return std::nullopt;
  }
  const auto d = now - *last_;
  last_ = now;
  if (d <= kAwakeStep) {
    awake_ += std::max(TimelineClock::duration::zero(), d);
    return std::nullopt;
  }
  awake_ += kAwakeStep;
  return d;
}

SideTimeline::SideTimeline(std::string label, std::uint32_t rate)
    : label_(std::move(label)), rate_(rate), ratio_(rate ? static_cast<double>(kRecordingRate) / rate : 1.0) {}

void SideTimeline::took(TimelineClock::time_point now, TimelineClock::duration awake, std::uint64_t frames) {
  if (frames == 0 || rate_ == 0) return;
  if (!first_heard_) {
    // The first delivery ended when it was taken: its first frame was heard its length before.
    first_heard_ = now - std::chrono::duration_cast<TimelineClock::duration>(
                             std::chrono::duration<double>(static_cast<double>(frames) / rate_));
  }
  frames_ += frames;
  const double late = secs(now - *first_heard_) - static_cast<double>(frames_) / rate_;
  takes_.push_back(Take{frames_, now, awake, late});
  last_take_awake_ = awake;
}

bool SideTimeline::silent(TimelineClock::duration awake, TimelineClock::duration since) const {
  return takes_.empty() && awake - last_take_awake_.value_or(since) >= kSilentAfter;
}

std::optional<TimelineClock::time_point> SideTimeline::audio_until() const {
  if (!first_heard_) return std::nullopt;
  double missing = static_cast<double>(gaps_total_) / kRecordingRate;
  if (!takes_.empty()) {
    double least = takes_.front().late;
    for (const auto& t : takes_) least = std::min(least, t.late);
    missing = std::max(missing, least - base_);
  }
  return *first_heard_ + std::chrono::duration_cast<TimelineClock::duration>(std::chrono::duration<double>(
                             static_cast<double>(frames_) / rate_ + missing));
}

void SideTimeline::settle(TimelineClock::duration awake, TimelineClock::time_point origin, bool all) {
  if (!first_heard_) return;
  if (!placed_) {
    placed_ = true;
    queue_at_ = std::llround(secs(*first_heard_ - origin) * kRecordingRate);
  }
  all = all || closed_;
  // The least lateness from each take on: what the deliveries after it show.
  std::vector<double> least(takes_.size());
  for (std::size_t i = takes_.size(); i-- > 0;)
    least[i] = i + 1 < takes_.size() ? std::min(takes_[i].late, least[i + 1]) : takes_[i].late;
  std::size_t n = 0;
  for (; n < takes_.size(); ++n) {
    const Take& t = takes_[n];
    if (!all && awake - t.awake < kSettle) break;
    const double g = static_cast<double>(gaps_total_) / kRecordingRate;
    const double own = t.late - g, after = least[n] - g;
    if (after > base_ + kGapTolerance && own <= after + kGapTolerance) {
      // The stream stays this much later than its clock from this take on: audio that
      // never came, just before what the take holds of the time since the take before
      // (a take right after a stall also holds backlog, which keeps its place).
      const double fresh = settled_at_ ? secs(t.at - *settled_at_) + kFreshSlack : secs(t.at - *first_heard_);
      const auto fresh_frames = static_cast<std::uint64_t>(std::ceil(std::max(0.0, fresh) * rate_));
      const std::uint64_t span = t.frames_end - settled_frames_;
      const std::uint64_t at_frame = t.frames_end - std::min(span, fresh_frames);
      const auto samples = static_cast<std::int64_t>(std::llround((after - base_) * kRecordingRate));
      gaps_.push_back(Gap{static_cast<std::uint64_t>(std::llround(static_cast<double>(at_frame) * ratio_)), samples});
      gaps_total_ += samples;
      log::warn(kCaptureTarget,
                fmt::format("No {} audio came for {} ms — kept as silence so that what follows stays at its time",
                            label_, samples * 1000 / kRecordingRate),
                {{"side", label_}, {"missing_ms", samples * 1000 / kRecordingRate}, {"at_frame", at_frame}});
    } else if (after <= base_ + kGapTolerance) {
      // The usual lateness: it falls at once to the least seen and creeps up only as a
      // device clock drifts.
      base_ = after < base_ ? after : std::min(after, base_ + kDriftPerSecond * secs(t.awake - settled_awake_));
    }
    settled_frames_ = t.frames_end;
    settled_awake_ = t.awake;
    settled_at_ = t.at;
  }
  takes_.erase(takes_.begin(), takes_.begin() + static_cast<std::ptrdiff_t>(n));
  move_settled(all);
}

void SideTimeline::move_settled(bool all) {
  const std::uint64_t limit =
      all ? out_moved_ + incoming_.size()
          : static_cast<std::uint64_t>(std::llround(static_cast<double>(settled_frames_) * ratio_));
  const std::size_t n = limit > out_moved_ ? std::min<std::size_t>(incoming_.size(), limit - out_moved_) : 0;
  auto put = [&](double x) {
    if (queue_.empty() && queue_at_ < drop_until_) {
      ++queue_at_;
      return;
    }
    queue_.push_back(x);
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = out_moved_ + i;
    for (; !gaps_.empty() && gaps_.front().out_index <= k; gaps_.pop_front())
      for (std::int64_t g = 0; g < gaps_.front().samples; ++g) put(kNoSample);
    put(incoming_[i]);
  }
  incoming_.erase(incoming_.begin(), incoming_.begin() + static_cast<std::ptrdiff_t>(n));
  out_moved_ += n;
  // A gap after the last sample has nothing after it to keep in place.
  if (all && incoming_.empty()) gaps_.clear();
}

void SideTimeline::drop_before(std::int64_t pos) {
  if (!placed_ || pos <= queue_at_) return;
  const auto n = static_cast<std::size_t>(std::min<std::int64_t>(pos - queue_at_, static_cast<std::int64_t>(queue_.size())));
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  queue_at_ += static_cast<std::int64_t>(n);
  if (queue_.empty() && queue_at_ < pos) drop_until_ = pos;
}

std::int64_t owed_ms(const SideTimeline& side, TimelineClock::time_point stop_at) {
  const auto until = side.audio_until();
  if (!until || *until + kCatchUpSlack >= stop_at) return 0;
  return whole_ms(stop_at - *until);
}

Timeline::Timeline(SideTimeline loopback, SideTimeline mic) : sides_{std::move(loopback), std::move(mic)} {}

void Timeline::begin(TimelineClock::time_point now) {
  clock_.observe(now);
  begun_ = clock_.awake();
}

void Timeline::observe(TimelineClock::time_point now) {
  if (auto held = clock_.observe(now); held && *held >= std::chrono::seconds(1)) {
    log::warn(kCaptureTarget, "Capture was held up — what the streams kept meanwhile goes into the files in order",
              {{"held_ms", whole_ms(*held)}});
  }
}

bool Timeline::took(int i, TimelineClock::time_point now, std::uint64_t frames) {
  SideTimeline& s = sides_[i];
  const bool first_side = !s.started();
  s.took(now, clock_.awake(), frames);
  if (!first_side || !s.started()) return false;
  if (!origin_) {
    origin_ = s.first_heard();
    return true;
  }
  log::info(kCaptureTarget, fmt::format("Dual capture: {} began after the other side", s.label()),
            {{"late_ms", whole_ms(s.first_heard() - *origin_)}});
  return false;
}

Timeline::Has Timeline::state(int i, std::int64_t pos, bool all, double& x) const {
  const SideTimeline& s = sides_[i];
  if (s.has_queue()) {
    if (pos < s.queue_at()) return Has::Nothing;
    if (pos < s.queue_end()) {
      x = s.at(pos);
      return is_sample(x) ? Has::Sample : Has::Nothing;
    }
  }
  if (all || s.closed() || s.silent(clock_.awake(), begun_)) return Has::Nothing;
  return Has::Unknown;
}

std::expected<void, records::AudioError> DualFilesOut::both(double lb, double mic) {
  if (told_) {
    log::info(target_, "Both sides deliver again — mixing resumed", {{"alone_samples", alone_count_}});
  }
  alone_side_ = -1;
  alone_count_ = 0;
  told_ = false;
  return w_.mix_and_write_sample(lb, mic);
}

std::expected<void, records::AudioError> DualFilesOut::alone(int side, double x) {
  if (side != alone_side_) {
    alone_side_ = side;
    alone_count_ = 0;
    told_ = false;
  }
  if (++alone_count_ > kAloneNoticeSamples && !told_) {
    told_ = true;
    const bool lb = side == Timeline::kLoopback;
    log::warn(target_, lb ? "No microphone audio — writing the loopback alone" : "No loopback audio — writing the microphone alone",
              {{"source", lb ? "loopback" : "mic"}, {"alone_samples", alone_count_}});
  }
  return side == Timeline::kLoopback ? w_.write_loopback_sample(x) : w_.write_mic_sample(x);
}

}  // namespace tw::audio::detail
