// The sidecar installation handed a hostile archive from the loopback model hub: a ZIP of
// 100-odd KB whose one member lies 5,000 or 30,000 folders deep. Each run is one whole
// download_whisperx call (download, member check, refusal); it reports the peak resident
// memory above the level before the call (peak_above_start_MB) beside the time.
#include "support/command_harness.hpp"

#include "fakes/model_hub/fake_model_hub.hpp"
#include "support/resident_memory.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace tw;
using bench::reset_peak_rss;
using bench::status_kb;

// A ZIP with the sidecar's program and one file `levels` folders down.
std::string deep_zip(int levels) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  auto writer = [](struct archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  archive_write_open(a, &out, nullptr, writer, nullptr);
  std::string deep;
  for (int i = 0; i < levels; ++i) deep += "a/";
  for (const std::string& name : {std::string("whisperx-sidecar"), deep + "f"}) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_entry_set_size(e, 1);
    archive_write_header(a, e);
    archive_write_data(a, "x", 1);
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

void BM_SidecarInstall_RefusesADeepZip(benchmark::State& bench) {
  const int levels = static_cast<int>(bench.range(0));
  test::CommandHarness h;
  test::FakeModelHub hub;
  h.state->downloads.sidecar_releases = hub.url("/maker");
  test::HubFile f;
  f.content = deep_zip(levels);
  hub.publish("/maker/releases/download/whisperx-v1/whisperx-sidecar-linux-x64.zip", f);
  long peak_above_kb = 0;
  std::string answer;
  for (auto _ : bench) {
    const long start_kb = status_kb("VmRSS:");
    reset_peak_rss();
    auto r = h.call("download_whisperx", {{"hfToken", "hf_t"}});
    if (r) {
      bench.SkipWithError("the deep archive was installed");
      return;
    }
    answer = r.error();
    peak_above_kb = std::max(peak_above_kb, status_kb("VmHWM:") - start_kb);
  }
  bench.counters["peak_above_start_MB"] = static_cast<double>(peak_above_kb) / 1024.0;
  bench.counters["archive_KB"] = static_cast<double>(f.content.size()) / 1024.0;
  bench.SetLabel(answer.substr(0, 60));
}
BENCHMARK(BM_SidecarInstall_RefusesADeepZip)->Arg(5000)->Arg(30000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
