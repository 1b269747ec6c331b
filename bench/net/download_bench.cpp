// 1 GiB streamed from a loopback server: the HTTP layer's file download and stream against
// `curl -o /dev/null` fetching the same URL, with the process's resident memory growth.
#include "fakes/http/fake_http_server.hpp"
#include "net/http.hpp"

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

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

long rss_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Samples the resident set while `work` runs; returns the peak growth in MiB.
template <typename F>
double peak_growth_mib(F&& work) {
  const long base = rss_kb();
  std::atomic<bool> done{false};
  std::atomic<long> peak{base};
  std::thread sampler([&] {
    while (!done) {
      const long now = rss_kb();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  work();
  done = true;
  sampler.join();
  return static_cast<double>(peak - base) / 1024.0;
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
    std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "--noproxy", "*", url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("curl not found");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_ClientDownloadToFile)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientStream)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlTool)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
