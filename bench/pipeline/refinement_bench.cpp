// Benchmarks of transcript refinement: attribution and splitting over two two-hour channel
// files, vocabulary correction against 64 terms, and quality scoring of 100,000 words.
#include "pipeline/attribution.hpp"
#include "pipeline/splitting.hpp"
#include "pipeline/vocabulary.hpp"
#include "quality/quality.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

namespace {

using tw::records::TranscriptSegment;

constexpr std::size_t kRate = 16000;
constexpr std::size_t kTwoHours = 2 * 3600 * kRate;

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Speakers alternate in 6-second blocks: even blocks the microphone side talks, odd
// blocks the far side; the other channel carries a faint noise floor.
int16_t channel_sample(std::size_t i, bool mic, uint32_t& noise) {
  noise = noise * 1664525u + 1013904223u;
  const bool mic_turn = (i / (6 * kRate)) % 2 == 0;
  const int floor = static_cast<int>(noise >> 28) - 8;
  if (mic_turn == mic) return static_cast<int16_t>(((i / (mic ? 18 : 11)) % 2 ? 6000 : -6000) + floor);
  return static_cast<int16_t>(floor);
}

void write_channel(const std::filesystem::path& path, bool mic) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  const uint32_t data = static_cast<uint32_t>(kTwoHours * 2);
  auto put32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
  auto put16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
  std::fwrite("RIFF", 1, 4, f);
  put32(36 + data);
  std::fwrite("WAVEfmt ", 1, 8, f);
  put32(16); put16(1); put16(1); put32(kRate); put32(kRate * 2); put16(2); put16(16);
  std::fwrite("data", 1, 4, f);
  put32(data);
  std::vector<int16_t> block(1 << 16);
  uint32_t noise = mic ? 1 : 2;
  for (std::size_t i = 0; i < kTwoHours; i += block.size()) {
    const std::size_t n = std::min(block.size(), kTwoHours - i);
    for (std::size_t k = 0; k < n; ++k) block[k] = channel_sample(i + k, mic, noise);
    std::fwrite(block.data(), 2, n, f);
  }
  std::fclose(f);
}

struct ChannelFixture {
  std::filesystem::path dir;
  std::filesystem::path mixed;
  ChannelFixture() {
    dir = std::filesystem::temp_directory_path() / ("tw_bench_refine_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    mixed = dir / "meeting.wav";
    write_channel(dir / "meeting_mic.wav", true);
    write_channel(dir / "meeting_lb.wav", false);
  }
  ~ChannelFixture() { std::filesystem::remove_all(dir); }
};

ChannelFixture& channels() {
  static ChannelFixture fixture;
  return fixture;
}

// 2,000 segments over two hours: every fourth one 9 s long (examined by the split),
// the others 1.8 s.
std::vector<TranscriptSegment> two_hour_segments() {
  std::vector<TranscriptSegment> out;
  double t = 0;
  for (int i = 0; i < 2000; ++i) {
    const double len = i % 4 == 3 ? 9.0 : 1.8;
    out.push_back({t, t + len, "so we were looking at the numbers from last quarter and", "speaker_0", std::nullopt});
    t += len;
  }
  return out;
}

void BM_AttributeFromChannelFiles(benchmark::State& state) {
  const auto& fx = channels();
  const auto base = two_hour_segments();
  for (auto _ : state) {
    auto segments = base;
    tw::pipeline::assign_dual_source_speakers(segments, fx.mixed);
    benchmark::DoNotOptimize(segments.data());
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_AttributeFromChannelFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

// Attribution and split as the processing step runs them, both streamed from the files:
// peak memory must stay flat (under 64 MB) whatever the recording's length. Runs before
// the in-memory benchmark, which reads the files whole and would raise the peak.
void BM_AttributeAndSplitFromFiles(benchmark::State& state) {
  const auto& fx = channels();
  const auto base = two_hour_segments();
  std::size_t out_size = 0;
  for (auto _ : state) {
    auto segments = base;
    tw::pipeline::assign_dual_source_speakers(segments, fx.mixed);
    auto split = tw::pipeline::split_dual_source_segments_from_files(std::move(segments), {}, fx.dir / "meeting_mic.wav",
                                                                     fx.dir / "meeting_lb.wav");
    if (!split) state.SkipWithError("split failed");
    out_size = split ? split->size() : 0;
  }
  state.counters["result_segments"] = static_cast<double>(out_size);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_AttributeAndSplitFromFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AttributeAndSplitInMemory(benchmark::State& state) {
  const auto& fx = channels();
  const auto mic = *tw::wav::read_i16_samples(fx.dir / "meeting_mic.wav");
  const auto lb = *tw::wav::read_i16_samples(fx.dir / "meeting_lb.wav");
  const auto base = two_hour_segments();
  std::size_t out_size = 0;
  for (auto _ : state) {
    auto segments = base;
    tw::pipeline::assign_segment_speaker(segments, mic, lb);
    auto split = tw::pipeline::split_dual_source_segments(std::move(segments), {}, mic, lb);
    tw::pipeline::smooth_speaker_labels(split, 2.0);
    out_size = split.size();
  }
  state.counters["result_segments"] = static_cast<double>(out_size);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_AttributeAndSplitInMemory)->Unit(benchmark::kMillisecond);

const std::vector<std::string>& vocab_terms() {
  static const std::vector<std::string> terms = {
      "Kubernetes", "HubSpot",    "Salesforce", "PostgreSQL", "Jira",       "Figma",       "Confluence", "Slack",
      "GitHub",     "GitLab",     "Terraform",  "Ansible",    "Grafana",    "Prometheus",  "Datadog",    "Snowflake",
      "BigQuery",   "Redshift",   "Kafka",      "RabbitMQ",   "Redis",      "MongoDB",     "Elasticsearch", "Kibana",
      "Jenkins",    "CircleCI",   "Docker",     "Helm",       "Istio",      "Envoy",       "Nginx",      "Cloudflare",
      "Vercel",     "Netlify",    "Heroku",     "Zendesk",    "Intercom",   "Gong",        "Outreach",   "Marketo",
      "Pardot",     "Tableau",    "Looker",     "Amplitude",  "Mixpanel",   "Segment",     "Stripe",     "Twilio",
      "SendGrid",   "Okta",       "Auth0",      "OAuth",      "GraphQL",    "gRPC",        "REST",       "SLA",
      "SLO",        "SLI",        "OKR",        "ARR",        "churn rate", "story points", "burndown chart", "sprint review"};
  return terms;
}

std::vector<TranscriptSegment> vocab_segments(std::size_t words) {
  static const std::vector<std::string> pool = {
      "we",       "should",     "move",     "the",      "deploy",   "to",        "kubernetis", "before",
      "friday",   "and",        "log",      "it",       "in",       "hub",      "spot",      "so",
      "that",     "sales",      "force",    "sees",     "the",      "pipeline",  "numbers",    "from",
      "postgres", "yesterday",  "jeera",    "tickets",  "are",      "open",      "figma",      "designs",
      "look",     "great",      "terraform", "plans",   "need",     "review",    "story",      "point",
      "estimates", "for",       "the",      "sprint",   "reviews",  "grafana",   "dashboards", "show"};
  std::mt19937 rng(7);
  std::vector<TranscriptSegment> out;
  std::string text;
  double t = 0;
  for (std::size_t i = 0; i < words; ++i) {
    if (!text.empty()) text += ' ';
    text += pool[rng() % pool.size()];
    if ((i + 1) % 20 == 0 || i + 1 == words) {
      out.push_back({t, t + 5, std::move(text), "You", std::nullopt});
      text.clear();
      t += 5;
    }
  }
  return out;
}

void BM_VocabularyCorrection(benchmark::State& state) {
  const auto base = vocab_segments(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto result = tw::pipeline::apply_vocab_corrections(base, vocab_terms());
    benchmark::DoNotOptimize(result.text.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VocabularyCorrection)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_QualityScoring(benchmark::State& state) {
  const auto segments = vocab_segments(100000);
  std::string text;
  for (const auto& s : segments) text += (text.empty() ? "" : " ") + s.text;
  for (auto _ : state) {
    auto report = tw::quality::assess_transcript_quality(text, segments, "en");
    benchmark::DoNotOptimize(report.score);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_QualityScoring)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
