// Process-wide circuit breakers of the paid cloud services, and the cloud retry rule that
// every cloud call carries: one breaker check, at most three attempts, retries only for
// transient failures, one breaker outcome per call.
#pragma once

#include "common/run_stop.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tw::circuit_breaker {

inline constexpr uint32_t BREAKER_THRESHOLD = 3;
inline constexpr uint64_t BREAKER_COOLDOWN_SECS = 60;
inline constexpr unsigned MAX_ATTEMPTS = 3;

// Wall clock in whole seconds since 1970 (0 for a clock before 1970).
class WallClock {
 public:
  virtual uint64_t now_secs() const = 0;

 protected:
  ~WallClock() = default;
};

uint64_t unix_now_secs();

class CircuitBreaker {
 public:
  // Constant-initialised: usable before any code runs. `clock` nullptr = the system clock.
  constexpr explicit CircuitBreaker(const char* name, const WallClock* clock = nullptr)
      : name_(name), clock_(clock) {}
  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  // Allows, or refuses with "{name} circuit breaker is open ({n} consecutive failures).
  // Retry in {s}s to avoid wasting API budget."
  std::expected<void, std::string> check() const;
  void record_success();
  void record_failure();

  std::string_view name() const { return name_; }
  uint32_t consecutive_failures() const { return failures_.load(); }
  uint64_t opened_at() const { return opened_at_.load(); }

 private:
  uint64_t now() const;
  const char* name_;
  const WallClock* clock_;
  std::atomic<uint64_t> opened_at_{0};
  std::atomic<uint32_t> failures_{0};
};

// Guards every cloud speech-to-text call.
extern CircuitBreaker TRANSCRIPTION_BREAKER;
// Guards every cloud recap call.
extern CircuitBreaker RECAP_BREAKER;

// 429, 500, 502, 503 and 504 (501 is not transient).
bool is_transient_status(int status);

// Waits between attempts; tests inject one that records the waits instead of sleeping. The
// real one ends early at the quit or the stop of the caller's run.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
Sleeper real_sleeper();

// The wait before attempt k (k >= 1).
using RetrySchedule = std::function<std::chrono::milliseconds(unsigned attempt)>;
// 2^k seconds: 2 s before the second attempt, 4 s before the third.
std::chrono::milliseconds exponential_retry_delay(unsigned attempt);

// What one attempt produced.
template <typename T, typename E>
class Attempt {
 public:
  // The service answered with a readable success: records a breaker success, ends the call.
  static Attempt success(std::expected<T, E> result) { return Attempt(Kind::Success, std::move(result), {}); }
  // A transient failure (time-out, connect failure, status 429/5xx): the next attempt follows.
  static Attempt transient(std::string last_error) { return Attempt(Kind::Transient, std::nullopt, std::move(last_error)); }
  // A permanent failure: ends the call at once; the breaker is not told.
  static Attempt fail(E error) { return Attempt(Kind::Fail, std::expected<T, E>(std::unexpected(std::move(error))), {}); }

  enum class Kind { Success, Transient, Fail };
  Kind kind() const { return kind_; }
  std::optional<std::expected<T, E>>& result() { return result_; }
  const std::string& last_error() const { return last_error_; }

 private:
  Attempt(Kind k, std::optional<std::expected<T, E>> r, std::string e)
      : kind_(k), result_(std::move(r)), last_error_(std::move(e)) {}
  Kind kind_;
  std::optional<std::expected<T, E>> result_;
  std::string last_error_;
};

// One cloud call under the retry rule.
template <typename T, typename E>
struct CloudCall {
  CircuitBreaker* breaker = nullptr;
  RetrySchedule schedule = exponential_retry_delay;
  Sleeper sleep;  // empty = real sleep
  // Maps the breaker's refusal text to the caller's error.
  std::function<E(const std::string& refusal)> refused;
  // Optional: runs once after the breaker allowed the call and before the first attempt
  // (reading inputs, building the client); an error ends the call, the breaker untold.
  std::function<std::optional<E>()> prepare;
  // Logged before the wait that precedes attempt k (k >= 1).
  std::function<void(unsigned attempt, std::chrono::milliseconds delay)> before_retry;
  // One attempt (k = 0, 1, 2): builds and sends the request anew, classifies the outcome.
  std::function<Attempt<T, E>(unsigned attempt)> attempt;
  // The call's error after MAX_ATTEMPTS transient outcomes, given MAX_ATTEMPTS and last_error.
  std::function<E(unsigned attempts, const std::string& last_error)> exhausted;
};

template <typename T, typename E>
std::expected<T, E> run_cloud_call(const CloudCall<T, E>& call) {
  if (auto ok = call.breaker->check(); !ok) return std::unexpected(call.refused(ok.error()));
  if (call.prepare) {
    if (auto err = call.prepare()) return std::unexpected(std::move(*err));
  }
  std::string last_error;
  for (unsigned k = 0; k < MAX_ATTEMPTS; ++k) {
    if (k > 0) {
      const auto delay = call.schedule(k);
      if (call.before_retry) call.before_retry(k, delay);
      if (call.sleep) call.sleep(delay); else real_sleeper()(delay);
      // A call cut short by the quit or its run's stop tells the breaker nothing.
      if (common::stop_requested())
        return std::unexpected(call.exhausted(k, common::cancelled_by_stop("The cloud call")));
    }
    Attempt<T, E> outcome = call.attempt(k);
    switch (outcome.kind()) {
      case Attempt<T, E>::Kind::Success:
        call.breaker->record_success();
        return std::move(*outcome.result());
      case Attempt<T, E>::Kind::Fail:
        return std::move(*outcome.result());
      case Attempt<T, E>::Kind::Transient:
        last_error = outcome.last_error();
        break;
    }
  }
  call.breaker->record_failure();
  return std::unexpected(call.exhausted(MAX_ATTEMPTS, last_error));
}

}  // namespace tw::circuit_breaker
