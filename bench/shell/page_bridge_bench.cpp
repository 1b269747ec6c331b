// What the page waits for: the real executable in serve mode over a library of 10,000
// meetings (each with a transcript holding "project"), one meeting with 10,000 segments
// and a two-hour recording, called over its bridge as chromium calls it (kept-alive
// connections, "Accept-Encoding: gzip, deflate, br"):
// - get_app_mode on a kept-alive and on a fresh connection;
// - list_meetings (50 of 10,000), the 10,000-segment meeting detail (its segments as this
//   store writes them, and as a sync payload writes them);
// - the search for a word in every transcript, a title hit and a miss;
// - the Markdown export of the 10,000-segment meeting, beside cat and sync of its bytes;
// - the page's largest script for a client that accepts Brotli and for one that does not;
// - the program's resident memory after 100 openings of the 10,000-segment meeting;
// - read_audio_file of the two-hour recording (no Accept-Encoding, as curl asks), with the
//   program's peak memory above its level before the call, against the base64 command.
// With TALLYWICK_BENCH_BASELINE_EXE naming another build's executable, every case also runs
// against it, on its own copy of the library: run with --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true for medians of interleaved runs of both.
// With TALLYWICK_BENCH_KEEP_LIBRARY=DIR the library is made in DIR and kept (DIR/home is
// the home folder first_screen.mjs copies for its programs).
#include "platform/secrets/secrets.hpp"
#include "records/library.hpp"
#include "storage/database.hpp"
#include "storage/meetings.hpp"
#include "storage/sqlite.hpp"
#include "storage/transcripts.hpp"
#include "support/meeting_rows.hpp"
#include "support/noise_recording.hpp"
#include "support/running_app.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tw;

constexpr int kMeetings = 10'000;
constexpr std::size_t kTranscriptBytes = 3 * 1024;
constexpr int kDetailSegments = 10'000;
constexpr double kRecordingSecs = 2 * 3600;
const char* const kAcceptAll = "gzip, deflate, br";

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "setup failed: %s\n", what);
    std::exit(1);
  }
}

std::string words(std::mt19937& rng, std::size_t bytes) {
  static const char* vocab[] = {"timeline", "customer", "review", "deploy", "metrics", "design", "the",
                                "and",      "we",       "should", "next",   "week",    "team"};
  std::string out = "project ";
  while (out.size() < bytes) {
    out += vocab[rng() % (sizeof vocab / sizeof *vocab)];
    out += ' ';
  }
  out.resize(bytes);
  return out;
}

// The program's CPU time so far (user and system, all threads), in milliseconds: on a
// loaded machine the time a call takes says little, the CPU it costs the program more.
double cpu_ms(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long status_kib(pid_t pid, const char* key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

struct Library {
  fs::path root, recording;
  int64_t detail_id = 0;
  int64_t older_detail_id = 0;  // the same segments stored in another form (sorted keys)

  bool keep = false;

  Library() {
    if (const char* kept = std::getenv("TALLYWICK_BENCH_KEEP_LIBRARY"); kept && *kept) {
      keep = true;
      root = kept;
      fs::remove_all(root);
      fs::create_directories(root);
    } else {
      char tmpl[] = "/tmp/tallywick-bench-page-XXXXXX";
      check(::mkdtemp(tmpl) != nullptr, "mkdtemp");
      root = tmpl;
    }
    recording = root / "two-hours.wav";
    write_recording();
    const fs::path home = root / "home";
    platform::secrets::set_key_file_override(home / "config" / "com.tallywick.app" / "secret.key");
    const fs::path data = home / "data" / "com.tallywick.app";
    auto db = storage::open_database(data);
    check(db.has_value(), "open");
    std::mt19937 rng(42);
    bench::insert_meetings(**db, kMeetings, [&] { return words(rng, kTranscriptBytes); });
    detail_id = storage::create_meeting(**db, "Long detail", "2022-01-01T00:00:00+00:00").value();
    storage::NewTranscript t{.language = "en", .source = "whisper-local"};
    for (int s = 0; s < kDetailSegments; ++s)
      t.segments.push_back({s * 2.0, s * 2.0 + 1.9, words(rng, 60), s % 2 ? "You" : "Remote", std::nullopt});
    t.content = "long";
    check(storage::insert_transcript(**db, detail_id, t).has_value(), "detail transcript");
    // The same list as a sync payload writes it (keys sorted): read and written again.
    older_detail_id = storage::create_meeting(**db, "Long detail, other form", "2022-01-02T00:00:00+00:00").value();
    check(storage::insert_transcript(**db, older_detail_id, t).has_value(), "older detail transcript");
    {
      auto conn = storage::lock_connection(**db);
      check(conn->execute("UPDATE transcripts SET segments_json = ?1 WHERE meeting_id = ?2",
                          records::transcript_segments_to_value(t.segments).dump(), older_detail_id)
                .has_value(),
            "older form");
    }
  }
  ~Library() {
    std::error_code ec;
    if (!keep) fs::remove_all(root, ec);
  }

  void write_recording() {
    check(bench::write_noise_recording(recording, kRecordingSecs), "recording");
  }
};

// One program serving its own copy of the library.
struct Program {
  std::string label;
  std::unique_ptr<test::RunningApp> app;
  std::string script_path;  // the page's largest script
  fs::path recording;

  Program(std::string name, const std::string& exe, const Library& lib) : label(std::move(name)) {
    const fs::path home = lib.root / ("home-" + label);
    fs::copy(lib.root / "home", home, fs::copy_options::recursive);
    // The recording goes into the program's own audio folder (the page reads only from
    // there), as a second name of the one file.
    recording = home / "data" / "com.tallywick.app" / "audio" / "meeting_two_hours.wav";
    fs::create_directories(recording.parent_path());
    fs::create_hard_link(lib.recording, recording);
    app = std::make_unique<test::RunningApp>(home, exe, test::RunningApp::Options{.extra_env = {"TALLYWICK_LOG=warn"}});
    check(app->wait_for_address(std::chrono::seconds(120)), "the program printed no address");
    // Wait until commands are served, then find the page's scripts in its entry document.
    for (int i = 0; i < 600; ++i) {
      auto r = app->call("get_app_mode", "{}");
      if (r && r->status == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto page = client().Get("/", headers({}));
    check(page && page->status == 200, "entry document");
    std::regex src(R"re(src="(/assets/[^"]+\.js)")re");
    std::size_t largest = 0;
    for (std::sregex_iterator it(page->body.begin(), page->body.end(), src), end; it != end; ++it) {
      auto r = client().Get((*it)[1].str(), headers({}));
      if (r && r->status == 200 && r->body.size() > largest) {
        largest = r->body.size();
        script_path = (*it)[1].str();
      }
    }
    check(!script_path.empty(), "no page script");
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", app->port);
    c.set_read_timeout(120, 0);
    // As chromium (and curl) do: a request's head and body never wait for an acknowledgement.
    c.set_tcp_nodelay(true);
    return c;
  }
  httplib::Headers headers(const char* accept) const {
    httplib::Headers h = {{"X-Tallywick-Token", app->token}};
    if (accept) h.emplace("Accept-Encoding", accept);
    return h;
  }
};

Library* g_library = nullptr;
std::vector<std::unique_ptr<Program>> g_programs;

void fail(benchmark::State& state, const httplib::Result& r) {
  static std::string why;
  why = r ? fmt::format("status {}: {}", r->status, r->body.substr(0, 200)) : httplib::to_string(r.error());
  state.SkipWithError(why.c_str());
}

// One command per iteration on one kept-alive connection.
void KeptAlive(benchmark::State& state, Program* p, std::string command, std::string args) {
  auto c = p->client();
  c.set_keep_alive(true);
  const auto h = p->headers(kAcceptAll);
  std::size_t bytes = 0;
  const double cpu_before = cpu_ms(p->app->pid());
  for (auto _ : state) {
    auto r = c.Post("/ipc/" + command, h, args, "application/json");
    if (!r || r->status != 200) return fail(state, r);
    bytes = r->body.size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["program_cpu_ms_per_call"] =
      (cpu_ms(p->app->pid()) - cpu_before) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

// The program's resident memory above its level before 100 openings of a meeting, once they
// are over (one run: what stays, not the time, is measured).
void MemoryAfterOpenings(benchmark::State& state, Program* p, std::string args) {
  auto c = p->client();
  c.set_keep_alive(true);
  const auto h = p->headers(kAcceptAll);
  const pid_t pid = p->app->pid();
  long before = 0, after = 0, peak = 0;
  for (auto _ : state) {
    before = status_kib(pid, "VmRSS:");
    for (int i = 0; i < 100; ++i) {
      auto r = c.Post("/ipc/get_meeting", h, args, "application/json");
      if (!r || r->status != 200) return fail(state, r);
      peak = std::max(peak, status_kib(pid, "VmRSS:"));
    }
    after = status_kib(pid, "VmRSS:");
  }
  state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024.0;
  state.counters["rss_above_before_MiB"] = static_cast<double>(after - before) / 1024.0;
  state.counters["highest_above_before_MiB"] = static_cast<double>(peak - before) / 1024.0;
}

// One command per iteration, each on a connection of its own.
void Fresh(benchmark::State& state, Program* p, std::string command, std::string args) {
  const auto h = p->headers(kAcceptAll);
  for (auto _ : state) {
    auto c = p->client();
    auto r = c.Post("/ipc/" + command, h, args, "application/json");
    if (!r || r->status != 200) return fail(state, r);
  }
}

// The largest page script, kept-alive, for a client that accepts Brotli or not (its
// decompression, as a browser's, is part of the time).
void PageScript(benchmark::State& state, Program* p, const char* accept) {
  auto c = p->client();
  c.set_keep_alive(true);
  const auto h = p->headers(accept);
  std::size_t bytes = 0;
  const double cpu_before = cpu_ms(p->app->pid());
  for (auto _ : state) {
    auto r = c.Get(p->script_path, h);
    if (!r || r->status != 200) return fail(state, r);
    bytes = r->body.size();
  }
  state.counters["script_bytes"] = static_cast<double>(bytes);
  state.counters["program_cpu_ms_per_call"] =
      (cpu_ms(p->app->pid()) - cpu_before) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void ReadAudioFile(benchmark::State& state, Program* p) {
  const pid_t pid = p->app->pid();
  const auto args = nlohmann::json{{"filePath", p->recording.string()}}.dump();
  const double file_mib = static_cast<double>(fs::file_size(g_library->recording)) / (1024.0 * 1024.0);
  long peak_above = 0;
  std::size_t answer_bytes = 0;
  const double cpu_before = cpu_ms(pid);
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";  // peak := current
    const long before = status_kib(pid, "VmRSS:");
    state.ResumeTiming();
    // As curl -o /dev/null reads it: the answer is counted, not kept (keeping 300 MB would
    // make this client's own page faults the larger part of the time).
    httplib::Request req;
    req.method = "POST";
    req.path = "/ipc/read_audio_file";
    req.headers = p->headers(nullptr);
    req.set_header("Content-Type", "application/json");
    req.body = args;
    std::size_t received = 0;
    req.content_receiver = [&](const char*, std::size_t n, uint64_t, uint64_t) {
      received += n;
      return true;
    };
    auto r = p->client().send(req);
    if (!r || r->status != 200) return fail(state, r);
    answer_bytes = received;
    state.PauseTiming();
    peak_above = std::max(peak_above, status_kib(pid, "VmHWM:") - before);
    state.ResumeTiming();
  }
  state.counters["program_cpu_ms_per_call"] =
      (cpu_ms(pid) - cpu_before) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["file_MiB"] = file_mib;
  state.counters["answer_MiB"] = static_cast<double>(answer_bytes) / (1024.0 * 1024.0);
  state.counters["peak_above_start_MiB"] = static_cast<double>(peak_above) / 1024.0;
  state.counters["peak_per_file"] = static_cast<double>(peak_above) / 1024.0 / file_mib;
}

// `cat export.md > copy.md && sync copy.md` on the bytes of a Markdown export: what the
// export command is measured against.
void CatAndSync(benchmark::State& state, Program* p, fs::path from) {
  if (!fs::exists(from)) {
    auto r = p->app->call("export_meeting_markdown",
                          nlohmann::json{{"meetingId", g_library->detail_id}, {"filePath", from.string()}}.dump(), 120);
    if (!r || r->status != 200) return fail(state, r);
  }
  const fs::path to = from.parent_path() / "copy-of-export.md";
  const std::string cmd = fmt::format("cat '{}' > '{}' && sync '{}'", from.string(), to.string(), to.string());
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cat or sync failed");
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(from));
}

// The base64 command on the same recording, for comparison.
void Base64Command(benchmark::State& state) {
  const std::string cmd = fmt::format("base64 -w0 '{}' > /dev/null", g_library->recording.string());
  auto children_cpu_ms = [] {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0; };
    return ms(u.ru_utime) + ms(u.ru_stime);
  };
  const double before = children_cpu_ms();
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("base64 failed");
  state.counters["cpu_ms_per_call"] =
      (children_cpu_ms() - before) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Library lib;
  g_library = &lib;
  g_programs.push_back(std::make_unique<Program>("current", TALLYWICK_EXE, lib));
  if (const char* baseline = std::getenv("TALLYWICK_BENCH_BASELINE_EXE"); baseline && *baseline)
    g_programs.push_back(std::make_unique<Program>("baseline", baseline, lib));

  const std::string detail = fmt::format(R"({{"id":{}}})", lib.detail_id);
  const std::string older_detail = fmt::format(R"({{"id":{}}})", lib.older_detail_id);
  for (auto& owned : g_programs) {
    Program* p = owned.get();
    auto name = [&](std::string_view what) { return fmt::format("{}/{}", what, p->label); };
    auto timed = [](benchmark::internal::Benchmark* b) { return b->UseRealTime()->Unit(benchmark::kMillisecond); };
    // First, while the program has served nothing large yet.
    benchmark::RegisterBenchmark(name("get_meeting_10000_segments/memory_after_100_openings").c_str(),
                                 MemoryAfterOpenings, p, detail)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    timed(benchmark::RegisterBenchmark(name("get_app_mode/kept_alive").c_str(), KeptAlive, p, "get_app_mode", "{}"));
    timed(benchmark::RegisterBenchmark(name("get_app_mode/fresh_connection").c_str(), Fresh, p, "get_app_mode", "{}"));
    timed(benchmark::RegisterBenchmark(name("list_meetings_50_of_10000").c_str(), KeptAlive, p, "list_meetings",
                                       R"({"limit":50,"offset":0})"));
    timed(benchmark::RegisterBenchmark(name("get_meeting_10000_segments").c_str(), KeptAlive, p, "get_meeting", detail));
    timed(benchmark::RegisterBenchmark(name("get_meeting_10000_segments/stored_in_another_form").c_str(), KeptAlive,
                                       p, "get_meeting", older_detail));
    timed(benchmark::RegisterBenchmark(name("search/word_in_every_transcript").c_str(), KeptAlive, p,
                                       "search_meetings", R"({"query":"project","limit":50})"));
    timed(benchmark::RegisterBenchmark(name("search/title_hit").c_str(), KeptAlive, p, "search_meetings",
                                       R"({"query":"Meeting 99","limit":50})"));
    timed(benchmark::RegisterBenchmark(name("search/miss").c_str(), KeptAlive, p, "search_meetings",
                                       R"({"query":"no-such-word","limit":50})"));
    const fs::path exported = lib.root / fmt::format("export-{}.md", p->label);
    timed(benchmark::RegisterBenchmark(
        name("export_markdown_10000_segments").c_str(), KeptAlive, p, "export_meeting_markdown",
        nlohmann::json{{"meetingId", lib.detail_id}, {"filePath", exported.string()}}.dump()));
    timed(benchmark::RegisterBenchmark(name("page_script/accepts_br").c_str(), PageScript, p, kAcceptAll));
    timed(benchmark::RegisterBenchmark(name("page_script/identity").c_str(), PageScript, p, "identity"));
    timed(benchmark::RegisterBenchmark(name("read_audio_file_two_hours").c_str(), ReadAudioFile, p))->Iterations(3);
  }
  benchmark::RegisterBenchmark("cat_and_sync_of_the_markdown_export", CatAndSync, g_programs.front().get(),
                               lib.root / fmt::format("export-{}.md", g_programs.front()->label))
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("base64_command_two_hours", Base64Command)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RunSpecifiedBenchmarks();
  for (auto& p : g_programs) {
    p->app->signal(SIGTERM);
    p->app->wait_exit();
  }
  g_programs.clear();
  benchmark::Shutdown();
  return 0;
}
