// The addresses of the maker's service (proxy, sync, telemetry) and the one check every
// client applies to them before anything is sent: https, except for loopback addresses.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tw::net {

// Built-in origin of the maker's service (scheme and host, no path).
inline constexpr std::string_view kDefaultServiceOrigin = "https://api.ostrevin.app";
// The address whose system proxy every client follows.
inline constexpr std::string_view kServiceHealthUrl = "https://api.ostrevin.app/api/health";

// The value of an environment variable when it is set and valid UTF-8 (an empty value
// counts as set); nothing otherwise.
std::optional<std::string> env_utf8(const char* name);
// True for valid UTF-8 text.
bool is_valid_utf8(std::string_view text);

// Base of the proxy routes ("{}/api/transcribe", "{}/api/recap"): OSTREVIN_API_BASE with
// every trailing "/api" removed, else the built-in origin. Read on every call.
std::string proxy_api_base();
// Base of the sync client: OSTREVIN_API_BASE unchanged, else the built-in origin + "/api".
std::string sync_api_base();
// Base of the telemetry sender: OSTREVIN_PROXY_BASE unchanged, else the built-in origin.
std::string telemetry_base();

// Removes every trailing "/api" (repeatedly): "https://h/api/api" → "https://h".
std::string strip_trailing_api(std::string_view base);

// Accepts an address whose scheme is https, or http to a loopback host (127.0.0.0/8,
// "localhost", [::1]). Anything else — another scheme, no host, an empty value — is
// refused with the text "Refusing service address '{}': https is required (plain http
// only for loopback addresses)".
std::expected<void, std::string> check_service_address(std::string_view url);

// True when `host` is a loopback name or address ("localhost", 127.x.y.z, "::1", "[::1]").
bool is_loopback_host(std::string_view host);

}  // namespace tw::net
