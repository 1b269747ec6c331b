// 2 GiB through fetch_model_file from the loopback model hub: the first call is cut
// half-way (the server closes the connection after 1 GiB), the second resumes from the kept
// part. Compared with `curl -o` fetching the same address into the same folder, with the
// resident memory growth of this process while the download runs.
#include "core/app_state.hpp"
#include "core/application.hpp"
#include "downloads/downloads.hpp"
#include "fakes/model_hub/fake_model_hub.hpp"
#include "platform/desktop/headless_desktop.hpp"
#include "support/resident_memory.hpp"
#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>


namespace {

using tw::bench::peak_growth_mib;

constexpr uint64_t kSize = 2ull << 30;
constexpr const char* kPath = "/whisper/resolve/main/ggml-medium-q5_0.bin";


tw::test::HubFile blob(std::optional<uint64_t> cut_after) {
  tw::test::HubFile f;
  f.generated_size = kSize;
  f.chunk_bytes = 1 << 20;
  f.cut_after = cut_after;
  return f;
}

void BM_FetchModelFileWithResume(benchmark::State& state) {
  tw::test::TempDir tmp;
  tw::test::FakeModelHub hub;
  tw::platform::desktop::HeadlessDesktop desktop;
  tw::core::Application app(tw::core::AppConfig{}, desktop, {}, 2);
  auto made = tw::core::new_app_state(tmp / "data", {});
  if (!made) {
    state.SkipWithError("no application state");
    return;
  }
  auto& st = *made->state;
  tw::downloads::ModelDownloadJob job{"medium", "ggml-medium-q5_0.bin", hub.url(kPath), "model-download-progress", true};
  double growth = 0;
  for (auto _ : state) {
    std::filesystem::remove(st.models_dir / job.file_name);
    growth = std::max(growth, peak_growth_mib([&] {
      hub.publish(kPath, blob(kSize / 2));
      auto first = tw::downloads::fetch_model_file(app, st, job);
      if (first) state.SkipWithError("the cut was not noticed");
      hub.publish(kPath, blob(std::nullopt));
      auto second = tw::downloads::fetch_model_file(app, st, job);
      if (!second) state.SkipWithError(second.error().c_str());
    }));
    if (std::filesystem::file_size(st.models_dir / job.file_name) != kSize) state.SkipWithError("wrong size");
  }
  std::filesystem::remove(st.models_dir / job.file_name);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["peak_rss_growth_MiB"] = growth;
}

void BM_CurlTool(benchmark::State& state) {
  tw::test::TempDir tmp;
  tw::test::FakeModelHub hub;
  hub.publish(kPath, blob(std::nullopt));
  const std::string out = (tmp / "curl.bin").string();
  for (auto _ : state) {
    const auto run = tw::bench::run_tool({"curl", "-s", "-f", "-o", out, "--noproxy", "*", hub.url(kPath)});
    if (run == tw::bench::ToolRun::NotFound) {
      state.SkipWithError("curl not found");
      break;
    }
    if (run == tw::bench::ToolRun::Failed) state.SkipWithError("curl failed");
  }
  std::filesystem::remove(out);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_FetchModelFileWithResume)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlTool)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
