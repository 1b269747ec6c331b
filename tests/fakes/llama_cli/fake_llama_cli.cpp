// Fake `llama-cli`. Tests copy it into a folder as "llama-cli" and script it through files
// in that folder:
//   llama_stdout.txt     printed on standard output (the model's answer)
//   llama_stderr.txt     printed on standard error
//   llama_exit_code      exit status (default 0)
//   llama_sleep_ms       how long to work before answering (a run the test cuts short)
//   llama_bytes_per_token  when present, the prompt counts one token per that many bytes
//                        (and one for the start), and a prompt longer than the context
//                        (--ctx-size, less 4) is refused as the real tool refuses it
//   llama_cpu_ms_per_kb  processor time spent per 1024 bytes of prompt before answering
//                        (the prompt's reading, which a real model's cost follows)
//   llama_mode           "echo": the answer is made from the prompt instead of
//                        llama_stdout.txt: for a transcript, the summary "Part <first time>
//                        to <last time>.", the key point "Covers <first> to <last>", and
//                        every "TODO <words>.", "DECIDED <words>." and "ASK <words>?" of the
//                        transcript as an action item, decision and open question (nothing
//                        at all when every line says "CHATTER"); for the
//                        notes of parts, the summary "Whole meeting from <n> notes." where n
//                        counts the lines that start with "Part"
// It records, in the same folder:
//   llama_argv.json      its arguments after argv[0], as a JSON array of strings
//   llama_prompt.txt     the prompt, read from -f/--file (one trailing line feed dropped, as
//                        the real tool does) or taken from -p/--prompt
//   llama_prompt_mode    the permission bits of the prompt file, in octal
//   llama_runs.jsonl     one line per run: {"argv": [...], "prompt": "..."}
// Like the real tool it refuses unknown options and a model file it cannot open.
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p, bool* ok = nullptr) {
  std::ifstream in(p, std::ios::binary);
  if (ok) *ok = static_cast<bool>(in);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// Every "<marker> <words><end>" in the text, the words alone.
std::vector<std::string> marked(const std::string& text, const std::string& marker, char end) {
  std::vector<std::string> out;
  for (std::size_t at = text.find(marker + " "); at != std::string::npos; at = text.find(marker + " ", at + 1)) {
    const std::size_t from = at + marker.size() + 1;
    const std::size_t to = text.find(end, from);
    if (to == std::string::npos) break;
    out.push_back(text.substr(from, to - from));
  }
  return out;
}

// The answer of the "echo" mode.
std::string echo_answer(const std::string& prompt) {
  nlohmann::json answer = {{"key_points", nlohmann::json::array()},
                           {"action_items", nlohmann::json::array()},
                           {"decisions", nlohmann::json::array()},
                           {"open_questions", nlohmann::json::array()}};
  const std::string begin = "--- TRANSCRIPT ---\n";
  const std::size_t t = prompt.find(begin);
  if (t == std::string::npos) {
    std::size_t notes = 0;
    std::istringstream in(prompt);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Part", 0) == 0) ++notes;
    }
    answer["summary"] = "Whole meeting from " + std::to_string(notes) + " notes.";
    return answer.dump();
  }
  const std::size_t from = t + begin.size();
  const std::string transcript = prompt.substr(from, prompt.find("\n--- END ---", from) - from);
  std::string first, last;
  std::istringstream in(transcript);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 15 && line[0] == '[') {
      if (first.empty()) first = line.substr(1, 5);
      last = line.substr(9, 5);
    }
  }
  // A part of small talk alone ("CHATTER" on every line) has nothing to note.
  bool chatter = true;
  std::istringstream lines(transcript);
  for (std::string line; std::getline(lines, line);) chatter = chatter && line.find("CHATTER") != std::string::npos;
  if (chatter) return answer.dump();
  answer["summary"] = "Part " + first + " to " + last + ".";
  answer["key_points"].push_back("Covers " + first + " to " + last);
  for (auto& item : marked(transcript, "TODO", '.')) answer["action_items"].push_back(item);
  for (auto& item : marked(transcript, "DECIDED", '.')) answer["decisions"].push_back(item);
  for (auto& item : marked(transcript, "ASK", '?')) answer["open_questions"].push_back(item);
  return answer.dump();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self(argv[0]);
  const fs::path dir = self.has_parent_path() ? self.parent_path() : fs::path(".");

  std::vector<std::string> args(argv + 1, argv + argc);
  spit(dir / "llama_argv.json", nlohmann::json(args).dump());

  const std::set<std::string> with_value = {"-m", "--model", "-t", "--threads", "-n", "--n-predict", "-c",
                                            "--ctx-size", "--temp", "--repeat-penalty", "-p", "--prompt",
                                            "-f", "--file", "-lv", "--log-verbosity"};
  const std::set<std::string> flags = {"--log-disable", "--no-display-prompt", "--simple-io", "-no-cnv", "--no-escape"};

  std::string model;
  std::string prompt;
  long long ctx = 4096;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (flags.count(a)) continue;
    if (!with_value.count(a)) {
      std::fprintf(stderr, "error: invalid argument: %s\n", a.c_str());
      return 1;
    }
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "error: expected value for argument: %s\n", a.c_str());
      return 1;
    }
    const std::string& v = args[++i];
    if (a == "-m" || a == "--model") {
      model = v;
    } else if (a == "-c" || a == "--ctx-size") {
      ctx = std::stoll(v);
    } else if (a == "-p" || a == "--prompt") {
      prompt = v;
    } else if (a == "-f" || a == "--file") {
      bool ok = false;
      prompt = slurp(v, &ok);
      if (!ok) {
        std::fprintf(stderr, "error: failed to open file '%s'\n", v.c_str());
        return 1;
      }
      if (!prompt.empty() && prompt.back() == '\n') prompt.pop_back();
      struct stat st {};
      if (::stat(v.c_str(), &st) == 0) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
        spit(dir / "llama_prompt_mode", mode);
      }
    }
  }
  spit(dir / "llama_prompt.txt", prompt);
  {
    std::ofstream runs(dir / "llama_runs.jsonl", std::ios::binary | std::ios::app);
    runs << nlohmann::json({{"argv", args}, {"prompt", prompt}}).dump() << "\n";
  }

  std::ifstream model_file(model, std::ios::binary);
  if (model.empty() || !model_file) {
    std::fprintf(stderr, "llama_model_load: error loading model: failed to open %s\n", model.c_str());
    return 1;
  }

  bool have_sleep = false;
  const std::string sleep_ms = slurp(dir / "llama_sleep_ms", &have_sleep);
  if (have_sleep && !sleep_ms.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(sleep_ms)));

  bool have_cpu = false;
  const std::string cpu_ms = slurp(dir / "llama_cpu_ms_per_kb", &have_cpu);
  if (have_cpu && !cpu_ms.empty()) {
    const double want = std::stod(cpu_ms) * static_cast<double>(prompt.size()) / 1024.0 / 1000.0;
    const std::clock_t start = std::clock();
    volatile unsigned long spin = 0;
    while (static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC < want) ++spin;
  }

  bool counted = false;
  const std::string bytes_per_token = slurp(dir / "llama_bytes_per_token", &counted);
  if (counted && !bytes_per_token.empty()) {
    const double per = std::stod(bytes_per_token);
    const auto tokens = static_cast<long long>(std::ceil(static_cast<double>(prompt.size()) / per)) + 1;
    if (tokens > ctx - 4) {
      std::fprintf(stderr, "main: prompt is too long (%lld tokens, max %lld)\n", tokens, ctx - 4);
      return 1;
    }
  }

  bool have_mode = false;
  const std::string mode = slurp(dir / "llama_mode", &have_mode);
  const std::string out = have_mode && mode == "echo" ? echo_answer(prompt) : slurp(dir / "llama_stdout.txt");
  std::fwrite(out.data(), 1, out.size(), stdout);
  const std::string err = slurp(dir / "llama_stderr.txt");
  std::fwrite(err.data(), 1, err.size(), stderr);
  bool have_code = false;
  const std::string code = slurp(dir / "llama_exit_code", &have_code);
  return have_code && !code.empty() ? std::stoi(code) : 0;
}
