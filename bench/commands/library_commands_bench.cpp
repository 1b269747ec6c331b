// Library command benchmarks through the router, as the bridge calls them: reading back a
// two-hour recording (16 kHz mono 16-bit, 230 MB) as Base64, and exporting a meeting with
// 10,000 segments to Markdown and to JSON. Each reports the peak resident memory above the
// level before the call (peak_above_start_MB).
#include "commands/commands.hpp"
#include "core/app_config.hpp"
#include "core/app_state.hpp"
#include "core/application.hpp"
#include "core/router.hpp"
#include "platform/desktop/headless_desktop.hpp"
#include "platform/secrets/secrets.hpp"
#include "storage/meetings.hpp"
#include "storage/speakers.hpp"
#include "storage/transcripts.hpp"
#include "support/noise_recording.hpp"
#include "support/resident_memory.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace tw;
using bench::reset_peak_rss;
using bench::status_kb;

constexpr double kRecordingSecs = 2 * 3600;
constexpr int kSegments = 10'000;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "setup failed: %s\n", what);
    std::exit(1);
  }
}

struct Fixture {
  fs::path root;
  platform::desktop::HeadlessDesktop desktop;
  std::unique_ptr<platform::secrets::ScopedKeyFile> key;
  std::unique_ptr<core::Application> app;
  std::unique_ptr<core::CommandRouter> router;
  std::shared_ptr<core::AppState> state;
  fs::path recording;
  int64_t meeting_id = 0;

  Fixture() {
    char tmpl[] = "/tmp/tw-library-bench-XXXXXX";
    check(::mkdtemp(tmpl) != nullptr, "temp folder");
    root = tmpl;
    key = std::make_unique<platform::secrets::ScopedKeyFile>(root / "secret.key");
    app = std::make_unique<core::Application>(core::AppConfig{}, desktop, std::vector<std::string>{}, 4);
    router = std::make_unique<core::CommandRouter>(app->workers(), *app);
    commands::register_all(*router);
    auto st = core::new_app_state(root / "data", {});
    check(st.has_value(), "application state");
    state = std::shared_ptr<core::AppState>(std::move(st->state));
    app->manage(state);
    make_recording();
    make_meeting();
  }
  ~Fixture() {
    router.reset();
    app.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void make_recording() {
    recording = root / "data" / "audio" / "meeting_1700000000000.wav";
    check(bench::write_noise_recording(recording, kRecordingSecs), "recording");
  }

  void make_meeting() {
    auto& db = *state->db;
    auto id = storage::create_meeting(db, "Quarterly planning", "2024-03-02T10:00:00Z");
    check(id.has_value(), "meeting");
    meeting_id = *id;
    check(storage::finish_meeting(db, meeting_id, "2024-03-02T12:46:40Z", 10000.0, recording.string()).has_value(),
          "finish");
    static const char* vocab[] = {"project", "timeline", "customer", "review", "deploy", "metrics", "design",
                                  "the",     "and",      "we",       "should", "next",   "week",    "team"};
    std::mt19937 rng(11);
    storage::NewTranscript t;
    t.language = "en";
    t.source = "whisper-local";
    for (int i = 0; i < kSegments; ++i) {
      std::string text;
      for (int w = 0; w < 14; ++w) (text += vocab[rng() % 14]) += ' ';
      t.content += text;
      t.segments.push_back({i * 1.0, i * 1.0 + 0.9, std::move(text), fmt::format("speaker_{}", i % 4), std::nullopt});
    }
    check(storage::insert_transcript(db, meeting_id, t).has_value(), "transcript");
    for (int s = 0; s < 4; ++s) {
      auto sp = storage::insert_speaker(db, fmt::format("Person {}", s));
      check(sp.has_value(), "speaker");
      check(storage::upsert_speaker_tag(db, meeting_id, fmt::format("speaker_{}", s), sp->id).has_value(), "tag");
    }
  }

  core::CommandReply call(const std::string& name, nlohmann::json args) {
    std::promise<core::CommandReply> p;
    auto f = p.get_future();
    router->invoke_handler({name, std::move(args), "main", [&p](core::CommandReply r) { p.set_value(std::move(r)); }});
    return f.get();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs one call per iteration and records the time and the peak memory above the start.
void run(benchmark::State& bench, const std::string& name, const nlohmann::json& args) {
  auto& f = fixture();
  long peak_above_kb = 0;
  std::size_t answer_bytes = 0;
  for (auto _ : bench) {
    long start_kb = status_kb("VmRSS:");
    reset_peak_rss();
    auto r = f.call(name, args);
    if (!r) {
      bench.SkipWithError(r.error().c_str());
      return;
    }
    answer_bytes = r->size();
    peak_above_kb = std::max(peak_above_kb, status_kb("VmHWM:") - start_kb);
    benchmark::DoNotOptimize(r);
  }
  bench.counters["peak_above_start_MB"] = static_cast<double>(peak_above_kb) / 1024.0;
  bench.counters["answer_MB"] = static_cast<double>(answer_bytes) / (1024.0 * 1024.0);
}

void BM_ReadAudioFile_TwoHourRecording(benchmark::State& bench) {
  auto& f = fixture();
  run(bench, "read_audio_file", {{"filePath", f.recording.string()}});
  bench.counters["file_MB"] = static_cast<double>(fs::file_size(f.recording)) / (1024.0 * 1024.0);
  bench.SetBytesProcessed(bench.iterations() * static_cast<int64_t>(fs::file_size(f.recording)));
}
BENCHMARK(BM_ReadAudioFile_TwoHourRecording)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ExportMarkdown_10kSegments(benchmark::State& bench) {
  auto& f = fixture();
  auto path = f.root / "export.md";
  run(bench, "export_meeting_markdown", {{"meetingId", f.meeting_id}, {"filePath", path.string()}});
  bench.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ExportMarkdown_10kSegments)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportJson_10kSegments(benchmark::State& bench) {
  auto& f = fixture();
  auto path = f.root / "export.json";
  run(bench, "export_meeting_json", {{"meetingId", f.meeting_id}, {"filePath", path.string()}});
  bench.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ExportJson_10kSegments)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
