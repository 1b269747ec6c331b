// The download sources read from the configuration text embedded at build time.
#include "core/download_sources.hpp"

#include "core/detail/download_sources_json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

namespace tw::core {

std::optional<std::string> DownloadSources::digest_for(std::string_view name) const {
  auto it = sha256.find(name);
  if (it == sha256.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> DownloadSources::size_for(std::string_view name) const {
  auto it = sizes.find(name);
  if (it == sizes.end() || it->second == 0) return std::nullopt;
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
  if (auto it = v.find("sizes"); it != v.end()) {
    if (!it->is_object()) return std::unexpected(std::string("downloads: `sizes` must be an object"));
    for (const auto& [name, size] : it->items()) {
      if (!size.is_number_unsigned() || size.get<uint64_t>() == 0)
        return std::unexpected(fmt::format("downloads: the size of `{}` must be a positive whole number of bytes", name));
      d.sizes.emplace(name, size.get<uint64_t>());
    }
  }
  return d;
}

namespace {

bool is_loopback_address(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) rest = url.substr(7);
  else if (url.starts_with("https://")) rest = url.substr(8);
  else return false;
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
    return host == "::1";
  }
  if (const auto colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  if (host == "localhost") return true;
  // 127.0.0.0/8, written as four decimal parts of 0 to 255.
  int parts = 0;
  size_t at = 0;
  for (;;) {
    const auto dot = host.find('.', at);
    const auto part = host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(part)) > 255)
      return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts == 4;
}

}  // namespace

std::expected<DownloadSources, std::string> parse_loopback_download_sources(std::string_view json_text) {
  auto d = parse_download_sources(json_text);
  if (!d) return d;
  for (const auto* a : {&d->whisper_model_repository, &d->llm_publisher, &d->diarization_releases, &d->sidecar_releases})
    if (!is_loopback_address(*a)) return std::unexpected(fmt::format("downloads: '{}' is not a loopback address", *a));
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

}  // namespace tw::core
