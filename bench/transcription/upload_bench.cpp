// The diarised cloud upload of a two-hour recording to a loopback server that fails the
// first two attempts: the body is built once and sent by every attempt, so the peak
// resident memory of the upload stays near one copy of the file. The server runs in a
// child process, so only the client's memory is measured.
#include "platform/proxy/system_proxy_source.hpp"
#include "transcription/cloud_stt.hpp"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <signal.h>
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

long status_kb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void write_recording(const fs::path& path) {
  const uint32_t samples = static_cast<uint32_t>(kRecordingSecs * 16000.0);
  const uint32_t data = samples * 2;
  std::ofstream out(path, std::ios::binary);
  auto le = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  out.write("RIFF", 4);
  le(36 + data, 4);
  out.write("WAVEfmt ", 8);
  le(16, 4);
  le(1, 2);
  le(1, 2);
  le(16000, 4);
  le(32000, 4);
  le(2, 2);
  le(16, 2);
  out.write("data", 4);
  le(data, 4);
  std::vector<int16_t> block(16000);
  for (uint32_t s = 0; s < samples; s += 16000) {
    for (uint32_t i = 0; i < 16000; ++i) block[i] = static_cast<int16_t>(((s + i) / 20) % 2 ? 6000 : -6000);
    out.write(reinterpret_cast<const char*>(block.data()), 32000);
  }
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
      server.Post("/v1/audio/transcriptions",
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
                    res.set_content(
                        R"({"text":"We reviewed the plan.","language":"en","segments":[{"start":0,"end":3,)"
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

void BM_DiarizedUpload_TwoHours_TwoRetries(benchmark::State& bench) {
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
  options.openai_origin = "http://127.0.0.1:" + std::to_string(server.port);
  options.proxy.source = &no_system_proxy;
  options.timeout = 600s;

  long peak_kb = 0;
  for (auto _ : bench) {
    reset_peak_rss();
    const long start_kb = status_kb("VmRSS");
    auto result = tw::transcription::transcribe_openai_diarized(audio, "sk-bench", options);
    peak_kb = status_kb("VmHWM") - start_kb;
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

BENCHMARK(BM_DiarizedUpload_TwoHours_TwoRetries)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
