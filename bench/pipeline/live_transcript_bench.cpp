// Stop → notes ready with and without the transcription during the recording, for
// recordings of 5, 30 and 60 minutes with the fake recogniser spending a fixed CPU time
// per second of audio, and once for seven minutes with the real whisper-cli and its
// generated model.
//
// "before": the processing after the stop does everything. "after": the recording is
// played through its own time line first: it grows as a capture writes it, each chunk is
// transcribed in the background once the recording has passed its end (as the program
// does during a meeting), each background run taking its measured time of the recording's
// time (one bench second is one second of the meeting), and a chunk that would still run
// at the stop is not kept; then the stop, and the same processing.
//
// The recap cases add the local recap in parts (the fake language model spending a fixed
// CPU time per KB of prompt): "after" then also recaps, between chunks, every part of the
// transcript so far but the last, each run taking its measured time of the recording's time.
//
// Counters: stop_to_notes_s (before and after), after_vs_before, the goal's
// last_chunk_plus_rest_s (the wall time of transcribing the last five minutes alone plus the
// steps after transcription) and after_vs_goal, and the CPU time spent during the meeting
// against the CPU time of the processing alone (cpu_meeting_plus_stop_vs_before).
#include "common/live_results.hpp"
#include "core/app_state.hpp"
#include "pipeline/flows.hpp"
#include "pipeline/live_transcript.hpp"
#include "pipeline/steps.hpp"
#include "storage/meetings.hpp"
#include "storage/settings_repo.hpp"
#include "summary/local_llm.hpp"
#include "support/recording.hpp"
#include "transcription/whisper_cli.hpp"
#include "wav/wav.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The fake recogniser's CPU milliseconds per second of audio: a five-minute chunk costs 6 s.
constexpr const char* kFakeCpuMsPerSec = "20";
// The fake language model's CPU milliseconds per KB of prompt: a part of about 9 KB costs 2 s.
constexpr const char* kFakeLlamaCpuMsPerKb = "220";

double cpu_secs() {
  double total = 0.0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    ::getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A recording as the capture leaves it while it runs: the header's sizes still 0.
class Recording {
 public:
  Recording(fs::path path, double secs) : path_(std::move(path)), total_(static_cast<uint64_t>(secs * 16000)) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    const char header[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0,
                             1, 0, static_cast<char>(0x80), 0x3E, 0, 0, 0, 0x7D, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a',
                             0, 0, 0, 0};
    out.write(header, sizeof header);
  }
  void grow_to(double secs) {
    const uint64_t until = std::min<uint64_t>(total_, static_cast<uint64_t>(secs * 16000));
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    for (; written_ < until; ++written_) {
      const auto v = static_cast<uint16_t>(tw::bench::square_sample(written_, static_cast<int16_t>(4000 + written_ / 480000)));
      out.put(static_cast<char>(v & 0xFF)).put(static_cast<char>(v >> 8));
    }
  }
  void stop() {
    grow_to(static_cast<double>(total_) / 16000);
    std::fstream out(path_, std::ios::binary | std::ios::in | std::ios::out);
    auto le32 = [&](std::streamoff at, uint32_t v) {
      out.seekp(at);
      for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    le32(4, static_cast<uint32_t>(36 + written_ * 2));
    le32(40, static_cast<uint32_t>(written_ * 2));
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  uint64_t total_;
  uint64_t written_ = 0;
};

struct Bench {
  fs::path root;
  std::unique_ptr<tw::core::AppState> state;

  bool recap = false;

  explicit Bench(bool real, bool with_recap = false) : recap(with_recap) {
    root = fs::temp_directory_path() / (real ? "tallywick-bench-live-real" : "tallywick-bench-live");
    fs::remove_all(root);
    auto built = tw::core::new_app_state(root / "data", {});
    if (!built) throw std::runtime_error(built.error().message());
    state = std::move(built->state);
    const auto data = root / "data";
    if (real) {
      fs::create_symlink(WHISPER_CLI, data / "bin" / "whisper-cli");
      const std::string make = std::string("/usr/bin/python3 ") + WHISPER_MODEL_SCRIPT + " " +
                               (data / "models" / "ggml-small.en.bin").string() + " >/dev/null";
      if (std::system(make.c_str()) != 0) throw std::runtime_error("the generated speech model");
    } else {
      fs::create_symlink(FAKE_WHISPER_CLI, data / "bin" / "whisper-cli");
      std::ofstream(data / "models" / "ggml-small.en-q5_1.bin") << "model";
    }
    fs::create_directories(data / "audio");
    ::setenv("OSTREVIN_API_BASE", "http://127.0.0.1:9/api", 1);
    if (recap) install_language_model(data);
  }

  // The fake local model in echo mode, the recap set to it, and speech of a meeting's
  // density (about 150 bytes per ten seconds) from the fake recogniser.
  void install_language_model(const fs::path& data) {
    fs::copy_file(FAKE_LLAMA_CLI, data / "bin" / "llama-cli");
    std::ofstream(data / "models" / std::string(tw::summary::local_model_spec(tw::records::LocalLlmModel::Phi4Mini).file_name))
        << "model";
    std::ofstream(data / "bin" / "llama_mode") << "echo";
    std::ofstream(data / "bin" / "llama_cpu_ms_per_kb") << kFakeLlamaCpuMsPerKb;
    auto settings = tw::storage::load_settings(*state->db);
    settings->summary_mode = tw::records::SummaryMode::LlmLocal;
    (void)tw::storage::save_settings(*state->db, *settings);
    std::string script = "{";
    for (int chunk = 0; chunk < 14; ++chunk) {
      script += fmt::format("{}\"chunk_{}.wav\": {{\"texts\": [", chunk == 0 ? "" : ",", chunk);
      for (int k = 0; k < 30; ++k) {
        script += fmt::format(
            "{}\"In part {} line {} the team went over the numbers for item {}, and agreed that TODO check item {} "
            "with the others before next week.\"",
            k == 0 ? "" : ",", chunk, k, 100 * chunk + k, 100 * chunk + k);
      }
      script += "]}";
    }
    script += "}";
    std::ofstream(root / "whisper_script.json") << script;
    ::setenv("FAKE_WHISPER_SCRIPT", (root / "whisper_script.json").c_str(), 1);
  }

  std::string stored_recap(int64_t id) {
    auto detail = tw::storage::get_meeting_detail(*state->db, id);
    if (!detail || !detail->recap) return "none";
    const auto& r = *detail->recap;
    std::string out = r.summary.value_or("-");
    for (const auto* list : {&r.key_points, &r.action_items, &r.decisions, &r.open_questions}) {
      out += "\n";
      for (const auto& item : *list) out += item + "|";
    }
    return out;
  }
  ~Bench() {
    if (recap) ::unsetenv("FAKE_WHISPER_SCRIPT");
    state.reset();
    fs::remove_all(root);
  }

  int64_t meeting(const fs::path& audio, double secs) {
    auto id = tw::storage::create_meeting(*state->db, "Meeting 2024-05-02 10:00", "2024-05-02T10:00:00Z");
    (void)tw::storage::finish_meeting(*state->db, *id, "2024-05-02T11:00:00Z", secs, audio.string());
    return *id;
  }

  // The stored transcript, all of it.
  std::string transcript(int64_t id) {
    auto detail = tw::storage::get_meeting_detail(*state->db, id);
    if (!detail || !detail->transcript) return "none";
    return detail->transcript->content + "\n" + tw::records::serialize_transcript_segments(detail->transcript->segments);
  }

  // Stop → notes ready, and when the transcription ended within it.
  struct Processed {
    double wall = 0.0, transcribed_at = 0.0, cpu = 0.0;
    bool ok = false;
    std::string outcome;
  };
  Processed process(int64_t id) {
    Processed p;
    const auto t0 = Clock::now();
    const double cpu0 = cpu_secs();
    auto result = tw::pipeline::process_meeting_flow(*state, id, [&](tw::records::ProcessingProgress r) {
      if (r.step == "transcribing") p.transcribed_at = 0.0;
      else if (p.transcribed_at == 0.0) p.transcribed_at = secs_since(t0);
    });
    p.wall = secs_since(t0);
    p.cpu = cpu_secs() - cpu0;
    p.ok = result && result->status == "completed";
    p.outcome = result ? result->status : result.error().message();
    return p;
  }
};

// The meeting played through its time line with the background transcription.
struct Meeting {
  double cpu = 0.0;
  int chunks = 0;
  int parts = 0;            // parts of the recap made during the meeting
  double part_wall = 0.0;   // the last part's background run
  double chunk_wall = 0.0;  // one five-minute chunk's background run
};
Meeting record(Bench& b, Recording& rec, double secs) {
  Meeting m;
  tw::live_results::open(rec.path());
  tw::pipeline::LiveTranscript live(rec.path());
  tw::pipeline::LiveRecap recap(rec.path());
  const fs::path data_dir = b.root / "data";
  const tw::transcription::WhisperEngine engine(b.state->models_dir, b.state->bin_dir);
  auto settings = tw::storage::load_settings(*b.state->db);
  const double cpu0 = cpu_secs();
  double at = 0.0;
  while (at < secs) {
    rec.grow_to(at);
    // A run that would still go on at the stop is not kept: stop there.
    if (m.chunk_wall > 0.0 && at + m.chunk_wall > secs) break;
    const auto t0 = Clock::now();
    const auto step = live.advance(engine, *settings, tw::pipeline::background_recogniser_threads());
    if (step == tw::pipeline::LiveTranscript::Step::Transcribed) {
      m.chunk_wall = secs_since(t0);
      at += m.chunk_wall;
      ++m.chunks;
    } else if (b.recap && !(m.part_wall > 0.0 && at + m.part_wall > secs)) {
      // No chunk waits: a part of the recap, as the program makes it between chunks.
      recap.refresh(live, data_dir, *b.state->db, *settings);
      const auto r0 = Clock::now();
      const auto made = recap.advance(data_dir, *settings, {}, tw::pipeline::background_recogniser_threads());
      if (made == tw::summary::AheadStep::Ran) {
        m.part_wall = secs_since(r0);
        at += m.part_wall;
        ++m.parts;
      } else {
        at += 10.0;
      }
    } else {
      at += 10.0;  // the next look, ten seconds of the meeting later
    }
  }
  m.cpu = cpu_secs() - cpu0;
  tw::live_results::close(rec.path());
  rec.stop();
  return m;
}

// The local transcription step's transcript of a recording made with the transcription
// during the meeting, against the same recording's without: where the processing stops at
// the quality gate, the transcripts are compared here.
std::string everything(const tw::transcription::TranscriptionResult& r) {
  std::string out = r.language + "|" + r.text + "\n";
  for (const auto& seg : r.segments)
    out += fmt::format("{:a} {:a} {}\n", seg.start_secs, seg.end_secs, seg.text);
  for (const auto& m : r.markers) out += fmt::format("{:a} {:a} {} {}\n", m.start_secs, m.end_secs, m.opening, m.closing);
  return out;
}
bool same_local_transcript(Bench& b, double secs) {
  Recording rec(b.root / "data" / "audio" / "compare.wav", secs);
  (void)record(b, rec, secs);
  auto settings = tw::storage::load_settings(*b.state->db);
  tw::transcription::WhisperEngine engine(b.state->models_dir, b.state->bin_dir);
  auto step = [&] {
    const int64_t id = b.meeting(rec.path(), secs);
    return tw::pipeline::local_whisper_step(engine, *b.state->db, rec.path(), *settings,
                                            tw::pipeline::full_requested_language(*settings), id, false,
                                            tw::core::PipelineProgress(nullptr, id), 5);
  };
  auto with_live = step();
  auto alone = step();  // the first run used and removed what the meeting made
  return with_live && alone && with_live->result && alone->result &&
         everything(*with_live->result) == everything(*alone->result);
}

void run_case(benchmark::State& bench, bool real, double minutes, bool recap = false) {
  Bench b(real, recap);
  if (!real) ::setenv("FAKE_WHISPER_CPU_MS_PER_SEC", kFakeCpuMsPerSec, 1);
  const double secs = minutes * 60.0;
  for (auto _ : bench) {
    // A first run warms what every run uses (the program files, the database).
    Recording warm(b.root / "data" / "audio" / "warm.wav", 60.0);
    warm.stop();
    (void)b.process(b.meeting(warm.path(), 60.0));
    // Before: everything after the stop.
    Recording plain(b.root / "data" / "audio" / "before.wav", secs);
    plain.stop();
    const int64_t before_id = b.meeting(plain.path(), secs);
    const auto before = b.process(before_id);
    // After: the meeting first.
    Recording live(b.root / "data" / "audio" / "after.wav", secs);
    const Meeting meeting = record(b, live, secs);
    const int64_t after_id = b.meeting(live.path(), secs);
    const auto after = b.process(after_id);
    // The generated model of the real recogniser says one phrase in every window, which the
    // quality gate stops: both runs end there, after the same work.
    const bool same_end = before.outcome == after.outcome && (before.ok || real);
    if (!same_end) {
      static std::string why;
      why = "a processing run did not complete: " + before.outcome + " / " + after.outcome;
      bench.SkipWithError(why.c_str());
      return;
    }
    // The goal's yardstick: the last five minutes transcribed alone, and the steps after
    // the transcription.
    Recording last(b.root / "data" / "audio" / "last.wav", 300.0);
    last.stop();
    const auto five = b.process(b.meeting(last.path(), 300.0));
    const double yardstick = five.transcribed_at + (after.wall - after.transcribed_at);
    bench.counters["before_stop_to_notes_s"] = before.wall;
    bench.counters["after_stop_to_notes_s"] = after.wall;
    bench.counters["after_vs_before"] = after.wall / before.wall;
    bench.counters["last_chunk_plus_rest_s"] = yardstick;
    bench.counters["after_vs_goal"] = after.wall / yardstick;
    bench.counters["chunks_during_meeting"] = meeting.chunks;
    bench.counters["completed"] = after.ok ? 1 : 0;
    bench.counters["same_transcript"] =
        real ? (same_local_transcript(b, secs) ? 1 : 0) : (b.transcript(before_id) == b.transcript(after_id) ? 1 : 0);
    if (recap) {
      bench.counters["recap_parts_during_meeting"] = meeting.parts;
      bench.counters["same_recap"] = b.stored_recap(before_id) == b.stored_recap(after_id) ? 1 : 0;
    }
    bench.counters["cpu_before_s"] = before.cpu;
    bench.counters["cpu_meeting_s"] = meeting.cpu;
    bench.counters["cpu_after_stop_s"] = after.cpu;
    bench.counters["cpu_meeting_plus_stop_vs_before"] = (meeting.cpu + after.cpu) / before.cpu;
  }
}

void BM_LiveTranscript_FakeRecogniser(benchmark::State& bench) {
  run_case(bench, false, static_cast<double>(bench.range(0)));
}
BENCHMARK(BM_LiveTranscript_FakeRecogniser)
    ->ArgName("minutes")
    ->Arg(5)
    ->Arg(30)
    ->Arg(60)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_LiveTranscriptAndRecap_FakeModels(benchmark::State& bench) {
  run_case(bench, false, static_cast<double>(bench.range(0)), true);
}
BENCHMARK(BM_LiveTranscriptAndRecap_FakeModels)
    ->ArgName("minutes")
    ->Arg(30)
    ->Arg(60)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_LiveTranscript_RealWhisperCli(benchmark::State& bench) {
  if (!fs::exists(WHISPER_CLI)) {
    bench.SkipWithError("whisper-cli is not built (scripts/setup)");
    return;
  }
  ::unsetenv("FAKE_WHISPER_CPU_MS_PER_SEC");
  run_case(bench, true, static_cast<double>(bench.range(0)));
}
BENCHMARK(BM_LiveTranscript_RealWhisperCli)->ArgName("minutes")->Arg(7)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
