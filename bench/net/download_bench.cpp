// 1 GiB streamed from a loopback server: the HTTP layer's file download and stream against
// `curl -o /dev/null` fetching the same URL, with the process's resident memory growth.
#include "fakes/http/fake_http_server.hpp"
#include "net/http.hpp"
#include "support/resident_memory.hpp"
#include "support/run_tool.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using tw::bench::peak_growth_mib;

constexpr uint64_t kSize = 1ull << 30;

tw::test::FakeHttpServer& server() {
  static tw::test::FakeHttpServer s;
  static bool once = [] {
    s.serve_blob("/blob", kSize);
    return true;
  }();
  (void)once;
  return s;
}


void BM_ClientDownloadToFile(benchmark::State& state) {
  auto client = tw::net::ClientBuilder().no_proxy().build().value();
  const std::string url = server().url("/blob");
  double growth = 0;
  for (auto _ : state) {
    growth = std::max(growth, peak_growth_mib([&] {
      auto r = client.download_to_file(tw::net::Request::get(url), "/dev/null");
      if (!r || r->bytes_written != kSize) state.SkipWithError("download failed");
    }));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["peak_rss_growth_MiB"] = growth;
}

void BM_ClientStream(benchmark::State& state) {
  auto client = tw::net::ClientBuilder().no_proxy().build().value();
  const std::string url = server().url("/blob");
  double growth = 0;
  for (auto _ : state) {
    uint64_t seen = 0;
    tw::net::StreamHandler h;
    h.on_chunk = [&](std::string_view c) {
      seen += c.size();
      return true;
    };
    growth = std::max(growth, peak_growth_mib([&] {
      if (!client.stream(tw::net::Request::get(url), h) || seen != kSize) state.SkipWithError("stream failed");
    }));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["peak_rss_growth_MiB"] = growth;
}

void BM_CurlTool(benchmark::State& state) {
  const std::string url = server().url("/blob");
  for (auto _ : state) {
    const auto run = tw::bench::run_tool({"curl", "-s", "-o", "/dev/null", "--noproxy", "*", url});
    if (run == tw::bench::ToolRun::NotFound) {
      state.SkipWithError("curl not found");
      break;
    }
    if (run == tw::bench::ToolRun::Failed) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_ClientDownloadToFile)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientStream)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlTool)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
