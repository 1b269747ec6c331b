// Resident memory of the real executable in serve mode under the bridge's everyday load and
// under abuse: after 10,000 ordinary commands, after bodies far over the limit (100 MB each)
// and after compressed bodies that would expand to 500 MB. Reported as counters in KiB;
// one run each, since the program's memory, not the loop's time, is what is measured.
#include "support/running_app.hpp"

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Sends the head and as much of the body as the program takes before it closes.
void send_raw(int port, const std::string& head, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    for (std::size_t off = 0; off < body.size();) {
      ssize_t n = ::send(fd, body.data() + off, std::min<std::size_t>(body.size() - off, 1 << 20), MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    char buf[512];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  ::close(fd);
}

std::string gzip_of_zeros(std::size_t bytes) {
  std::string cmd = "head -c " + std::to_string(bytes) + " /dev/zero | gzip -c";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

void ServeModeMemory(benchmark::State& state) {
  char tmpl[] = "/tmp/tallywick-bench-XXXXXX";
  const std::filesystem::path home = ::mkdtemp(tmpl);
  for (auto _ : state) {
    tw::test::RunningApp app(home, TALLYWICK_EXE, {.args = {"--serve"}, .extra_env = {"TALLYWICK_LOG=warn"}});
    if (!app.wait_for_address()) {
      state.SkipWithError("the program printed no address");
      break;
    }
    state.counters["rss_start_kib"] = rss_kib(app.pid());

    httplib::Client c("127.0.0.1", app.port);
    const httplib::Headers auth = {{"X-Tallywick-Token", app.token}};
    // Commands answered from the program and its database alone (none reaches a service).
    const char* commands[] = {"get_app_mode", "get_settings", "get_telemetry_stats", "list_speakers"};
    int failed = 0;
    for (int i = 0; i < 10000; ++i) {
      const std::string name = i % 5 == 4 ? "list_meetings" : commands[i % 4];
      const std::string body = name == "list_meetings" ? R"({"limit":50,"offset":0})" : "{}";
      auto r = c.Post("/ipc/" + name, auth, body, "application/json");
      if (!r || r->status != 200) {
        if (failed++ == 0)
          std::fprintf(stderr, "%s failed: %s\n", name.c_str(), r ? r->body.c_str() : httplib::to_string(r.error()).c_str());
      }
    }
    state.counters["failed_commands"] = failed;
    state.counters["rss_after_10000_commands_kib"] = rss_kib(app.pid());

    const std::string host = "Host: 127.0.0.1:" + std::to_string(app.port) + "\r\n";
    const std::string token = "X-Tallywick-Token: " + app.token + "\r\n";
    const std::string big(100 * 1000 * 1000, 'a');
    for (int i = 0; i < 10; ++i)
      send_raw(app.port, "POST /ipc/get_settings HTTP/1.1\r\n" + host + token + "Content-Type: application/json\r\n" +
                             "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n",
               big);
    state.counters["rss_after_100MB_bodies_kib"] = rss_kib(app.pid());

    const std::string bomb = gzip_of_zeros(500u * 1000 * 1000);
    state.counters["gzip_body_bytes"] = static_cast<double>(bomb.size());
    for (int i = 0; i < 10; ++i)
      send_raw(app.port, "POST /ipc/get_settings HTTP/1.1\r\n" + host + token + "Content-Type: application/json\r\n" +
                             "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n\r\n",
               bomb);
    state.counters["rss_after_gzip_bodies_kib"] = rss_kib(app.pid());

    auto r = c.Post("/ipc/get_app_mode", auth, "{}", "application/json");
    state.counters["answers_afterwards"] = r && r->status == 200 ? 1 : 0;
    app.signal(SIGTERM);
    app.wait_exit();
  }
  std::filesystem::remove_all(home);
}
BENCHMARK(ServeModeMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
