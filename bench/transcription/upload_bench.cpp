// The cloud upload of a two-hour recording (through the proxy route, the one without the
// public service's 25 MB limit) to a loopback server that fails the first two attempts:
// every attempt streams the file part from the file, so the peak resident memory of the
// upload stays far below the file's size. The server runs in a child process, so only the
// client's memory is measured.
#include "platform/proxy/system_proxy_source.hpp"
#include "support/recording.hpp"
#include "support/resident_memory.hpp"
#include "transcription/cloud_stt.hpp"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kRecordingSecs = 2 * 3600.0;

using tw::bench::reset_peak_rss;
using tw::bench::status_kb;

void write_recording(const fs::path& path) {
  const auto samples = static_cast<uint64_t>(kRecordingSecs * tw::wav::kSampleRate);
  if (!tw::bench::write_recording_samples(path, samples, [](uint64_t i) { return tw::bench::square_sample(i, 6000); }))
    throw std::runtime_error("recording");
}

// A loopback transcription service in a child process: reads and discards every upload,
// answers 500 to the first two and a diarised transcript to the third. Gives its port.
struct ChildServer {
  pid_t pid = -1;
  int port = 0;

  ChildServer() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      httplib::Server server;
      std::atomic<int> calls{0};
      server.Post("/api/transcribe",
                  [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
                    uint64_t bytes = 0;
                    reader([&](const httplib::MultipartFormData&) { return true; },
                           [&](const char*, size_t n) {
                             bytes += n;
                             return true;
                           });
                    if (++calls <= 2) {
                      res.status = 500;
                      res.set_content("{\"error\":\"busy\"}", "application/json");
                      return;
                    }
                    res.set_content(R"({"text":"We reviewed the plan.","language":"en","segments":[{"start":0,"end":3,)"
                                    R"("text":"We reviewed the plan.","speaker":"A"}]})",
                                    "application/json");
                  });
      const int bound = server.bind_to_any_port("127.0.0.1");
      (void)!::write(fds[1], &bound, sizeof bound);
      ::close(fds[1]);
      server.listen_after_bind();
      ::_exit(0);
    }
    ::close(fds[1]);
    if (::read(fds[0], &port, sizeof port) != sizeof port) throw std::runtime_error("child server");
    ::close(fds[0]);
  }
  ~ChildServer() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void BM_ProxyUpload_TwoHours_TwoRetries(benchmark::State& bench) {
  const fs::path dir = fs::temp_directory_path() / "tallywick-bench-upload";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path audio = dir / "meeting_2h.wav";
  write_recording(audio);
  const double file_mb = static_cast<double>(fs::file_size(audio)) / (1024.0 * 1024.0);
  ChildServer server;

  tw::platform::FakeSystemProxySource no_system_proxy;
  tw::circuit_breaker::CircuitBreaker breaker{"transcription"};
  tw::transcription::CloudSttOptions options;
  options.breaker = &breaker;
  options.sleep = [](std::chrono::milliseconds) {};  // the 2 s and 4 s waits are not the subject here
  ::setenv("OSTREVIN_API_BASE", ("http://127.0.0.1:" + std::to_string(server.port)).c_str(), 1);
  options.proxy.source = &no_system_proxy;
  options.timeout = 600s;

  long peak_kb = 0;
  for (auto _ : bench) {
    reset_peak_rss();
    const long start_kb = status_kb("VmRSS:");
    auto result = tw::transcription::transcribe_via_proxy(std::string("account"), audio, "app-token", options);
    peak_kb = status_kb("VmHWM:") - start_kb;
    if (!result) {
      static std::string why;
      why = result.error().message();
      bench.SkipWithError(why.c_str());
      break;
    }
  }
  const double peak_mb = static_cast<double>(peak_kb) / 1024.0;
  bench.counters["file_MB"] = file_mb;
  bench.counters["peak_rss_above_start_MB"] = peak_mb;
  bench.counters["peak_per_file_size"] = peak_mb / file_mb;
  fs::remove_all(dir);
}

BENCHMARK(BM_ProxyUpload_TwoHours_TwoRetries)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
