// Vocabulary correction of a one-hour meeting transcript (9,000 words of ordinary speech in
// 5-second segments, one word in a hundred a misheard term) through each persona's terms,
// beside the rest of the transcript save (clean-up, quality scoring and the database write)
// on the same transcript, so the correction's share of the save can be read off.
#include "persona/persona.hpp"
#include "pipeline/steps.hpp"
#include "pipeline/vocabulary.hpp"
#include "storage/database.hpp"
#include "storage/meetings.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using tw::records::TranscriptSegment;

constexpr std::size_t kOneHourWords = 9000;  // 150 words a minute
constexpr std::size_t kWordsPerSegment = 12;

const std::vector<std::string>& sentences() {
  static const std::vector<std::string> pool = {
      "So I guess we can move on to the next item.",
      "The blockers are listed in the tracker and Dan owns most of them.",
      "As I said, the numbers from last quarter look fine.",
      "Mr. Smith will call us back about the contract on Friday.",
      "We run it on Kubernetes, Docker and Redis in production.",
      "All the stakeholders signed off on the new plan yesterday.",
      "If I may, I would like to add one thing about the budget.",
      "Our standups have been running long, so let us keep them short.",
      "The wireframes are in Figma and the notes are in Notion.",
      "She refactored the parser and the schemas changed again.",
      "Both APIs return the same error when the cache is cold.",
      "We missed two SLAs in March because of the migration.",
      "Tom and Pam are out next week, so Tim will run the demo.",
      "Our CEO approved the pricing for the renewal.",
      "Let me share my screen so everyone can see the dashboard.",
      "I think we should wait for the results before we decide.",
      "Can you send the follow-up notes to the whole team today?",
      "The integrations need more testing before the launch.",
  };
  return pool;
}

// Misheard terms the correction is there for.
const std::vector<std::string>& misheard() {
  static const std::vector<std::string> pool = {"kubernetis", "salesforce", "jeera", "hub spot", "figmah",
                                                "postgress", "retrospectiv", "stakeholdr"};
  return pool;
}

std::vector<TranscriptSegment> one_hour_transcript() {
  std::mt19937 rng(11);
  std::vector<std::string> words;
  while (words.size() < kOneHourWords) {
    const std::string& s = sentences()[rng() % sentences().size()];
    std::size_t start = 0;
    while (start < s.size()) {
      std::size_t end = s.find(' ', start);
      if (end == std::string::npos) end = s.size();
      words.push_back(rng() % 100 == 0 ? misheard()[rng() % misheard().size()] : s.substr(start, end - start));
      start = end + 1;
    }
  }
  words.resize(kOneHourWords);
  std::vector<TranscriptSegment> out;
  double t = 0;
  for (std::size_t i = 0; i < words.size(); i += kWordsPerSegment) {
    std::string text;
    for (std::size_t j = i; j < std::min(words.size(), i + kWordsPerSegment); ++j) {
      if (!text.empty()) text += ' ';
      text += words[j];
    }
    out.push_back({t, t + 5, std::move(text), "speaker_0", std::nullopt});
    t += 5;
  }
  return out;
}

std::vector<std::string> persona_terms(std::int64_t index) {
  const auto& p = tw::persona::persona_registry()[static_cast<std::size_t>(index)];
  return {p.vocabulary_terms.begin(), p.vocabulary_terms.end()};
}

void BM_VocabularyOneHour(benchmark::State& state) {
  const auto base = one_hour_transcript();
  const auto terms = persona_terms(state.range(0));
  state.SetLabel(std::string(tw::persona::persona_display_name(tw::persona::persona_registry()[state.range(0)].id)));
  // The first call loads the spelling dictionary; that is once per process, not per save.
  benchmark::DoNotOptimize(tw::pipeline::apply_vocab_corrections(base, terms).text.data());
  for (auto _ : state) {
    auto result = tw::pipeline::apply_vocab_corrections(base, terms);
    benchmark::DoNotOptimize(result.text.data());
  }
  state.counters["terms"] = static_cast<double>(terms.size());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kOneHourWords));
}
BENCHMARK(BM_VocabularyOneHour)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// The transcript save without a vocabulary: clean-up, quality scoring and the database
// write of the same one-hour transcript.
void BM_SaveWithoutVocabularyOneHour(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("tw_bench_vocab_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto db = tw::storage::open_database(dir);
  if (!db) {
    state.SkipWithError("database");
    return;
  }
  const auto id = tw::storage::create_meeting(**db, "Weekly sync", "2024-05-02T10:00:00Z");
  tw::pipeline::TranscriptionResult base;
  base.language = "en";
  base.segments = one_hour_transcript();
  base.text = tw::pipeline::join_segment_texts(base.segments);
  for (auto _ : state) {
    auto result = base;
    auto saved = tw::pipeline::save_transcription_step(**db, *id, result, {}, "small",
                                                       tw::core::PipelineProgress(nullptr, *id), 5, {});
    if (!saved) state.SkipWithError("save failed");
  }
  db->reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_SaveWithoutVocabularyOneHour)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
