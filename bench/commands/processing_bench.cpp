// The page stays answered while a meeting is processed: process_meeting runs a one-minute
// full flow (the fake recogniser sleeping for a minute) on the blocking pool, and
// list_meetings is called every 50 ms meanwhile, as the page's reloads and polls would.
// Reports the latency of those calls (p50, p99, max) beside the same call with nothing
// running. TALLYWICK_BENCH_PROCESSING_MS shortens the run.
#include "commands/commands.hpp"
#include "core/app_config.hpp"
#include "core/app_state.hpp"
#include "core/application.hpp"
#include "core/router.hpp"
#include "platform/desktop/headless_desktop.hpp"
#include "storage/meetings.hpp"
#include "support/recording.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tw;
using Clock = std::chrono::steady_clock;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "setup failed: %s\n", what);
    std::exit(1);
  }
}

int processing_ms() {
  const char* v = std::getenv("TALLYWICK_BENCH_PROCESSING_MS");
  return v ? std::atoi(v) : 60'000;
}

// A recording of `secs` seconds of a square wave.
void write_recording(const fs::path& path, double secs) {
  const auto samples = static_cast<uint64_t>(secs * wav::kSampleRate);
  check(bench::write_recording_samples(path, samples, [](uint64_t i) { return bench::square_sample(i, 6000); }),
        "recording");
}

struct Fixture {
  fs::path root;
  platform::desktop::HeadlessDesktop desktop;
  std::unique_ptr<core::Application> app;
  std::unique_ptr<core::CommandRouter> router;
  std::shared_ptr<core::AppState> state;
  int64_t meeting_id = 0;

  Fixture() {
    char tmpl[] = "/tmp/tw-processing-bench-XXXXXX";
    check(::mkdtemp(tmpl) != nullptr, "temp folder");
    root = tmpl;
    // The production worker pool (0: the machine's default).
    app = std::make_unique<core::Application>(core::AppConfig{}, desktop, std::vector<std::string>{}, 0);
    router = std::make_unique<core::CommandRouter>(app->workers(), *app);
    commands::register_all(*router);
    auto st = core::new_app_state(root / "data", {});
    check(st.has_value(), "application state");
    state = std::shared_ptr<core::AppState>(std::move(st->state));
    app->manage(state);
    auto& db = *state->db;
    fs::create_directories(root / "data" / "audio");
    fs::create_symlink(FAKE_WHISPER_CLI, root / "data" / "bin" / "whisper-cli");
    std::ofstream(root / "data" / "models" / "ggml-small.en-q5_1.bin") << "model";
    // A library of 500 meetings for the list to read.
    for (int i = 0; i < 500; ++i) {
      auto id =
          storage::create_meeting(db, fmt::format("Meeting {}", i), fmt::format("2024-03-{:02}T10:00:00Z", 1 + i % 28));
      check(id.has_value(), "meeting");
    }
    const fs::path rec = root / "data" / "audio" / "meeting_1700000000000.wav";
    write_recording(rec, 60.0);
    auto id = storage::create_meeting(db, "Meeting 2024-05-02 10:00", "2024-05-02T10:00:00Z");
    check(id.has_value(), "meeting");
    meeting_id = *id;
    check(storage::finish_meeting(db, meeting_id, "2024-05-02T10:01:00Z", 60.0, rec.string()).has_value(), "finish");
    ::setenv("FAKE_WHISPER_MODE", "sleep", 1);
    ::setenv("OSTREVIN_API_BASE", "http://127.0.0.1:9/api", 1);
  }
  ~Fixture() {
    router.reset();
    app.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::future<core::CommandReply> start(const std::string& name, nlohmann::json args) {
    auto p = std::make_shared<std::promise<core::CommandReply>>();
    auto f = p->get_future();
    check(router->invoke_handler(
              {name, std::move(args), "main", [p](core::CommandReply r) { p->set_value(std::move(r)); }}),
          "routed");
    return f;
  }
  // One list_meetings call, in milliseconds.
  double list_ms() {
    const auto t0 = Clock::now();
    auto r = start("list_meetings", {{"limit", 50}, {"offset", 0}}).get();
    check(r.has_value(), "list_meetings answered");
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_ListMeetingsIdle(benchmark::State& st) {
  auto& f = fixture();
  for (auto _ : st) benchmark::DoNotOptimize(f.list_ms());
}
BENCHMARK(BM_ListMeetingsIdle)->Unit(benchmark::kMillisecond);

void BM_ListMeetingsWhileProcessing(benchmark::State& st) {
  auto& f = fixture();
  ::setenv("FAKE_WHISPER_SLEEP_MS", std::to_string(processing_ms()).c_str(), 1);
  for (auto _ : st) {
    std::vector<double> latencies;
    const auto t0 = Clock::now();
    auto run = f.start("process_meeting", {{"meetingId", f.meeting_id}});
    while (run.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) latencies.push_back(f.list_ms());
    const double run_secs = std::chrono::duration<double>(Clock::now() - t0).count();
    auto answer = run.get();
    check(answer.has_value() && answer->find("\"status\":\"completed\"") != std::string::npos, "processing completed");
    check(!latencies.empty(), "calls during the run");
    st.counters["processing_secs"] = run_secs;
    st.counters["calls"] = static_cast<double>(latencies.size());
    st.counters["p50_ms"] = percentile(latencies, 0.5);
    st.counters["p99_ms"] = percentile(latencies, 0.99);
    st.counters["max_ms"] = *std::max_element(latencies.begin(), latencies.end());
  }
}
BENCHMARK(BM_ListMeetingsWhileProcessing)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
