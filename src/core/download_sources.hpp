// Where the model, tool and sidecar downloads come from: the base addresses and the
// optional SHA-256 digests of config/tallywick.json ("downloads"), built into the program.
// The application state carries a copy, so tests point it at a loopback hub.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tw::core {

struct DownloadSources {
  // The speech-model repository; ends with "/", files below "resolve/main/".
  std::string whisper_model_repository;
  // The publisher account of the two local language models; ends with "/".
  std::string llm_publisher;
  // The diarisation toolkit's and the maker's release bases ("/releases/download/..." follows).
  std::string diarization_releases;
  std::string sidecar_releases;
  // Expected SHA-256 (lower-case hex) by file or asset name; a name without one is not checked.
  std::map<std::string, std::string, std::less<>> sha256;
  // Expected sizes in bytes by file or asset name: a longer body is refused, a shorter one
  // fails the size check. A name without one has the cap of its kind instead.
  std::map<std::string, uint64_t, std::less<>> sizes;
  // A download that moves no bytes for this long fails; a slow one that moves goes on.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  // Tests only: a certificate (PEM) trusted besides the system's, for a loopback https hub.
  std::optional<std::filesystem::path> extra_ca_file;

  std::optional<std::string> digest_for(std::string_view name) const;
  std::optional<uint64_t> size_for(std::string_view name) const;
};

// The values built into the program from config/tallywick.json.
const DownloadSources& builtin_download_sources();

// Reads the "downloads" object of the configuration.
std::expected<DownloadSources, std::string> parse_download_sources(std::string_view json_text);

// The environment variable through which browser tests point the running program at a
// loopback model hub: a "downloads" object as in the configuration.
inline constexpr const char* kTestDownloadSourcesVar = "TALLYWICK_TEST_DOWNLOADS";

// Reads such an object, accepted only when every base address is http or https on a
// loopback host, so the variable can never send downloads (programs among them) to
// another machine.
std::expected<DownloadSources, std::string> parse_loopback_download_sources(std::string_view json_text);

}  // namespace tw::core
