// Downloads of files from public hosts: the https-only rule for every address a download
// reaches (plain http only on loopback, for tests), and a streamed GET that follows
// redirects itself so that each hop is checked before anything is sent to it.
#pragma once

#include "net/http.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace tw::net {

// Accepts an https address, or an http address whose host is a loopback address. Anything
// else is refused with "'{}' is not an https address" (the address without credentials).
std::expected<void, std::string> check_download_address(std::string_view url);

// The absolute address a Location value names, resolved against the address that answered.
std::expected<std::string, std::string> resolve_location(std::string_view base, std::string_view location);

struct CheckedStreamResult {
  StreamResult stream;
  std::string final_url;  // the address that gave the final answer
};

// Streams a GET of `request.url`, following up to `max_redirects` redirects (301, 302, 303,
// 307, 308 with a Location) with the same request headers. The first address and every
// redirect target must pass check_download_address; a refused hop fails with
// HttpErrorKind::Url before anything is sent to it. `client` must be built with
// max_redirects(0): this function does the following. The handler sees only the final
// answer. The quit (common::request_quit) ends a download in progress within a second,
// also one that waits for a silent server, and refuses new ones (HttpErrorKind::Aborted).
std::expected<CheckedStreamResult, HttpError> stream_download(const Client& client, Request request,
                                                              const StreamHandler& handler, int max_redirects = 10);

}  // namespace tw::net
