// The download sources read from the configuration text embedded at build time.
#include "lib/download_sources.hpp"

#include "lib/detail/download_sources_json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

namespace tw::lib {

std::optional<std::string> DownloadSources::digest_for(std::string_view name) const {
  auto it = sha256.find(name);
  if (it == sha256.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::expected<DownloadSources, std::string> parse_download_sources(std::string_view json_text) {
  auto v = nlohmann::json::parse(json_text, nullptr, false);
  if (!v.is_object()) return std::unexpected(std::string("downloads: not a JSON object"));
  DownloadSources d;
  auto text = [&](const char* key, std::string& out) -> bool {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  for (auto [key, field] : {std::pair{"whisperModelRepository", &d.whisper_model_repository},
                            std::pair{"llmPublisher", &d.llm_publisher},
                            std::pair{"diarizationReleases", &d.diarization_releases},
                            std::pair{"sidecarReleases", &d.sidecar_releases}}) {
    if (!text(key, *field)) return std::unexpected(fmt::format("downloads: `{}` must be a text", key));
  }
  if (auto it = v.find("stallTimeoutSecs"); it != v.end()) {
    if (!it->is_number_unsigned() || it->get<uint64_t>() == 0)
      return std::unexpected(std::string("downloads: `stallTimeoutSecs` must be a positive whole number"));
    d.stall_timeout = std::chrono::seconds(it->get<uint64_t>());
  }
  if (auto it = v.find("sha256"); it != v.end()) {
    if (!it->is_object()) return std::unexpected(std::string("downloads: `sha256` must be an object"));
    for (const auto& [name, digest] : it->items()) {
      if (!digest.is_string() || digest.get<std::string>().size() != 64 ||
          digest.get<std::string>().find_first_not_of("0123456789abcdef") != std::string::npos)
        return std::unexpected(fmt::format("downloads: the digest of `{}` must be 64 lower-case hex digits", name));
      d.sha256.emplace(name, digest.get<std::string>());
    }
  }
  return d;
}

const DownloadSources& builtin_download_sources() {
  static const DownloadSources sources = [] {
    auto parsed = parse_download_sources(detail::kDownloadSourcesJson);
    if (!parsed) {
      // The build checked the text; a broken one is a build fault, not a user's.
      std::fprintf(stderr, "%s\n", parsed.error().c_str());
      std::abort();
    }
    return *parsed;
  }();
  return sources;
}

}  // namespace tw::lib
