// Rule-based recap on a three-hour meeting: about 30,000 words in sentences of 5 to 24
// words, with cue phrases for action items and decisions scattered through it.
#include "summary/extractor.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <string>
#include <string_view>

namespace {

std::string three_hour_transcript(std::size_t words) {
  static constexpr std::array<std::string_view, 48> kVocabulary = {
      "budget", "roadmap", "customer", "release", "migration", "latency", "database", "contract", "pricing",
      "onboarding", "dashboard", "invoice", "the", "we", "and", "team", "quarter", "metrics", "deadline",
      "design", "review", "pipeline", "churn", "renewal", "support", "ticket", "sprint", "backlog", "api",
      "service", "deploy", "rollback", "security", "audit", "vendor", "hiring", "forecast", "revenue",
      "marketing", "campaign", "launch", "beta", "feedback", "survey", "Überblick", "café", "naïve", "Q3-plan"};
  static constexpr std::array<std::string_view, 6> kCues = {"we'll", "need to", "by friday", "we agreed",
                                                            "approved", "let's go with"};
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> word(0, kVocabulary.size() - 1);
  std::uniform_int_distribution<int> length(5, 24);
  std::uniform_int_distribution<int> cue_chance(0, 9);
  std::string text;
  text.reserve(words * 9);
  std::size_t written = 0;
  while (written < words) {
    const int n = length(rng);
    if (cue_chance(rng) == 0) {
      text += kCues[written % kCues.size()];
      text += ' ';
      ++written;
    }
    for (int i = 0; i < n && written < words; ++i, ++written) {
      text += kVocabulary[word(rng)];
      text += i + 1 == n ? ". " : " ";
    }
    if (written % 200 < 20) text += '\n';
  }
  return text;
}

void BM_RuleBasedRecap30kWords(benchmark::State& state) {
  const std::string text = three_hour_transcript(30'000);
  for (auto _ : state) {
    auto recap = tw::summary::extract_rule_based({text, true, true, true, true});
    benchmark::DoNotOptimize(recap);
  }
  state.counters["words"] = 30'000;
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_RuleBasedRecap30kWords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
