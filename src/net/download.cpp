// Redirects followed one hop at a time, each target checked against the https-only rule.
#include "net/download.hpp"

#include "common/quit.hpp"
#include "common/text.hpp"
#include "net/service_address.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

namespace tw::net {

namespace {

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

HttpError url_error(std::string message) {
  HttpError e;
  e.kind = HttpErrorKind::Url;
  e.message = std::move(message);
  return e;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::expected<void, std::string> check_download_address(std::string_view url) {
  auto refuse = [&] { return std::unexpected(fmt::format("'{}' is not an https address", redact_proxy_url(url))); };
  UrlHandle u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return refuse();
  auto scheme = u.get(CURLUPART_SCHEME);
  auto host = u.get(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return refuse();
  if (*scheme == "https") return {};
  if (*scheme == "http" && is_loopback_host(*host)) return {};
  return refuse();
}

std::expected<std::string, std::string> resolve_location(std::string_view base, std::string_view location) {
  UrlHandle u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK)
    return std::unexpected(fmt::format("invalid address '{}'", redact_proxy_url(base)));
  // Set on a handle that holds a URL, a relative reference is resolved against it.
  if (curl_url_set(u.h, CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK)
    return std::unexpected(fmt::format("invalid redirect location '{}'", location));
  auto out = u.get(CURLUPART_URL);
  if (!out) return std::unexpected(fmt::format("invalid redirect location '{}'", location));
  return *out;
}

std::expected<CheckedStreamResult, HttpError> stream_download(const Client& client, Request request,
                                                              const StreamHandler& handler, int max_redirects) {
  for (int hop = 0;; ++hop) {
    if (common::quit_requested()) {
      HttpError e;
      e.kind = HttpErrorKind::Aborted;
      e.message = std::string(common::kQuitting);
      return std::unexpected(e);
    }
    if (auto allowed = check_download_address(request.url); !allowed)
      return std::unexpected(url_error(hop == 0 ? fmt::format("download refused: {}", allowed.error())
                                                : fmt::format("redirect refused: {}", allowed.error())));
    std::optional<std::string> location;
    StreamHandler hop_handler;
    hop_handler.on_head = [&](int status, const std::vector<Header>& headers) {
      if (is_redirect(status)) {
        for (const auto& h : headers) {
          if (text::ascii_iequals(h.name, "location")) location = h.value;
        }
        if (location) return false;  // this hop's body is not wanted
      }
      return handler.on_head ? handler.on_head(status, headers) : true;
    };
    hop_handler.on_chunk = [&](std::string_view chunk) {
      if (common::quit_requested()) return false;
      return handler.on_chunk ? handler.on_chunk(chunk) : true;
    };
    hop_handler.cancelled = [&] { return common::quit_requested() || (handler.cancelled && handler.cancelled()); };

    auto r = client.stream(request, hop_handler);
    if (!location) {
      if (!r) return std::unexpected(r.error());
      return CheckedStreamResult{std::move(*r), request.url};
    }
    if (hop >= max_redirects) {
      HttpError e;
      e.kind = HttpErrorKind::Other;
      e.message = fmt::format("too many redirects (more than {})", max_redirects);
      return std::unexpected(e);
    }
    auto next = resolve_location(request.url, *location);
    if (!next) return std::unexpected(url_error(next.error()));
    request.url = std::move(*next);
  }
}

}  // namespace tw::net
