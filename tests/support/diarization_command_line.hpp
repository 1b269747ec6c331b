// The command line of sherpa-onnx-offline-speaker-diarization, shared by the tests' own
// program on the real library and the fake that stands in where a failure is needed:
// Kaldi-style "--key=value" options (keys lower-cased, "_" read as "-"), options only
// before the first argument that does not start with "--", exactly one WAV file after
// them, and exit code 255 with the usage for anything the toolkit's program refuses.
#pragma once

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace tw::test::diarization {

// What the program runs with; the defaults are the toolkit's.
struct Options {
  std::string segmentation_model;
  int32_t segmentation_threads = 1;
  bool segmentation_debug = false;
  std::string segmentation_provider = "cpu";
  std::string embedding_model;
  int32_t embedding_threads = 1;
  bool embedding_debug = false;
  std::string embedding_provider = "cpu";
  int32_t num_clusters = -1;
  float cluster_threshold = 0.5f;
  float min_duration_on = 0.3f;
  float min_duration_off = 0.5f;
  bool print_args = true;
  std::string config_file;
  bool help = false;
  std::vector<std::string> positional;
};

// The toolkit's own refusal code: exit(-1).
inline constexpr int kRefused = 255;

inline std::string format_float(float v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// The configuration line the program prints first on standard output.
inline std::string config_line(const Options& o) {
  std::ostringstream os;
  os << "OfflineSpeakerDiarizationConfig(segmentation=OfflineSpeakerSegmentationModelConfig("
     << "pyannote=OfflineSpeakerSegmentationPyannoteModelConfig(model=\"" << o.segmentation_model << "\"), "
     << "num_threads=" << o.segmentation_threads << ", debug=" << (o.segmentation_debug ? "True" : "False")
     << ", provider=\"" << o.segmentation_provider << "\"), "
     << "embedding=SpeakerEmbeddingExtractorConfig(model=\"" << o.embedding_model << "\", "
     << "num_threads=" << o.embedding_threads << ", debug=" << (o.embedding_debug ? "True" : "False")
     << ", provider=\"" << o.embedding_provider << "\"), "
     << "clustering=FastClusteringConfig(num_clusters=" << o.num_clusters
     << ", threshold=" << format_float(o.cluster_threshold) << "), "
     << "min_duration_on=" << format_float(o.min_duration_on)
     << ", min_duration_off=" << format_float(o.min_duration_off) << ")";
  return os.str();
}

inline void print_usage() {
  std::cerr << "\nOffline/Non-streaming speaker diarization\n"
               "Usage: sherpa-onnx-offline-speaker-diarization [options] <file.wav>\n\n"
               "Options:\n"
               "  --clustering.cluster-threshold : distance threshold when the count is not given (float, default = 0.5)\n"
               "  --clustering.num-clusters      : number of speakers; above 0 the threshold is ignored (int, default = -1)\n"
               "  --embedding.debug              : print model information (bool, default = false)\n"
               "  --embedding.model              : speaker embedding model (string, default = \"\")\n"
               "  --embedding.num-threads        : threads of the embedding model (int, default = 1)\n"
               "  --embedding.provider           : cpu (string, default = \"cpu\")\n"
               "  --min-duration-off             : merge gaps shorter than this (float, default = 0.5)\n"
               "  --min-duration-on              : drop segments shorter than this (float, default = 0.3)\n"
               "  --segmentation.debug           : print model information (bool, default = false)\n"
               "  --segmentation.num-threads     : threads of the segmentation model (int, default = 1)\n"
               "  --segmentation.provider        : cpu (string, default = \"cpu\")\n"
               "  --segmentation.pyannote-model  : pyannote segmentation model (string, default = \"\")\n\n"
               "Standard options:\n"
               "  --config                       : configuration file to read (string, default = \"\")\n"
               "  --help                         : print out usage message (bool, default = false)\n"
               "  --print-args                   : print the command line arguments (bool, default = true)\n\n";
}

namespace detail {

// An option refused: the message (after the usage where the toolkit prints it), exit 255.
[[noreturn]] inline void refuse(const std::string& message, bool with_usage) {
  if (with_usage) print_usage();
  std::cerr << message << "\n";
  std::exit(kRefused);
}

inline std::string normalize_key(const std::string& key) {
  std::string out;
  for (char c : key) out += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

inline std::string trim(const std::string& s) {
  const char* white = " \t\n\r\f\v";
  auto last = s.find_last_not_of(white);
  if (last == std::string::npos) return {};
  return s.substr(s.find_first_not_of(white), last - s.find_first_not_of(white) + 1);
}

struct Split {
  std::string key, value;
  bool has_equal = false;
};

inline Split split_long_arg(const std::string& arg) {
  auto eq = arg.find('=');
  if (eq == std::string::npos) return {normalize_key(arg.substr(2)), "", false};
  if (eq == 2) refuse("Invalid option (no key): " + arg, true);
  return {normalize_key(arg.substr(2, eq - 2)), trim(arg.substr(eq + 1)), true};
}

inline bool to_bool(std::string v) {
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v == "true" || v == "t" || v == "1" || v.empty()) return true;
  if (v == "false" || v == "f" || v == "0") return false;
  refuse("Invalid format for boolean argument [expected true or false]: " + v, true);
}

inline int32_t to_int(const std::string& v) {
  const char* begin = v.c_str();
  char* end = nullptr;
  errno = 0;
  long long i = std::strtoll(begin, &end, 10);
  if (end != begin) {
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
  }
  if (end == begin || *end != '\0' || errno != 0 || i < std::numeric_limits<int32_t>::min() ||
      i > std::numeric_limits<int32_t>::max()) {
    refuse("Invalid integer option \"" + v + "\"", false);
  }
  return static_cast<int32_t>(i);
}

inline float to_float(const std::string& v) {
  std::istringstream is(v);
  float f = 0.0f;
  is >> f;
  if (is.fail()) refuse("Invalid floating-point option \"" + v + "\"", false);
  return f;
}

// False for a key the program does not know.
inline bool set_option(Options& o, const Split& s) {
  using Bool = bool Options::*;
  using Int = int32_t Options::*;
  using Float = float Options::*;
  using Text = std::string Options::*;
  static const std::map<std::string, std::variant<Bool, Int, Float, Text>> table{
      {"segmentation.pyannote-model", &Options::segmentation_model},
      {"segmentation.num-threads", &Options::segmentation_threads},
      {"segmentation.debug", &Options::segmentation_debug},
      {"segmentation.provider", &Options::segmentation_provider},
      {"embedding.model", &Options::embedding_model},
      {"embedding.num-threads", &Options::embedding_threads},
      {"embedding.debug", &Options::embedding_debug},
      {"embedding.provider", &Options::embedding_provider},
      {"clustering.num-clusters", &Options::num_clusters},
      {"clustering.cluster-threshold", &Options::cluster_threshold},
      {"min-duration-on", &Options::min_duration_on},
      {"min-duration-off", &Options::min_duration_off},
      {"config", &Options::config_file},
      {"print-args", &Options::print_args},
      {"help", &Options::help},
  };
  auto it = table.find(s.key);
  if (it == table.end()) return false;
  if (auto* b = std::get_if<Bool>(&it->second)) {
    if (s.has_equal && s.value.empty()) refuse("Invalid option --" + s.key + "=", false);
    o.*(*b) = to_bool(s.value);
  } else if (auto* i = std::get_if<Int>(&it->second)) {
    o.*(*i) = to_int(s.value);
  } else if (auto* f = std::get_if<Float>(&it->second)) {
    o.*(*f) = to_float(s.value);
  } else if (auto* t = std::get_if<Text>(&it->second)) {
    if (!s.has_equal) refuse("Invalid option --" + s.key + " (option format is --x=y).", false);
    o.*(*t) = s.value;
  }
  return true;
}

inline void read_config_file(Options& o, const std::string& file) {
  std::ifstream in(file);
  if (!in.good()) refuse("Cannot open config file: " + file, false);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    line = trim(line);
    if (line.empty()) continue;
    if (line.rfind("--", 0) != 0) {
      refuse("Reading config file " + file + ": line " + std::to_string(number) +
                 " does not look like a line from a sherpa-onnx command-line program's config file",
             false);
    }
    if (!set_option(o, split_long_arg(line))) {
      refuse("Invalid option " + line + " in config file " + file + ": line " + std::to_string(number), true);
    }
  }
}

}  // namespace detail

// Reads the command line as the toolkit's program does; refusals end the process. The
// command line is echoed on standard error unless --print-args=false or `echo` is false.
inline Options parse(int argc, char** argv, bool echo = true) {
  Options o;
  // First pass, over every argument: configuration files and --help.
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--", 2) != 0) continue;
    if (std::strcmp(argv[i], "--") == 0) break;
    auto s = detail::split_long_arg(argv[i]);
    if (s.key == "config") {
      detail::read_config_file(o, s.value);
    } else if (s.key == "help") {
      print_usage();
      std::exit(0);
    }
  }
  // Second pass: options up to the first argument that is not one.
  int i = 1;
  bool double_dash = false;
  for (; i < argc; ++i) {
    if (std::strncmp(argv[i], "--", 2) != 0) break;
    if (std::strcmp(argv[i], "--") == 0) {
      ++i;
      double_dash = true;
      break;
    }
    if (!detail::set_option(o, detail::split_long_arg(argv[i]))) {
      detail::refuse(std::string("Invalid option ") + argv[i], true);
    }
  }
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0 && !double_dash) {
      double_dash = true;
    } else {
      o.positional.emplace_back(argv[i]);
    }
  }
  if (o.print_args && echo) {
    for (int j = 0; j < argc; ++j) std::cerr << argv[j] << ' ';
    std::cerr << '\n';
  }
  return o;
}

inline bool file_exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

// The toolkit's configuration checks, made after the configuration line is printed; a
// refusal prints the usage and "Errors in config!" and ends the process with 255.
inline void validate(const Options& o) {
  auto fail = [](const std::string& why) {
    std::cerr << why << "\n";
    print_usage();
    std::cerr << "Errors in config!\n";
    std::exit(kRefused);
  };
  if (o.segmentation_threads < 1) {
    fail("num_threads should be > 0. Given " + std::to_string(o.segmentation_threads));
  }
  if (o.segmentation_model.empty()) fail("You have to provide at least one speaker segmentation model");
  if (!file_exists(o.segmentation_model)) {
    fail("Pyannote segmentation model: '" + o.segmentation_model + "' does not exist");
  }
  if (o.embedding_model.empty()) fail("Please provide a speaker embedding extractor model");
  if (!file_exists(o.embedding_model)) {
    fail("speaker embedding extractor model: '" + o.embedding_model + "' does not exist");
  }
  if (o.num_clusters < 1 && o.cluster_threshold < 0) fail("Please provide either num_clusters or threshold");
  if (o.min_duration_on < 0) fail("min_duration_on " + format_float(o.min_duration_on) + " is negative");
  if (o.min_duration_off < 0) fail("min_duration_off " + format_float(o.min_duration_off) + " is negative");
}

// Exactly one WAV file after the options, else "Error: Please provide exactly 1 wave file."
inline const std::string& wave_file(const Options& o) {
  if (o.positional.size() != 1) {
    std::cerr << "Error: Please provide exactly 1 wave file.\n\n";
    print_usage();
    std::exit(kRefused);
  }
  return o.positional.front();
}

}  // namespace tw::test::diarization
