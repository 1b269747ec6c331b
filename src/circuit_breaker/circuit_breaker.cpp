// Circuit breakers and the pieces of the cloud retry rule.
#include "circuit_breaker/circuit_breaker.hpp"

#include "common/log.hpp"
#include "common/run_stop.hpp"

#include <fmt/format.h>

#include <thread>

namespace tw::circuit_breaker {
namespace {

constexpr std::string_view kTarget = "tallywick_lib::circuit_breaker";

}  // namespace

CircuitBreaker TRANSCRIPTION_BREAKER("transcription");
CircuitBreaker RECAP_BREAKER("recap");

uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

uint64_t CircuitBreaker::now() const { return clock_ ? clock_->now_secs() : unix_now_secs(); }

std::expected<void, std::string> CircuitBreaker::check() const {
  const uint32_t failures = failures_.load(std::memory_order_acquire);
  if (failures < BREAKER_THRESHOLD) return {};
  const uint64_t now_secs = now();
  const uint64_t opened = opened_at_.load(std::memory_order_acquire);
  const uint64_t elapsed = now_secs > opened ? now_secs - opened : 0;
  if (elapsed < BREAKER_COOLDOWN_SECS) {
    // opened + 60 - now; with a clock set back this can exceed 60.
    const uint64_t remaining = opened + BREAKER_COOLDOWN_SECS - now_secs;
    return std::unexpected(fmt::format(
        "{} circuit breaker is open ({} consecutive failures). Retry in {}s to avoid wasting API budget.", name_,
        failures, remaining));
  }
  log::info(kTarget, "Circuit breaker half-open, allowing probe request", {{"service", name_}});
  return {};
}

void CircuitBreaker::record_failure() {
  const uint32_t now_failures = failures_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (now_failures != BREAKER_THRESHOLD) return;
  opened_at_.store(now(), std::memory_order_release);
  log::warn(kTarget, fmt::format("Circuit breaker OPEN — failing fast for {}s", BREAKER_COOLDOWN_SECS),
            {{"service", name_}, {"consecutive_failures", now_failures}, {"cooldown_secs", BREAKER_COOLDOWN_SECS}});
}

void CircuitBreaker::record_success() {
  const uint32_t old = failures_.exchange(0, std::memory_order_acq_rel);
  if (old >= BREAKER_THRESHOLD) log::info(kTarget, "Circuit breaker closed (service recovered)", {{"service", name_}});
}

bool is_transient_status(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

Sleeper real_sleeper() {
  // In slices, so that the quit or the stop of the caller's run ends the wait at once.
  return [](std::chrono::milliseconds d) { (void)common::sleep_unless_stopped(d); };
}

std::chrono::milliseconds exponential_retry_delay(unsigned attempt) {
  return std::chrono::milliseconds(1000ull << attempt);
}

}  // namespace tw::circuit_breaker
