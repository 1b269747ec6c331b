// The one HTTP client layer of the program (libcurl): requests and responses, JSON and
// multipart bodies, time-outs, redirects, streamed and ranged downloads, sensitive headers
// that never reach a log, and a proxy that is always set explicitly (a proxy or direct).
//
// Redirects are followed here, not by libcurl, so that every hop is checked: a redirect
// from https to http is refused; one to another origin (scheme, host or port) carries no
// sensitive header (those marked sensitive, Authorization, Proxy-Authorization, Cookie)
// and is refused when it would re-send the request body (307, 308).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::net {

// One request or response header. A sensitive header's value is sent but never logged.
struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;
};

// One part of a multipart/form-data body: a plain field (no file name) or a file part.
struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  // When set, the part's bytes are read from this file while the request is sent (and
  // again by every attempt), never held in memory; `data` is then unused.
  std::optional<std::filesystem::path> source_file;

  static MultipartPart field(std::string name, std::string value);
  static MultipartPart file(std::string name, std::string data, std::string file_name,
                            std::string content_type);
  static MultipartPart streamed_file(std::string name, std::filesystem::path source, std::string file_name,
                                     std::string content_type);
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // Raw body (sent as-is with its Content-Type header, if any). Ignored when `multipart`
  // is not empty.
  std::string body;
  // Multipart parts, sent in this order.
  std::vector<MultipartPart> multipart;

  static Request get(std::string url);
  static Request post(std::string url);
  Request& header(std::string name, std::string value);
  // Adds a header whose value is never written to a log.
  Request& sensitive_header(std::string name, std::string value);
  Request& bearer(std::string_view token);  // "Authorization: Bearer <token>", sensitive
  // JSON body written compactly, with "Content-Type: application/json".
  Request& json(const nlohmann::json& value);
  Request& json_text(std::string compact_json);
  Request& part(MultipartPart part);
  // "Range: bytes=<from>-" for a resumed download (nothing for 0).
  Request& range_from(uint64_t from);
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // as received, in order (names as the server wrote them)
  std::string body;
  std::string effective_url;  // after redirects

  bool success() const { return status >= 200 && status <= 299; }
  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  std::optional<uint64_t> content_length() const;
  // The body read as JSON.
  std::expected<nlohmann::json, std::string> json() const;
};

// "404 Not Found"; a code with no standard reason phrase gives "599 <unknown status code>".
std::string status_text(int status);
// The standard reason phrase, or nothing.
std::optional<std::string_view> reason_phrase(int status);
// Why a service refused, in its own words, at most `chars` characters: the message of the
// usual error object ({"error": {"message": …}}, or a bare {"error": "…"}, as OpenAI-
// compatible servers send it), else the start of the body; "" for an empty body.
std::string service_reason(std::string_view body, std::size_t chars);

enum class HttpErrorKind {
  Builder,   // the client could not be built (bad proxy, libcurl set-up)
  Url,       // malformed URL or unsupported scheme
  Resolve,   // host or proxy name could not be resolved
  Connect,   // connection refused / unreachable / proxy connect failure
  Timeout,   // total or connect time-out ran out
  Tls,       // TLS handshake or certificate verification failed
  Send,      // sending the request failed
  Receive,   // the connection broke while receiving
  Body,      // a body callback or file write refused the data
  Aborted,   // the caller's handler stopped the transfer
  Redirect,  // a redirect was refused (https to http, a body to another origin, too many)
  Other,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string message;                  // e.g. "error sending request for url (...): ..."
  std::vector<std::string> causes;      // underlying causes, outermost first
  bool response_started = false;        // true when a status line had arrived

  bool is_timeout() const { return kind == HttpErrorKind::Timeout; }
  bool is_connect() const { return kind == HttpErrorKind::Connect || kind == HttpErrorKind::Resolve; }
  // The message followed by " → cause" for each cause (`separator` between them).
  std::string chain(std::string_view separator = " → ") const;
};

// The proxy decision of one client: explicitly none, or one proxy for every scheme.
struct ProxyChoice {
  std::optional<std::string> proxy_url;  // nullopt = direct
  bool is_direct() const { return !proxy_url.has_value(); }
};

// Receives a streamed response: the head once (status and headers) before the first body
// chunk (or at the end for an empty body), then every chunk as it arrives. Returning false
// from either stops the transfer with HttpErrorKind::Aborted.
struct StreamHandler {
  std::function<bool(int status, const std::vector<Header>& headers)> on_head;
  std::function<bool(std::string_view chunk)> on_chunk;
  // Asked at least once a second, also while nothing arrives: true ends the transfer
  // (HttpErrorKind::Aborted).
  std::function<bool()> cancelled;
};

struct StreamResult {
  int status = 0;
  std::vector<Header> headers;
  uint64_t body_bytes = 0;
};

struct DownloadOptions {
  // Resume from this offset: sends "Range: bytes=<n>-" and appends to the file when the
  // server answers 206; another 2xx truncates the file and starts over.
  uint64_t resume_from = 0;
  // Called after each written chunk with the bytes in the file and the expected total (0 when unknown).
  std::function<void(uint64_t downloaded, uint64_t total)> progress;
};

struct DownloadResult {
  int status = 0;
  bool resumed = false;
  uint64_t bytes_written = 0;  // this transfer
  uint64_t file_size = 0;      // the file afterwards
  uint64_t total_bytes = 0;    // expected total from Content-Range / Content-Length (0 unknown)
};

class Client;

// Everything a built client carries.
struct ClientSettings {
  ProxyChoice proxy;
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  // A transfer that receives no byte for this long (waiting for the answer included) fails
  // as a time-out; 0 = no such check.
  std::chrono::milliseconds stall_timeout{0};
  int max_redirects = 10;
  // `send` reads a body longer than this no further and fails (HttpErrorKind::Body): a
  // service's answer cannot fill the memory. 0 = no limit; streams and downloads have none.
  uint64_t max_body_bytes = 0;
  std::string user_agent = "Tallywick/0.1";
  std::vector<Header> default_headers;
  std::optional<std::filesystem::path> ca_file;
};

// A client under construction. `choose_http_proxy` returns one with the proxy decision
// applied; callers add time-outs and default headers, then build.
class ClientBuilder {
 public:
  ClientBuilder();

  ClientBuilder& proxy(std::string url);  // one proxy for all requests
  ClientBuilder& no_proxy();              // explicitly direct
  ClientBuilder& timeout(std::chrono::milliseconds total);  // whole transfer; 0 = none
  ClientBuilder& connect_timeout(std::chrono::milliseconds connect);  // 0 = libcurl default
  ClientBuilder& stall_timeout(std::chrono::milliseconds stall);  // see ClientSettings; 0 = none
  // 0 = do not follow (a 3xx answer is returned as it is); default 10.
  ClientBuilder& max_redirects(int count);
  ClientBuilder& max_body_bytes(uint64_t bytes);  // see ClientSettings
  ClientBuilder& user_agent(std::string agent);
  ClientBuilder& default_header(std::string name, std::string value, bool sensitive = false);
  // Extra CA bundle (PEM file) trusted besides the system store; verification stays on.
  ClientBuilder& ca_file(std::filesystem::path pem);

  const ProxyChoice& proxy_choice() const { return s_.proxy; }
  const ClientSettings& settings() const { return s_; }

  std::expected<Client, HttpError> build() const;

 private:
  ClientSettings s_;
};

// A built client. Cheap to copy (settings only); every call uses its own libcurl handle, so
// one client may serve several threads at once. Calls block the calling thread. A call
// made in a run (common::current_run) ends within a second of the run's stop or the
// program's quit, with HttpErrorKind::Aborted.
class Client {
 public:
  const ProxyChoice& proxy_choice() const { return cfg_.proxy; }
  const ClientSettings& settings() const { return cfg_; }

  // Sends the request and reads the whole body.
  std::expected<Response, HttpError> send(const Request& request) const;
  // Sends the request and streams the body to the handler (never held in memory).
  std::expected<StreamResult, HttpError> stream(const Request& request, const StreamHandler& handler) const;
  // Streams the body into `path` (created, truncated, or appended to when resuming). A status
  // outside 2xx leaves the file untouched and returns the status in the result.
  std::expected<DownloadResult, HttpError> download_to_file(Request request, const std::filesystem::path& path,
                                                            const DownloadOptions& options = {}) const;

 private:
  friend class ClientBuilder;
  explicit Client(ClientSettings cfg) : cfg_(std::move(cfg)) {}
  ClientSettings cfg_;
};

// Parses a proxy address as the client does: a value without "://" is read as "http://"
// plus the value; the schemes http, https, socks4a, socks5 and socks5h are understood; the
// host must be a valid host name or address. Returns the normalised URL or the reason.
std::expected<std::string, std::string> parse_proxy_url(std::string_view text);

// The address with any user name and password removed ("http://u:p@h:8080" →
// "http://h:8080"), for logs. The user information ends at the last '@', so a password
// holding '/', '?', '#' or '@' is removed whole. Text without "://" is treated the same.
std::string redact_proxy_url(std::string_view url);

// Whether two absolute URLs share scheme, host and port (default ports filled in).
// Unparsable URLs are never the same origin.
bool same_origin(std::string_view a, std::string_view b);

// "https://host" or "http://host:port" (scheme and host in lower case, the port only when
// given) of an http or https address; nothing for anything else.
std::optional<std::string> origin_of(std::string_view url);

}  // namespace tw::net
