// The local recap of a one-hour meeting with the real llama-cli (as scripts/setup builds it)
// and the tiny model that tests/support/make_llama_model.py writes, which reads a token a
// byte: how long the recap takes, in how many parts, over how many runs of the tool and
// with what context. The model's answer costs next to nothing, so the time is the tool's
// start and its reading of the prompts. (Its tokenizer writes a space as three byte tokens,
// so a transcript takes more tokens than bytes.)
#include "common/log.hpp"
#include "summary/llm.hpp"
#include "summary/local_llm.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// An hour of two people talking in turns of 15 s at about 150 words a minute.
std::vector<tw::records::TranscriptSegment> one_hour_meeting() {
  static constexpr std::string_view kWords[] = {
      "budget", "roadmap", "customer", "release", "migration", "the", "we", "and", "team", "quarter", "metrics",
      "deadline", "design", "review", "pipeline", "renewal", "support", "sprint", "backlog", "service", "launch",
      "feedback", "forecast", "is", "on", "for", "with", "next", "week", "plan", "numbers", "steady"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::vector<tw::records::TranscriptSegment> segments;
  for (int turn = 0; turn < 240; ++turn) {
    std::string said;
    for (int w = 0; w < 37; ++w) {
      said += kWords[pick(rng)];
      said += w % 12 == 11 || w == 36 ? ". " : " ";
    }
    if (turn % 20 == 5) said += fmt::format("Ana will send the figures of item {} by Friday.", turn);
    segments.push_back({turn * 15.0, turn * 15.0 + 14.5, said, turn % 2 ? "Remote" : "You", std::nullopt});
  }
  return segments;
}

void BM_LocalRecapOneHourRealTool(benchmark::State& state) {
  const fs::path tool(LLAMA_CLI);
  if (!fs::exists(tool) || !fs::exists(fs::path(LLAMA_GGUF_PY) / "gguf")) {
    state.SkipWithError("llama-cli and its gguf-py are not built (run scripts/setup)");
    return;
  }
  char pattern[] = "/tmp/tallywick-bench-llama-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "models");
  fs::create_symlink(tool, dir / "bin" / "llama-cli");
  const fs::path model = dir / "models" / std::string(tw::summary::local_model_spec(tw::records::LocalLlmModel::Phi4Mini).file_name);
  const std::string make = fmt::format("/usr/bin/python3 '{}' '{}' '{}'", LLAMA_MODEL_SCRIPT, LLAMA_GGUF_PY, model.string());
  if (std::system(make.c_str()) != 0) {
    state.SkipWithError("the model script failed");
    fs::remove_all(dir);
    return;
  }

  const auto segments = one_hour_meeting();
  std::string text;
  for (const auto& s : segments) text += s.text + " ";
  std::atomic<int> runs = 0;
  std::atomic<int> largest_ctx = 0;
  std::atomic<int> refused = 0;
  const int sink = tw::log::add_sink([&](const tw::log::Event& e) {
    if (e.message == "Running llama-cli") {
      ++runs;
      largest_ctx = std::max(largest_ctx.load(), std::stoi(e.field("ctx_size").value_or("0")));
    } else if (e.message == "llama-cli found the prompt longer than its context") {
      ++refused;
    }
  });
  std::size_t parts = 0;
  bool ok = true;
  for (auto _ : state) {
    runs = 0;
    refused = 0;
    auto recap = tw::summary::generate_local_recap(
        text, segments, dir / "bin", dir / "models", tw::records::LocalLlmModel::Phi4Mini, tw::records::PersonaId::General,
        {.logical_processors = static_cast<unsigned>(state.range(0)),
         .on_part = [&](std::size_t, std::size_t n) { parts = n; }});
    ok = ok && recap.has_value();
    benchmark::DoNotOptimize(recap);
  }
  tw::log::remove_sink(sink);
  fs::remove_all(dir);
  if (!ok) state.SkipWithError("the recap failed");
  state.counters["transcript_bytes"] = static_cast<double>(tw::summary::format_transcript_for_llm(text, segments).size());
  state.counters["parts"] = static_cast<double>(parts);
  state.counters["tool_runs"] = runs.load();
  state.counters["refused_runs"] = refused.load();
  state.counters["largest_ctx"] = largest_ctx.load();
}
// The argument is the logical processors the tool's threads are drawn from (half of them):
// 2 gives the tool one thread; 8, the four a machine of eight gives it, whose threads wait
// on each other when the machine is busy.
BENCHMARK(BM_LocalRecapOneHourRealTool)->Unit(benchmark::kSecond)->Iterations(2)->Arg(2)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
