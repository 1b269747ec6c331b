// Percent-encoding of text placed into URLs (path segments and query values), so that a
// value can never change which resource or parameter a request names.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tw::url {

// Every byte except the unreserved set (A-Z a-z 0-9 - . _ ~) as %XX (upper-case hex).
// Suitable for a path segment and for a query value alike: "/", "?", "#", "&", "+" and
// "=" are all encoded.
std::string percent_encode(std::string_view text);

// Where the user information of an address ("scheme://user:password@host:port") ends: the
// index of the last '@' after "://" (from the start when there is no "://"), so a password
// holding '/', '?', '#' or '@' stays part of it. npos when the address carries none.
// Meant for proxy addresses, which have no path of their own.
std::size_t userinfo_end(std::string_view address);

// A service's base address as the user enters it (the own AI provider's endpoint): http or
// https, a host, an optional port and path; no user information, query, fragment or space.
struct ServiceAddress {
  std::string base;  // the address without its trailing "/"
  std::string host;  // lower-cased
  std::string path;  // of `base`: "" or "/..."
};
// The address, or the whole sentence that says why `text` is none (`what` names the field:
// "The API endpoint").
std::expected<ServiceAddress, std::string> parse_service_address(std::string_view text, std::string_view what);

// The user's own AI service as it is spoken to. The Azure form (an "api-key" header, paths
// of named deployments) is for Azure OpenAI resources: an endpoint whose settings name a
// deployment, or whose host is Azure's own; every other endpoint, a llama-server, a
// whisper-server or any OpenAI-compatible service, is spoken to in the OpenAI form
// ("Authorization: Bearer", "/v1/..." paths, the model named in the request).
struct OwnService {
  std::string base;  // without a trailing "/"
  std::string path;  // of `base`
  bool azure = false;
  // A resource ("audio/transcriptions", "chat/completions") in the OpenAI form: under the
  // endpoint's own version segment when its path ends in one ("/v1", as Groq's does),
  // else under "/v1".
  std::string openai_url(std::string_view resource) const;
};
std::expected<OwnService, std::string> own_service(std::string_view endpoint, bool deployment_set);

}  // namespace tw::url
