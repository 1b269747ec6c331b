// Breaker opening, cool-down, half-open probing and reset, and the retry rule's attempts,
// waits and single breaker outcome per call, on an injected clock and sleep.
#include "circuit_breaker/circuit_breaker.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tw::circuit_breaker {
namespace {

using namespace std::chrono_literals;

class FakeClock final : public WallClock {
 public:
  explicit FakeClock(uint64_t t) : now_(t) {}
  uint64_t now_secs() const override { return now_.load(); }
  void set(uint64_t t) { now_ = t; }
  void advance(uint64_t d) { now_ += d; }

 private:
  std::atomic<uint64_t> now_;
};

void fail(CircuitBreaker& b, int n) {
  for (int i = 0; i < n; ++i) b.record_failure();
}

TEST(CircuitBreaker, SuccessResetsBeforeOpening) {
  FakeClock clock(1000);
  CircuitBreaker b("transcription", &clock);
  test::LogCapture logs;
  fail(b, 2);
  b.record_success();
  EXPECT_EQ(b.consecutive_failures(), 0u);
  fail(b, 2);
  EXPECT_TRUE(b.check().has_value());
  EXPECT_TRUE(logs.events().empty());
}

TEST(CircuitBreaker, OpensOnThirdFailureAndCoolsDown) {
  FakeClock clock(1000);
  CircuitBreaker b("transcription", &clock);
  test::LogCapture logs;
  fail(b, 3);
  EXPECT_EQ(b.opened_at(), 1000u);
  auto open = logs.find(log::Level::Warn, "Circuit breaker OPEN — failing fast for 60s");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].field("service"), "transcription");
  EXPECT_EQ(open[0].field("consecutive_failures"), "3");
  EXPECT_EQ(open[0].field("cooldown_secs"), "60");

  clock.set(1018);
  auto refused = b.check();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "transcription circuit breaker is open (3 consecutive failures). Retry in 42s to avoid wasting API budget.");
  clock.set(1059);
  EXPECT_NE(b.check().error().find("Retry in 1s"), std::string::npos);
  clock.set(1060);
  EXPECT_TRUE(b.check().has_value());
  EXPECT_TRUE(logs.contains(log::Level::Info, "Circuit breaker half-open, allowing probe request"));
}

TEST(CircuitBreaker, HalfOpenStaysOpenToCallsUntilSuccess) {
  FakeClock clock(5000);
  CircuitBreaker b("recap", &clock);
  fail(b, 3);
  clock.advance(60);
  test::LogCapture logs;
  fail(b, 2);  // 4th and 5th failures neither restart the cool-down nor refuse
  EXPECT_EQ(b.opened_at(), 5000u);
  EXPECT_TRUE(b.check().has_value());
  EXPECT_TRUE(b.check().has_value());
  EXPECT_EQ(logs.find("half-open").size(), 2u);
  EXPECT_TRUE(logs.find(log::Level::Warn, "OPEN").empty());

  b.record_success();
  EXPECT_TRUE(logs.contains(log::Level::Info, "Circuit breaker closed (service recovered)"));
  fail(b, 3);  // reopens with a new opening time
  EXPECT_EQ(b.opened_at(), 5060u);
  EXPECT_FALSE(b.check().has_value());
}

TEST(CircuitBreaker, ClockBeforeOpeningOrSetBack) {
  FakeClock clock(0);  // a clock before 1970 reads 0
  CircuitBreaker b("transcription", &clock);
  fail(b, 3);
  EXPECT_NE(b.check().error().find("Retry in 60s"), std::string::npos);
  clock.set(100);
  CircuitBreaker c("transcription", &clock);
  fail(c, 3);
  clock.set(90);  // set back: elapsed counts as 0, remaining exceeds 60
  EXPECT_NE(c.check().error().find("Retry in 70s"), std::string::npos);
}

TEST(CircuitBreaker, ConcurrentFailuresOpenOnce) {
  FakeClock clock(10);
  CircuitBreaker b("transcription", &clock);
  test::LogCapture logs;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { fail(b, 50); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(b.consecutive_failures(), 400u);
  EXPECT_EQ(logs.find(log::Level::Warn, "Circuit breaker OPEN").size(), 1u);
}

TEST(CircuitBreaker, GlobalInstancesAreIndependent) {
  EXPECT_EQ(TRANSCRIPTION_BREAKER.name(), "transcription");
  EXPECT_EQ(RECAP_BREAKER.name(), "recap");
  fail(RECAP_BREAKER, 3);
  EXPECT_FALSE(RECAP_BREAKER.check().has_value());
  EXPECT_TRUE(TRANSCRIPTION_BREAKER.check().has_value());
  RECAP_BREAKER.record_success();
}

TEST(CloudRetryRule, TransientStatuses) {
  for (int s : {429, 500, 502, 503, 504}) EXPECT_TRUE(is_transient_status(s)) << s;
  for (int s : {200, 400, 401, 403, 404, 408, 501, 505}) EXPECT_FALSE(is_transient_status(s)) << s;
  EXPECT_EQ(exponential_retry_delay(1), 2s);
  EXPECT_EQ(exponential_retry_delay(2), 4s);
}

// A call whose attempts follow a script: 'T' transient, 'S' success, 'F' permanent.
struct ScriptedCall {
  std::string script;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<unsigned> retries_logged;
  unsigned attempts = 0;

  std::expected<int, std::string> run(CircuitBreaker& b) {
    CloudCall<int, std::string> call;
    call.breaker = &b;
    call.sleep = [this](std::chrono::milliseconds d) { waits.push_back(d); };
    call.refused = [](const std::string& r) { return "refused: " + r; };
    call.before_retry = [this](unsigned k, std::chrono::milliseconds) { retries_logged.push_back(k); };
    call.attempt = [this](unsigned k) -> Attempt<int, std::string> {
      ++attempts;
      switch (script.at(k)) {
        case 'S': return Attempt<int, std::string>::success(static_cast<int>(k));
        case 'F': return Attempt<int, std::string>::fail("permanent");
        default: return Attempt<int, std::string>::transient("503 try " + std::to_string(k));
      }
    };
    call.exhausted = [](unsigned n, const std::string& last) {
      return "failed after " + std::to_string(n) + " attempts: " + last;
    };
    return run_cloud_call(call);
  }
};

TEST(CloudRetryRule, AttemptsWaitsAndOneOutcomePerCall) {
  FakeClock clock(100);
  CircuitBreaker b("transcription", &clock);

  ScriptedCall all_transient{"TTT"};
  auto r = all_transient.run(b);
  EXPECT_EQ(r.error(), "failed after 3 attempts: 503 try 2");
  EXPECT_EQ(all_transient.attempts, 3u);
  EXPECT_EQ(all_transient.waits, (std::vector<std::chrono::milliseconds>{2s, 4s}));
  EXPECT_EQ(all_transient.retries_logged, (std::vector<unsigned>{1, 2}));
  EXPECT_EQ(b.consecutive_failures(), 1u);

  ScriptedCall permanent{"F"};
  EXPECT_EQ(permanent.run(b).error(), "permanent");
  EXPECT_EQ(permanent.attempts, 1u);
  EXPECT_TRUE(permanent.waits.empty());
  EXPECT_EQ(b.consecutive_failures(), 1u);  // unchanged

  ScriptedCall recovers{"TS"};
  EXPECT_EQ(recovers.run(b).value(), 1);
  EXPECT_EQ(recovers.waits, (std::vector<std::chrono::milliseconds>{2s}));
  EXPECT_EQ(b.consecutive_failures(), 0u);
}

TEST(CloudRetryRule, RefusedCallSendsNothing) {
  FakeClock clock(100);
  CircuitBreaker b("transcription", &clock);
  fail(b, 3);
  ScriptedCall call{"S"};
  auto r = call.run(b);
  EXPECT_EQ(call.attempts, 0u);
  EXPECT_EQ(r.error().rfind("refused: transcription circuit breaker is open (3 consecutive failures)", 0), 0u);
  EXPECT_EQ(b.consecutive_failures(), 3u);
}

}  // namespace
}  // namespace tw::circuit_breaker
