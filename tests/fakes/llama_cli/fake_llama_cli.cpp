// Fake `llama-cli`. Tests copy it into a folder as "llama-cli" and script it through files
// in that folder:
//   llama_stdout.txt     printed on standard output (the model's answer)
//   llama_stderr.txt     printed on standard error
//   llama_exit_code      exit status (default 0)
//   llama_sleep_ms       how long to work before answering (a run the test cuts short)
// It records, in the same folder:
//   llama_argv.json      its arguments after argv[0], as a JSON array of strings
//   llama_prompt.txt     the prompt, read from -f/--file (one trailing line feed dropped, as
//                        the real tool does) or taken from -p/--prompt
//   llama_prompt_mode    the permission bits of the prompt file, in octal
// Like the real tool it refuses unknown options and a model file it cannot open.
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
  const fs::path self(argv[0]);
  const fs::path dir = self.has_parent_path() ? self.parent_path() : fs::path(".");

  std::vector<std::string> args(argv + 1, argv + argc);
  spit(dir / "llama_argv.json", nlohmann::json(args).dump());

  const std::set<std::string> with_value = {"-m", "--model", "-t", "--threads", "-n", "--n-predict", "-c",
                                            "--ctx-size", "--temp", "--repeat-penalty", "-p", "--prompt",
                                            "-f", "--file", "-lv", "--log-verbosity"};
  const std::set<std::string> flags = {"--log-disable", "--no-display-prompt", "--simple-io", "-no-cnv"};

  std::string model;
  std::string prompt;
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

  std::ifstream model_file(model, std::ios::binary);
  if (model.empty() || !model_file) {
    std::fprintf(stderr, "llama_model_load: error loading model: failed to open %s\n", model.c_str());
    return 1;
  }

  bool have_sleep = false;
  const std::string sleep_ms = slurp(dir / "llama_sleep_ms", &have_sleep);
  if (have_sleep && !sleep_ms.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(sleep_ms)));

  const std::string out = slurp(dir / "llama_stdout.txt");
  std::fwrite(out.data(), 1, out.size(), stdout);
  const std::string err = slurp(dir / "llama_stderr.txt");
  std::fwrite(err.data(), 1, err.size(), stderr);
  bool have_code = false;
  const std::string code = slurp(dir / "llama_exit_code", &have_code);
  return have_code && !code.empty() ? std::stoi(code) : 0;
}
