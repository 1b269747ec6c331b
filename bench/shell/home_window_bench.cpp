// The window's web processes while the window shows Home at night (the banner's stars
// shown and twinkling): processor time as a share of one core, after the page has settled.
// The goal is under 5 % under Xvfb's software rendering. Needs a display and a session
// bus; without a display the program runs itself again under xvfb-run and dbus-run-session.
#include "support/running_app.hpp"

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path g_home;
std::string g_zone;

// A zone whose local time is 22 h now: the banner's night, with its stars.
std::string night_zone() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  int k = ((22 - utc.tm_hour) % 24 + 24) % 24;
  if (k > 14) k -= 24;
  // The Etc zones count the other way round: Etc/GMT-3 is three hours ahead of UTC.
  return k >= 0 ? "Etc/GMT-" + std::to_string(k) : "Etc/GMT+" + std::to_string(-k);
}

void write_tone(const fs::path& path, int secs) {
  const uint32_t rate = 16000, samples = rate * static_cast<uint32_t>(secs), bytes = samples * 2;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4), u32(36 + bytes), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(rate),
      u32(rate * 2), u16(2), u16(16), out.write("data", 4), u32(bytes);
  for (uint32_t i = 0; i < samples; ++i) u16(static_cast<uint16_t>((i / 18) % 2 ? 6000 : -6000));
}

std::vector<std::string> app_env() {
  std::vector<std::string> env = {"XDG_CACHE_HOME=" + (g_home / "cache").string(), "TZ=" + g_zone,
                                  "OSTREVIN_API_BASE=http://127.0.0.1:9/api"};
  for (const char* pass : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"})
    if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
  return env;
}

// A meeting, so Home shows its banner; then the first-run introduction marked as seen in
// the page storage the window will use (the same program name and folders, the same
// origin: the next start reuses the port).
bool prepare() {
  tw::test::RunningApp serve(g_home, TALLYWICK_EXE, {.args = {"--serve"}, .extra_env = app_env()});
  if (!serve.wait_for_address()) return false;
  write_tone(g_home / "tone.wav", 5);
  auto r = serve.call("import_audio", "{\"filePath\":\"" + (g_home / "tone.wav").string() + "\"}");
  if (!r || r->status != 200) return false;
  const std::string url = "http://127.0.0.1:" + std::to_string(serve.port) + "/?token=" + serve.token;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
                     if (e != WEBKIT_LOAD_FINISHED) return;
                     webkit_web_view_evaluate_javascript(v, "localStorage.setItem('tallywick-first-run','done'); 1", -1,
                                                         nullptr, nullptr, nullptr, nullptr, nullptr);
                   }), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_widget_show_all(window);
  // The page storage is written by the web engine's own processes: give them time.
  const auto until = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < until) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(10ms);
  }
  gtk_widget_destroy(window);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  serve.signal(SIGTERM);
  return serve.wait_exit() == 0;
}

// Processor time (user + system, seconds) of the direct children of `pid`: the window's
// web and network processes.
double children_cpu_secs(pid_t pid) {
  double ticks = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    if (parent != pid) continue;
    std::string skip;
    for (int i = 0; i < 9; ++i) rest >> skip;  // fields 6 to 14: pgrp ... majflt ... then utime
    double utime = 0, stime = 0;
    rest >> utime >> stime;
    ticks += utime + stime;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void BM_HomeWindowAtNight(benchmark::State& state) {
  static const bool prepared = prepare();
  if (!prepared) {
    state.SkipWithError("the program could not be prepared (no address, or the import failed)");
    return;
  }
  for (auto _ : state) {
    tw::test::RunningApp window(g_home, TALLYWICK_EXE, {.args = {}, .extra_env = app_env()});
    std::this_thread::sleep_for(20s);  // the page loads, the dashboard and Home settle
    const double cpu0 = children_cpu_secs(window.pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(30s);
    const double cpu1 = children_cpu_secs(window.pid());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["web_cpu_percent_of_one_core"] = 100.0 * (cpu1 - cpu0) / wall;
    if (cpu1 <= 0) std::fprintf(stderr, "no web process seen: %s\n", window.err().c_str());
    window.signal(SIGTERM);
    window.wait_exit();
  }
}
BENCHMARK(BM_HomeWindowAtNight)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                               const_cast<char*>("-screen 0 1280x900x24"), const_cast<char*>("dbus-run-session"),
                               const_cast<char*>("--")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("xvfb-run", args.data());
    std::fprintf(stderr, "needs a display: xvfb-run could not be started\n");
    return 1;
  }
  std::string pattern = (fs::temp_directory_path() / "tallywick-home-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  g_home = pattern;
  g_zone = night_zone();
  // The seeding view reads the same folders as the program's window.
  ::setenv("XDG_DATA_HOME", (g_home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (g_home / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (g_home / "config").c_str(), 1);
  g_set_prgname("tallywick");
  gtk_init(&argc, &argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_home, ec);
  return 0;
}
