// The time of one Ask AI answer about a one-hour meeting (1,200 segments): the passages
// chosen, the answer made and the turn stored. Extractive: rule-based mode, no model.
// Local: the real llama-cli on the tests' generated model (a model of one block, so the
// figure is the tool's start, the prompt's reading and the program's own work, not a real
// model's thinking). Each iteration starts from an empty conversation.
#include "chat/chat.hpp"
#include "storage/chat_messages.hpp"
#include "storage/meetings.hpp"
#include "storage/settings_repo.hpp"
#include "storage/transcripts.hpp"
#include "summary/local_llm.hpp"
#include "support/hour_transcript.hpp"
#include "support/run_tool.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;
using namespace tw;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "setup failed: %s\n", what);
    std::exit(1);
  }
}

const std::vector<records::TranscriptSegment> kBudgetLines = {
    {1060.0, 1063.0, "The budget report ships on Friday.", "Ana", std::nullopt},
    {3130.0, 3133.0, "Friday works for the budget report, I checked.", "Ben", std::nullopt},
};

struct Meeting {
  fs::path root;
  std::unique_ptr<core::AppState> state;
  int64_t id = 0;

  explicit Meeting(records::SummaryMode mode) {
    char tmpl[] = "/tmp/tw-chat-bench-XXXXXX";
    check(::mkdtemp(tmpl) != nullptr, "temp folder");
    root = tmpl;
    auto st = core::new_app_state(root / "data", {});
    check(st.has_value(), "application state");
    state = std::move(st->state);
    auto& db = *state->db;
    const records::Transcript hour = test::hour_transcript(kBudgetLines);
    auto made = storage::create_meeting(db, "Planning", "2024-05-02T10:00:00Z");
    check(made.has_value(), "meeting");
    id = *made;
    check(storage::insert_transcript(db, id, {"en", hour.content, hour.segments, hour.source}).has_value(), "transcript");
    auto settings = storage::load_settings(db);
    check(settings.has_value(), "settings");
    settings->summary_mode = mode;
    check(storage::save_settings(db, *settings).has_value(), "save settings");
  }
  ~Meeting() {
    state.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void ask(benchmark::State& run) {
    for (auto _ : run) {
      auto turn = chat::ask_meeting_chat(*state, id, "When does the budget report ship?");
      if (!turn) {
        run.SkipWithError(turn.error().c_str());
        return;
      }
      benchmark::DoNotOptimize(turn->answer);
      run.PauseTiming();
      check(storage::clear_chat_messages(*state->db, id).has_value(), "clear");
      run.ResumeTiming();
    }
  }
};

void BM_AskExtractiveHour(benchmark::State& run) {
  Meeting m(records::SummaryMode::RuleBased);
  m.ask(run);
}
BENCHMARK(BM_AskExtractiveHour)->Unit(benchmark::kMillisecond);

void BM_AskLocalRealLlamaHour(benchmark::State& run) {
  if (!fs::exists(LLAMA_CLI) || !fs::exists(fs::path(LLAMA_GGUF_PY) / "gguf")) {
    run.SkipWithError("llama-cli or its gguf-py is not built (run scripts/setup)");
    return;
  }
  Meeting m(records::SummaryMode::LlmLocal);
  fs::create_symlink(LLAMA_CLI, m.root / "data" / "bin" / "llama-cli");
  const fs::path model =
      m.root / "data" / "models" / std::string(summary::local_model_spec(records::LocalLlmModel::Phi4Mini).file_name);
  check(bench::run_tool({"/usr/bin/python3", LLAMA_MODEL_SCRIPT, LLAMA_GGUF_PY, model.string()}) == bench::ToolRun::Ok,
        "the generated model");
  m.ask(run);
}
BENCHMARK(BM_AskLocalRealLlamaHour)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
