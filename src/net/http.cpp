// The HTTP client's values: requests, answers, status texts, errors and the client builder.
#include "net/http.hpp"

#include "common/text.hpp"
#include "net/detail/http_shared.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

namespace tw::net {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view kind_text(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Builder: return "builder error";
    case HttpErrorKind::Url: return "invalid URL";
    case HttpErrorKind::Resolve: return "dns error";
    case HttpErrorKind::Connect: return "connection error";
    case HttpErrorKind::Timeout: return "operation timed out";
    case HttpErrorKind::Tls: return "TLS error";
    case HttpErrorKind::Send: return "error sending request";
    case HttpErrorKind::Receive: return "error reading response body";
    case HttpErrorKind::Body: return "error writing response body";
    case HttpErrorKind::Aborted: return "transfer stopped";
    case HttpErrorKind::Redirect: return "redirect refused";
    case HttpErrorKind::Other: return "request error";
  }
  return "request error";
}

}  // namespace

HttpError detail::make_error(HttpErrorKind kind, std::string detail) {
  HttpError e;
  e.kind = kind;
  e.message = detail.empty() ? std::string(kind_text(kind)) : fmt::format("{}: {}", kind_text(kind), detail);
  if (!detail.empty()) e.causes.push_back(std::move(detail));
  return e;
}

// ---- request helpers -------------------------------------------------------------------

MultipartPart MultipartPart::field(std::string name, std::string value) {
  return MultipartPart{std::move(name), std::move(value), std::nullopt, std::nullopt, std::nullopt};
}

MultipartPart MultipartPart::file(std::string name, std::string data, std::string file_name, std::string content_type) {
  return MultipartPart{std::move(name), std::move(data), std::move(file_name), std::move(content_type), std::nullopt};
}

MultipartPart MultipartPart::streamed_file(std::string name, std::filesystem::path source, std::string file_name,
                                           std::string content_type) {
  return MultipartPart{std::move(name), {}, std::move(file_name), std::move(content_type), std::move(source)};
}

Request Request::get(std::string url) {
  Request r;
  r.method = "GET";
  r.url = std::move(url);
  return r;
}

Request Request::post(std::string url) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  return r;
}

Request& Request::header(std::string name, std::string value) {
  headers.push_back(Header{std::move(name), std::move(value), false});
  return *this;
}

Request& Request::sensitive_header(std::string name, std::string value) {
  headers.push_back(Header{std::move(name), std::move(value), true});
  return *this;
}

Request& Request::bearer(std::string_view token) { return sensitive_header("Authorization", fmt::format("Bearer {}", token)); }

Request& Request::json(const nlohmann::json& value) { return json_text(value.dump()); }

Request& Request::json_text(std::string compact_json) {
  body = std::move(compact_json);
  headers.push_back(Header{"Content-Type", "application/json", false});
  return *this;
}

Request& Request::part(MultipartPart p) {
  multipart.push_back(std::move(p));
  return *this;
}

Request& Request::range_from(uint64_t from) {
  if (from > 0) headers.push_back(Header{"Range", fmt::format("bytes={}-", from), false});
  return *this;
}

// ---- response helpers ------------------------------------------------------------------

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::optional<uint64_t> Response::content_length() const {
  auto v = header("Content-Length");
  if (!v || v->empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

std::expected<nlohmann::json, std::string> Response::json() const {
  try {
    return nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::optional<std::string_view> reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

std::string service_reason(std::string_view body, std::size_t chars) {
  const std::string text = text::utf8_lossy(body);
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_object()) {
    const auto error = parsed.find("error");
    if (error != parsed.end()) {
      const nlohmann::json& message =
          error->is_object() && error->contains("message") ? (*error)["message"] : *error;
      if (message.is_string() && !text::trim(message.get<std::string>()).empty()) {
        return std::string(text::first_chars_bytewise_invalid(text::trim(message.get<std::string>()), chars));
      }
    }
  }
  return std::string(text::first_chars_bytewise_invalid(text::trim(text), chars));
}

std::string status_text(int status) {
  auto phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase ? *phrase : std::string_view("<unknown status code>"));
}

std::string HttpError::chain(std::string_view separator) const {
  std::string out = message;
  for (const auto& c : causes) {
    if (message.ends_with(c)) continue;  // the detail already closes the message
    out += separator;
    out += c;
  }
  return out;
}

// ---- builder ---------------------------------------------------------------------------

ClientBuilder::ClientBuilder() = default;

ClientBuilder& ClientBuilder::proxy(std::string url) {
  s_.proxy.proxy_url = std::move(url);
  return *this;
}
ClientBuilder& ClientBuilder::no_proxy() {
  s_.proxy.proxy_url.reset();
  return *this;
}
ClientBuilder& ClientBuilder::timeout(std::chrono::milliseconds total) {
  s_.timeout = total;
  return *this;
}
ClientBuilder& ClientBuilder::connect_timeout(std::chrono::milliseconds connect) {
  s_.connect_timeout = connect;
  return *this;
}
ClientBuilder& ClientBuilder::stall_timeout(std::chrono::milliseconds stall) {
  s_.stall_timeout = stall;
  return *this;
}
ClientBuilder& ClientBuilder::max_body_bytes(uint64_t bytes) {
  s_.max_body_bytes = bytes;
  return *this;
}
ClientBuilder& ClientBuilder::max_redirects(int count) {
  s_.max_redirects = count;
  return *this;
}
ClientBuilder& ClientBuilder::user_agent(std::string agent) {
  s_.user_agent = std::move(agent);
  return *this;
}
ClientBuilder& ClientBuilder::default_header(std::string name, std::string value, bool sensitive) {
  s_.default_headers.push_back(Header{std::move(name), std::move(value), sensitive});
  return *this;
}
ClientBuilder& ClientBuilder::ca_file(std::filesystem::path pem) {
  s_.ca_file = std::move(pem);
  return *this;
}

std::expected<Client, HttpError> ClientBuilder::build() const {
  global_init();
  if (s_.proxy.proxy_url) {
    if (auto parsed = parse_proxy_url(*s_.proxy.proxy_url); !parsed) {
      return std::unexpected(detail::make_error(HttpErrorKind::Builder, fmt::format("invalid proxy '{}': {}",
                                                                           redact_proxy_url(*s_.proxy.proxy_url), parsed.error())));
    }
  }
  if (s_.ca_file && !std::filesystem::exists(*s_.ca_file))
    return std::unexpected(detail::make_error(HttpErrorKind::Builder, fmt::format("CA file not found: {}", s_.ca_file->string())));
  return Client(s_);
}
}  // namespace tw::net
