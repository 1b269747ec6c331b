// Fake whisper-cli for tests. Parses the recogniser's options, records what it was given
// and writes "<input or -of>.json" in whisper.cpp's full JSON form.
//
// Environment:
//   FAKE_WHISPER_RECORD   file to write {"argv", "cwd", "nice", "audio_samples"} to
//   FAKE_WHISPER_MODE     ok (default) | fail | fail-after-json | nothing | stem-json |
//                         invalid-json | sleep
//   FAKE_WHISPER_JSON     file whose content is written as the JSON output
//   FAKE_WHISPER_STDERR   text written to stderr on failure (and in mode nothing);
//                         FAKE_WHISPER_EXIT the failure's code
//   FAKE_WHISPER_STDOUT   text printed to stdout instead of the usual timestamp lines
//   FAKE_WHISPER_SLEEP_MS sleep first (mode sleep)
//   FAKE_WHISPER_LOG      file that gets one JSON line per run appended: {"file", "prompt",
//                         "samples", "rate", "channels", "start_ns", "end_ns"} (the input's own
//                         rate and channels; steady clock, comparable across runs), with
//                         "language" (-l) and "model" (the -m file's name)
//   FAKE_WHISPER_SCRIPT   JSON file of per-input behaviour keyed by the input's file name
//                         ("chunk_2.wav", or "*_budget.wav" for any name ending so, the longest such):
//                         {"mode": "fail"} and/or {"texts": [...]}, the texts
//                         used in turn for the generated segments instead of "Segment k."
//                         {"gather": {"group": "a", "count": 4}} holds the run until that
//                         many runs of group "a" are under way (FAKE_WHISPER_GATHER_DIR)
//                         {"remove": {"path": P, "once": F}} removes folder P with all in it
//                         before the output is written, unless file F exists (made then)
//   FAKE_WHISPER_CPU_MS_PER_SEC  busy CPU time spent per second of input audio
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// Samples declared by the data chunk of a WAV file (any layout), counted as the real tool
// counts them after it has resampled the file to 16 kHz mono; or -1. The file's own rate
// and channels go to `rate_out` and `channels_out`.
long long wav_samples(const std::string& path, unsigned long long* rate_out = nullptr,
                      unsigned* channels_out = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return -1;
  char riff[12];
  if (!in.read(riff, 12) || std::memcmp(riff, "RIFF", 4) != 0) return -1;
  unsigned bits = 16, channels = 1;
  unsigned long long rate = 16000;
  for (;;) {
    unsigned char head[8];
    if (!in.read(reinterpret_cast<char*>(head), 8)) return -1;
    unsigned size = head[4] | (head[5] << 8) | (head[6] << 16) | (unsigned(head[7]) << 24);
    if (std::memcmp(head, "fmt ", 4) == 0) {
      std::vector<unsigned char> f(size);
      in.read(reinterpret_cast<char*>(f.data()), size);
      channels = f[2] | (f[3] << 8);
      rate = f[4] | (f[5] << 8) | (f[6] << 16) | (static_cast<unsigned long long>(f[7]) << 24);
      bits = f[14] | (f[15] << 8);
      if (size % 2) in.ignore(1);
    } else if (std::memcmp(head, "data", 4) == 0) {
      const unsigned long long frames = size / (bits / 8) / channels;
      if (rate_out) *rate_out = rate;
      if (channels_out) *channels_out = channels;
      return rate == 16000 || rate == 0 ? static_cast<long long>(frames) : static_cast<long long>(frames * 16000 / rate);
    } else {
      in.ignore(size + size % 2);
    }
  }
}

std::string stamp(long long ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld,%03lld", ms / 3600000, ms / 60000 % 60,
                ms / 1000 % 60, ms % 1000);
  return buf;
}

nlohmann::json token(const std::string& text, long long from, long long to, int id) {
  return {{"text", text},
          {"timestamps", {{"from", stamp(from)}, {"to", stamp(to)}}},
          {"offsets", {{"from", from}, {"to", to}}},
          {"id", id},
          {"p", 0.9},
          {"t_dtw", -1}};
}

long long steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Thread CPU time, so the work stays fixed whatever else the machine runs.
long long cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

void burn_cpu(long long ns) {
  const long long until = cpu_ns() + ns;
  volatile unsigned long long x = 1;
  while (cpu_ns() < until) {
    for (int i = 0; i < 10000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  }
}

// One segment per started 10 s of audio: " Segment k." (or the scripted texts in turn)
// with its word tokens.
nlohmann::json generated_output(const std::string& model, const std::string& lang,
                                long long samples, bool full, const nlohmann::json& texts) {
  nlohmann::json segs = nlohmann::json::array();
  long long total_ms = samples > 0 ? samples * 1000 / 16000 : 0;
  for (long long k = 0, from = 0; from < total_ms; ++k, from += 10000) {
    long long to = std::min(total_ms, from + 10000);
    std::string text = " Segment " + std::to_string(k) + ".";
    if (texts.is_array() && !texts.empty()) text = " " + texts[k % texts.size()].get<std::string>();
    nlohmann::json seg = {{"timestamps", {{"from", stamp(from)}, {"to", stamp(to)}}},
                          {"offsets", {{"from", from}, {"to", to}}},
                          {"text", text}};
    if (full) {
      // One token per word, spread evenly over the segment.
      std::vector<std::string> words;
      std::istringstream in(text);
      for (std::string w; in >> w;) words.push_back(" " + w);
      nlohmann::json tokens = nlohmann::json::array({token("[_BEG_]", from, from, 50364)});
      const long long n = static_cast<long long>(words.size());
      for (long long i = 0; i < n; ++i) {
        tokens.push_back(token(words[i], from + (to - from) * i / n, from + (to - from) * (i + 1) / n,
                               1001 + static_cast<int>(i)));
      }
      seg["tokens"] = tokens;
    }
    segs.push_back(seg);
  }
  return {{"systeminfo", "AVX = 1 | fake"},
          {"model", {{"type", "fake"}, {"multilingual", lang != "en"}}},
          {"params", {{"model", model}, {"language", lang}, {"translate", false}}},
          {"result", {{"language", lang == "auto" ? "en" : lang}}},
          {"transcription", segs}};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const long long started_ns = steady_ns();
  std::string model, input, lang = "en", out_base, prompt;
  bool json = false, full = false, no_prints = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : ""; };
    if (a == "-m" || a == "--model") model = value();
    else if (a == "-f" || a == "--file") input = value();
    else if (a == "-l" || a == "--language") lang = value();
    else if (a == "-of" || a == "--output-file") out_base = value();
    else if (a == "-oj" || a == "--output-json") json = true;
    else if (a == "-ojf" || a == "--output-json-full") json = full = true;
    else if (a == "-np" || a == "--no-prints") no_prints = true;
    else if (a == "-t" || a == "--threads" || a == "--temperature" || a == "--no-speech-thold" ||
             a == "--entropy-thold" || a == "--logprob-thold" || a == "--word-thold" ||
             a == "-wt" || a == "-et" || a == "-lpt" || a == "-tp")
      value();
    else if (a == "--prompt") prompt = value();
  }
  unsigned long long input_rate = 0;
  unsigned input_channels = 0;
  long long samples = input.empty() ? -1 : wav_samples(input, &input_rate, &input_channels);

  if (auto record = env("FAKE_WHISPER_RECORD"); !record.empty()) {
    nlohmann::json r = {{"argv", args},
                        {"cwd", std::filesystem::current_path().string()},
                        {"nice", getpriority(PRIO_PROCESS, 0)},
                        {"audio_samples", samples}};
    std::ofstream(record) << r.dump();
  }
  if (!no_prints) std::cerr << "whisper_init_from_file_with_params_no_state: loading model\n";

  std::string mode = env("FAKE_WHISPER_MODE", "ok");
  nlohmann::json scripted = nlohmann::json::object();
  if (auto script = env("FAKE_WHISPER_SCRIPT"); !script.empty()) {
    std::ifstream in(script);
    auto all = nlohmann::json::parse(in, nullptr, false);
    const std::string name = std::filesystem::path(input).filename().string();
    if (all.is_object() && all.contains(name)) {
      scripted = all[name];
    } else if (all.is_object()) {
      // "*tail": any input whose name ends with tail (names the caller makes up itself);
      // the longest matching tail wins.
      size_t best = 0;
      for (const auto& [key, value] : all.items())
        if (key.size() > best && key[0] == '*' && name.ends_with(key.substr(1))) {
          best = key.size();
          scripted = value;
        }
    }
  }
  if (scripted.contains("mode")) mode = scripted["mode"].get<std::string>();
  if (auto per_sec = env("FAKE_WHISPER_CPU_MS_PER_SEC"); !per_sec.empty() && samples > 0) {
    burn_cpu(static_cast<long long>(std::atof(per_sec.c_str()) * 1e6 * static_cast<double>(samples) / 16000.0));
  }
  auto log_run = [&] {
    if (auto log = env("FAKE_WHISPER_LOG"); !log.empty()) {
      nlohmann::json line = {{"file", std::filesystem::path(input).filename().string()},
                             {"prompt", prompt},
                             {"samples", samples},
                             {"rate", input_rate},
                             {"channels", input_channels},
                             {"language", lang},
                             {"model", std::filesystem::path(model).filename().string()},
                             {"start_ns", started_ns},
                             {"end_ns", steady_ns()}};
      std::ofstream(log, std::ios::app) << line.dump() << "\n";
    }
  };
  // A gathering: this run waits (up to 20 s) until `count` runs of its group are under way,
  // so a test sees runs overlap however unevenly a loaded machine starts them.
  if (scripted.contains("gather")) {
    const auto folder = std::filesystem::path(env("FAKE_WHISPER_GATHER_DIR", "/tmp")) /
                        scripted["gather"].value("group", std::string("all"));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / std::to_string(getpid()));
    const auto count = scripted["gather"].value("count", 1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      auto it = std::filesystem::directory_iterator(folder);
      if (std::distance(it, std::filesystem::directory_iterator()) >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(env("FAKE_WHISPER_SLEEP_MS", "200").c_str())));
  }
  if (model.empty() || !std::filesystem::exists(model)) {
    std::cerr << "error: failed to initialize whisper context\n";
    return 3;
  }
  if (input.empty() || samples < 0) {
    std::cerr << "error: input file not found '" << input << "'\n";
    return 2;
  }

  std::string json_text;
  if (auto fixed = env("FAKE_WHISPER_JSON"); !fixed.empty()) {
    std::ifstream in(fixed, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    json_text = ss.str();
  } else {
    json_text = generated_output(model, lang, samples, full, scripted.value("texts", nlohmann::json())).dump(2);
  }
  if (mode == "invalid-json") json_text = "{\"transcription\": [";

  if (scripted.contains("remove")) {
    const std::filesystem::path once = scripted["remove"].value("once", std::string());
    if (!std::filesystem::exists(once)) {
      std::ofstream(once) << "removed";
      // Another worker may be creating a file in the folder meanwhile, which leaves it
      // standing ("not empty"): a clean-up of the temporary folder removes it in the end.
      const std::filesystem::path gone = scripted["remove"].value("path", std::string());
      std::error_code ec;
      for (int i = 0; i < 100 && std::filesystem::exists(gone, ec); ++i) std::filesystem::remove_all(gone, ec);
    }
  }
  std::filesystem::path out = (out_base.empty() ? input : out_base) + ".json";
  if (mode == "stem-json") out = std::filesystem::path(input).replace_extension("json");
  bool write_json = json && mode != "nothing" && mode != "fail";
  if (write_json) std::ofstream(out, std::ios::binary) << json_text;

  log_run();
  if (mode == "fail" || mode == "fail-after-json") {
    std::cerr << env("FAKE_WHISPER_STDERR", "whisper: fake failure");
    return std::atoi(env("FAKE_WHISPER_EXIT", "1").c_str());
  }
  // As the real program does after an input it could not read: its complaint, then exit 0.
  if (mode == "nothing") std::cerr << env("FAKE_WHISPER_STDERR");
  if (auto text = env("FAKE_WHISPER_STDOUT"); !text.empty() || mode == "nothing") {
    std::cout << text;
  } else {
    std::cout << "[00:00:00.000 --> 00:00:10.000]   Segment 0.\n";
  }
  return 0;
}
