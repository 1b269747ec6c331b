// Shell benchmarks. StartToFirstCommand spawns the real executable in serve mode in a
// fresh data folder and times from the spawn to the answer of its first command.
#include "commands/commands.hpp"
#include "core/application.hpp"
#include "core/assets.hpp"
#include "core/router.hpp"
#include "platform/desktop/headless_desktop.hpp"
#include "shell/app_context.hpp"

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>
#include <string>

extern char** environ;

namespace {

// Argument 0: a fresh data folder every run (first start: the database is created);
// 1: the same folder again (a usual start).
void StartToFirstCommand(benchmark::State& state) {
  const bool reuse = state.range(0) == 1;
  char tmpl[] = "/tmp/tallywick-bench-XXXXXX";
  std::string kept = mkdtemp(tmpl);
  for (auto _ : state) {
    char tmpl2[] = "/tmp/tallywick-bench-XXXXXX";
    std::string home = reuse ? kept : std::string(mkdtemp(tmpl2));
    std::string data = "XDG_DATA_HOME=" + home + "/data", config = "XDG_CONFIG_HOME=" + home + "/config";
    std::vector<std::string> env_store = {data, config, "TALLYWICK_LOG=warn", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string exe = TALLYWICK_EXE, serve = "--serve";
    char* argv[] = {exe.data(), serve.data(), nullptr};
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string text;
    std::smatch m;
    std::regex url(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))");
    char buf[4096];
    while (!std::regex_search(text, m, url)) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    if (m.empty()) {
      state.SkipWithError("no address printed");
      break;
    }
    httplib::Client c("127.0.0.1", std::stoi(m[1]));
    auto r = c.Post("/ipc/get_app_mode", {{"X-Tallywick-Token", m[2]}}, "{}", "application/json");
    auto end = std::chrono::steady_clock::now();
    if (!r || r->status != 200) state.SkipWithError("command not answered");
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    if (!reuse) std::filesystem::remove_all(home);
  }
  std::filesystem::remove_all(kept);
}
BENCHMARK(StartToFirstCommand)->Arg(0)->Arg(1)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void AssetLookup(benchmark::State& state) {
  tw::core::AppConfig c = tw::shell::build_application_context();
  const char* paths[] = {"/", "/settings", "/index.html"};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(c.assets.get(paths[i++ % 3]));
}
BENCHMARK(AssetLookup);

void RouteCommand(benchmark::State& state) {
  tw::platform::desktop::HeadlessDesktop desktop;
  tw::core::Application app(tw::core::AppConfig{}, desktop, {}, 4);
  tw::core::CommandRouter router(app.workers(), app);
  router.add("get_app_mode_", [](tw::core::CommandContext&) -> tw::core::CommandReply { return std::string("1"); });
  for (auto _ : state) {
    std::promise<tw::core::CommandReply> p;
    auto f = p.get_future();
    router.invoke_handler({"get_app_mode_", nlohmann::json::object(), "main", [&p](auto r) { p.set_value(r); }});
    benchmark::DoNotOptimize(f.get());
  }
}
BENCHMARK(RouteCommand);

}  // namespace

BENCHMARK_MAIN();
