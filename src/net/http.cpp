// libcurl behind the HTTP client layer: one easy handle per call, TLS verification always
// on, the proxy always set explicitly, sensitive header values kept out of every log line.
#include "net/http.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace tw::net {
namespace {

constexpr std::string_view kHttpTarget = "tallywick_lib::net::http";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What a header line's name and value lose at both ends.
constexpr std::string_view kHeaderSpace = " \t\r\n";

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HttpErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpErrorKind::Resolve;
    case CURLE_COULDNT_CONNECT:
#if LIBCURL_VERSION_NUM >= 0x074a00
    case CURLE_PROXY:
#endif
      return HttpErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED: return HttpErrorKind::Tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return HttpErrorKind::Url;
    case CURLE_SEND_ERROR:
    case CURLE_SEND_FAIL_REWIND: return HttpErrorKind::Send;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING: return HttpErrorKind::Receive;
    case CURLE_WRITE_ERROR: return HttpErrorKind::Body;
    case CURLE_ABORTED_BY_CALLBACK: return HttpErrorKind::Aborted;
    default: return HttpErrorKind::Other;
  }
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

// The request line for logs: sensitive values replaced.
std::string describe_headers(const std::vector<Header>& a, const std::vector<Header>& b) {
  std::string out;
  auto add = [&](const Header& h) {
    if (!out.empty()) out += ", ";
    out += h.name;
    out += ": ";
    out += h.sensitive ? std::string("<sensitive>") : h.value;
  };
  for (const auto& h : a) add(h);
  for (const auto& h : b) add(h);
  return out;
}

// Reads one multipart part straight from the request that owns its bytes, so a large file
// part is never copied into libcurl; the request outlives the transfer.
struct PartReader {
  std::string_view data;
  size_t offset = 0;

  static size_t read(char* buffer, size_t size, size_t items, void* arg) {
    auto* self = static_cast<PartReader*>(arg);
    const size_t n = std::min(size * items, self->data.size() - self->offset);
    std::memcpy(buffer, self->data.data() + self->offset, n);
    self->offset += n;
    return n;
  }
  // libcurl rewinds a part when it has to send the body again (a redirect, an auth retry).
  static int seek(void* arg, curl_off_t offset, int origin) {
    auto* self = static_cast<PartReader*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > self->data.size())
      return CURL_SEEKFUNC_CANTSEEK;
    self->offset = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Transfer {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  std::vector<std::unique_ptr<PartReader>> part_readers;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::vector<Header> response_headers;
  bool head_delivered = false;
  bool handler_stopped = false;
  bool status_seen = false;
  // Set when this hop's answer is a redirect that will be followed: its body is dropped
  // and the caller's handler never sees it.
  bool follow_redirects = false;
  bool redirect_pending = false;
  const StreamHandler* handler = nullptr;
  std::string* body = nullptr;
  uint64_t body_bytes = 0;
  // A body read whole (`body`) longer than this ends the transfer; 0 = no limit.
  uint64_t max_body_bytes = 0;
  bool body_too_long = false;
  std::optional<HttpError> callback_error;
  // Stall watch: the time the received byte count last moved.
  std::chrono::milliseconds stall_timeout{0};
  curl_off_t last_received = -1;
  std::chrono::steady_clock::time_point last_progress{};
  bool stalled = false;

  ~Transfer() { release(); }

  void release() {
    if (mime) curl_mime_free(mime);
    part_readers.clear();
    if (headers) curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
    mime = nullptr;
    headers = nullptr;
    curl = nullptr;
  }

  // Back to the state before the first hop, for the next one.
  void reset_for_next_hop() {
    release();
    errbuf[0] = '\0';
    response_headers.clear();
    head_delivered = handler_stopped = status_seen = redirect_pending = stalled = body_too_long = false;
    last_received = -1;
    if (body) body->clear();
    body_bytes = 0;
    callback_error.reset();
  }

  int status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<int>(code);
  }

  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    if (follow_redirects && is_redirect_status(status())) {
      for (const auto& h : response_headers) {
        if (text::ascii_iequals(h.name, "Location")) {
          redirect_pending = true;
          return true;
        }
      }
    }
    if (handler && handler->on_head && !handler->on_head(status(), response_headers)) {
      handler_stopped = true;
      return false;
    }
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nitems;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 1xx): start the header list anew.
    t->response_headers.clear();
    t->status_seen = true;
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->response_headers.push_back(Header{std::string(text::trim_ascii(line.substr(0, colon), kHeaderSpace)),
                                       std::string(text::trim_ascii(line.substr(colon + 1), kHeaderSpace)), false});
  return n;
}

size_t on_write(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  if (!t->deliver_head()) return CURL_WRITEFUNC_ERROR;
  if (t->redirect_pending) return n;  // the body of a redirect that is followed
  t->body_bytes += n;
  if (t->body) {
    if (t->max_body_bytes > 0 && t->body_bytes > t->max_body_bytes) {
      t->body_too_long = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->body->append(data, n);
    return n;
  }
  if (t->handler && t->handler->on_chunk && !t->handler->on_chunk(std::string_view(data, n))) {
    t->handler_stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

int on_transfer_info(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->handler && t->handler->cancelled && t->handler->cancelled()) {
    t->handler_stopped = true;
    return 1;
  }
  if (t->stall_timeout.count() == 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (received != t->last_received) {
    t->last_received = received;
    t->last_progress = now;
    return 0;
  }
  if (now - t->last_progress < t->stall_timeout) return 0;
  t->stalled = true;
  return 1;  // stops the transfer; perform() reports it as a time-out
}

// libcurl calls the transfer-info function at least once a second, also while nothing
// arrives, so a silent peer is noticed within a second of the limit (0: no limit, the
// handler's cancel question only).
void watch_for_stalls(Transfer& t, std::chrono::milliseconds limit) {
  t.stall_timeout = limit;
  t.last_progress = std::chrono::steady_clock::now();
  curl_easy_setopt(t.curl, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
  curl_easy_setopt(t.curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(t.curl, CURLOPT_NOPROGRESS, 0L);
}

HttpError make_error(HttpErrorKind kind, std::string detail) {
  HttpError e;
  e.kind = kind;
  e.message = detail.empty() ? std::string(kind_text(kind)) : fmt::format("{}: {}", kind_text(kind), detail);
  if (!detail.empty()) e.causes.push_back(std::move(detail));
  return e;
}

std::string to_upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// ---- request helpers -------------------------------------------------------------------

MultipartPart MultipartPart::field(std::string name, std::string value) {
  return MultipartPart{std::move(name), std::move(value), std::nullopt, std::nullopt};
}

MultipartPart MultipartPart::file(std::string name, std::string data, std::string file_name, std::string content_type) {
  return MultipartPart{std::move(name), std::move(data), std::move(file_name), std::move(content_type)};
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

// ---- proxy addresses -------------------------------------------------------------------

namespace {

// The user information as libcurl must read it: the characters that would end it early
// ('/', '?', '#', '@') percent-encoded; existing escapes are kept as written.
std::string encode_userinfo(std::string_view userinfo) {
  std::string out;
  for (char c : userinfo) {
    if (c == '/' || c == '?' || c == '#' || c == '@') {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> parse_proxy_url(std::string_view text) {
  std::string url(text);
  if (url.find("://") == std::string::npos) url = "http://" + url;
  const auto sep = url.find("://");
  const std::string scheme = url.substr(0, sep);
  std::string lower = scheme;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != "http" && lower != "https" && lower != "socks4a" && lower != "socks5" && lower != "socks5h")
    return std::unexpected(fmt::format("unsupported proxy scheme '{}'", scheme));
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20) return std::unexpected(std::string("invalid character in proxy URL"));
  }
  std::string_view rest(url);
  rest.remove_prefix(sep + 3);
  std::string userinfo;
  bool has_userinfo = false;
  if (const auto at = url::userinfo_end(url); at != std::string::npos) {
    has_userinfo = true;
    userinfo = encode_userinfo(rest.substr(0, at - (sep + 3)));
    rest.remove_prefix(at - (sep + 3) + 1);
  }
  const std::string_view after_host = rest.substr(std::min(rest.size(), rest.find_first_of("/?#")));
  std::string_view host = rest.substr(0, rest.size() - after_host.size());
  const std::string_view authority = host;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
      return std::unexpected(std::string("invalid IPv6 address"));
    if (!port.empty()) {
      if (port.front() != ':') return std::unexpected(std::string("invalid port"));
      port.remove_prefix(1);
    }
  } else {
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (host.empty()) return std::unexpected(std::string("empty host"));
    for (char c : host) {
      const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
                      static_cast<unsigned char>(c) >= 0x80;
      if (!ok) return std::unexpected(std::string("invalid domain character"));
    }
  }
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos || std::stoul(std::string(port)) > 65535)
      return std::unexpected(std::string("invalid port number"));
  }
  std::string normalised = scheme + "://";
  if (has_userinfo) normalised += userinfo + "@";
  normalised += authority;
  normalised += after_host;
  return normalised;
}

std::string redact_proxy_url(std::string_view url) {
  const auto at = url::userinfo_end(url);
  if (at == std::string_view::npos) return std::string(url);
  const auto sep = url.find("://");
  const size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  std::string out(url.substr(0, start));
  out += url.substr(at + 1);
  return out;
}

bool same_origin(std::string_view a, std::string_view b) {
  struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
  };
  auto origin = [](std::string_view text) -> std::optional<Origin> {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<Origin> out;
    if (curl_url_set(u, CURLUPART_URL, std::string(text).c_str(), 0) == CURLUE_OK) {
      char *scheme = nullptr, *host = nullptr, *port = nullptr;
      if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
          curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
          curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        Origin o{scheme, host, port};
        for (auto& c : o.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (auto& c : o.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out = std::move(o);
      }
      curl_free(scheme);
      curl_free(host);
      curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
  };
  auto x = origin(a);
  auto y = origin(b);
  return x && y && *x == *y;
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
      return std::unexpected(make_error(HttpErrorKind::Builder, fmt::format("invalid proxy '{}': {}",
                                                                           redact_proxy_url(*s_.proxy.proxy_url), parsed.error())));
    }
  }
  if (s_.ca_file && !std::filesystem::exists(*s_.ca_file))
    return std::unexpected(make_error(HttpErrorKind::Builder, fmt::format("CA file not found: {}", s_.ca_file->string())));
  return Client(s_);
}

// ---- transfers -------------------------------------------------------------------------

namespace {

// Headers that identify the caller to a server: never sent to an origin the caller did not name.
bool is_credential_header(const Header& h) {
  return h.sensitive || text::ascii_iequals(h.name, "Authorization") ||
         text::ascii_iequals(h.name, "Proxy-Authorization") || text::ascii_iequals(h.name, "Cookie");
}

std::expected<void, HttpError> prepare(Transfer& t, const ClientSettings& cfg, const Request& req,
                                       bool other_origin) {
  t.curl = curl_easy_init();
  if (!t.curl) return std::unexpected(make_error(HttpErrorKind::Builder, "libcurl handle could not be created"));
  CURL* c = t.curl;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#endif
  // The proxy is always explicit, so proxy environment variables never decide.
  curl_easy_setopt(c, CURLOPT_PROXY, cfg.proxy.proxy_url ? cfg.proxy.proxy_url->c_str() : "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (cfg.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, cfg.ca_file->c_str());
  if (cfg.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(cfg.timeout.count()));
  if (cfg.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(cfg.connect_timeout.count()));
  if (cfg.stall_timeout.count() > 0 || (t.handler && t.handler->cancelled)) watch_for_stalls(t, cfg.stall_timeout);
  t.max_body_bytes = cfg.max_body_bytes;
  // Redirects are followed by `run`, one checked hop at a time; libcurl never follows one.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, cfg.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  auto add_header = [&](const Header& h) {
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t.headers = curl_slist_append(t.headers, line.c_str());
  };
  for (const auto& h : cfg.default_headers) {
    if (!other_origin || !is_credential_header(h)) add_header(h);
  }
  for (const auto& h : req.headers) add_header(h);
  t.headers = curl_slist_append(t.headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.headers);

  const std::string method = to_upper(req.method);
  if (!req.multipart.empty()) {
    t.mime = curl_mime_init(c);
    for (const auto& p : req.multipart) {
      curl_mimepart* part = curl_mime_addpart(t.mime);
      curl_mime_name(part, p.name.c_str());
      auto& reader = t.part_readers.emplace_back(std::make_unique<PartReader>(PartReader{p.data, 0}));
      curl_mime_data_cb(part, static_cast<curl_off_t>(p.data.size()), PartReader::read, PartReader::seek, nullptr,
                        reader.get());
      if (p.file_name) curl_mime_filename(part, p.file_name->c_str());
      if (p.content_type && curl_mime_type(part, p.content_type->c_str()) != CURLE_OK)
        return std::unexpected(make_error(HttpErrorKind::Builder, fmt::format("invalid content type '{}'", *p.content_type)));
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, t.mime);
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  if (log::enabled(log::Level::Debug, kHttpTarget)) {
    log::debug(kHttpTarget, "HTTP request",
               {{"method", method},
                {"url", req.url},
                {"proxy", cfg.proxy.proxy_url ? redact_proxy_url(*cfg.proxy.proxy_url) : std::string("none")},
                {"headers", describe_headers(other_origin ? std::vector<Header>{} : cfg.default_headers, req.headers)},
                {"body_bytes", req.body.size()},
                {"parts", req.multipart.size()}});
  }
  return {};
}

std::expected<void, HttpError> perform(Transfer& t) {
  const CURLcode code = curl_easy_perform(t.curl);
  if (code == CURLE_OK) {
    if (!t.deliver_head()) {
      HttpError e = make_error(HttpErrorKind::Aborted, "");
      e.response_started = true;
      return std::unexpected(e);
    }
    return {};
  }
  if (t.callback_error) return std::unexpected(*t.callback_error);
  if (t.stalled) {
    HttpError e = make_error(HttpErrorKind::Timeout,
                             fmt::format("no data received for {} ms", t.stall_timeout.count()));
    e.response_started = t.status_seen;
    return std::unexpected(e);
  }
  if (t.body_too_long) {
    HttpError e = make_error(HttpErrorKind::Body, fmt::format("the answer is longer than {} bytes", t.max_body_bytes));
    e.response_started = true;
    return std::unexpected(e);
  }
  HttpErrorKind kind = kind_of(code);
  if (t.handler_stopped) kind = HttpErrorKind::Aborted;
  std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
  if (kind == HttpErrorKind::Aborted) detail.clear();
  HttpError e = make_error(kind, detail);
  e.response_started = t.status_seen;
  return std::unexpected(e);
}

HttpError redirect_error(std::string detail) {
  HttpError e = make_error(HttpErrorKind::Redirect, std::move(detail));
  e.response_started = true;
  return e;
}

bool has_scheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() + 3 && text::ascii_iequals(url.substr(0, scheme.size()), scheme) &&
         url.substr(scheme.size(), 3) == "://";
}

// The request of the next hop, or why the redirect is refused. `other_origin` becomes true
// once a hop leaves the origin the caller named, and stays true for later hops.
std::expected<Request, HttpError> redirected_request(const Request& from, int status, const std::string& to,
                                                     bool& other_origin) {
  if (!has_scheme(to, "http") && !has_scheme(to, "https"))
    return std::unexpected(redirect_error("redirect to a scheme other than http or https"));
  // The https check of an address would otherwise hold for the first hop only.
  if (has_scheme(from.url, "https") && has_scheme(to, "http"))
    return std::unexpected(redirect_error("refusing redirect from https to http"));

  const std::string method = to_upper(from.method);
  const bool becomes_get = (status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST");
  const bool carries_body = !becomes_get && (!from.body.empty() || !from.multipart.empty());
  const bool leaves_origin = !same_origin(from.url, to);
  if (leaves_origin && carries_body)
    return std::unexpected(redirect_error("refusing to send the request body to another origin"));

  Request next;
  next.url = to;
  next.method = becomes_get ? std::string("GET") : from.method;
  for (const auto& h : from.headers) {
    if (becomes_get && (text::ascii_iequals(h.name, "Content-Type") || text::ascii_iequals(h.name, "Content-Length")))
      continue;
    if (leaves_origin && is_credential_header(h)) continue;
    next.headers.push_back(h);
  }
  if (carries_body) {
    next.body = from.body;
    next.multipart = from.multipart;
  }
  other_origin = other_origin || leaves_origin;
  return next;
}

// Sends the request, following redirects within the client's limit, each hop checked.
std::expected<void, HttpError> run(Transfer& t, const ClientSettings& cfg, const Request& request) {
  t.follow_redirects = cfg.max_redirects > 0;
  const Request* current = &request;
  std::optional<Request> hop;  // copied only when a redirect is followed
  bool other_origin = false;
  for (int hops = 0;; ++hops) {
    if (auto ok = prepare(t, cfg, *current, other_origin); !ok) return ok;
    if (auto ok = perform(t); !ok) return ok;
    if (!t.redirect_pending) return {};
    char* location = nullptr;
    curl_easy_getinfo(t.curl, CURLINFO_REDIRECT_URL, &location);
    if (!location) return std::unexpected(redirect_error("redirect without a usable Location"));
    if (hops + 1 > cfg.max_redirects)
      return std::unexpected(redirect_error(fmt::format("too many redirects (more than {})", cfg.max_redirects)));
    const std::string target = location;
    const int status = t.status();
    auto next = redirected_request(*current, status, target, other_origin);
    if (!next) return std::unexpected(next.error());
    log::debug(kHttpTarget, "HTTP redirect", {{"status", status}, {"to", target}, {"other_origin", other_origin}});
    hop = std::move(*next);
    current = &*hop;
    t.reset_for_next_hop();
  }
}

}  // namespace

std::expected<Response, HttpError> Client::send(const Request& request) const {
  Transfer t;
  Response resp;
  t.body = &resp.body;
  if (auto ok = run(t, cfg_, request); !ok) return std::unexpected(ok.error());
  resp.status = t.status();
  resp.headers = std::move(t.response_headers);
  char* eff = nullptr;
  curl_easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &eff);
  if (eff) resp.effective_url = eff;
  log::debug(kHttpTarget, "HTTP response", {{"status", resp.status}, {"body_bytes", resp.body.size()}});
  return resp;
}

std::expected<StreamResult, HttpError> Client::stream(const Request& request, const StreamHandler& handler) const {
  Transfer t;
  t.handler = &handler;
  if (auto ok = run(t, cfg_, request); !ok) return std::unexpected(ok.error());
  StreamResult r;
  r.status = t.status();
  r.headers = std::move(t.response_headers);
  r.body_bytes = t.body_bytes;
  return r;
}

namespace {

std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (text::ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

}  // namespace

std::expected<DownloadResult, HttpError> Client::download_to_file(Request request, const std::filesystem::path& path,
                                                                  const DownloadOptions& options) const {
  request.range_from(options.resume_from);
  DownloadResult result;
  int fd = -1;
  bool non_success = false;
  std::optional<HttpError> write_error;

  StreamHandler handler;
  handler.on_head = [&](int status, const std::vector<Header>& headers) {
    result.status = status;
    if (status < 200 || status > 299) {
      non_success = true;
      return false;
    }
    result.resumed = options.resume_from > 0 && status == 206;
    const uint64_t length = find_header(headers, "Content-Length").and_then(text::parse_u64).value_or(0);
    if (result.resumed) {
      std::optional<uint64_t> total;
      if (auto cr = find_header(headers, "Content-Range")) {
        const auto slash = cr->rfind('/');
        total = text::parse_u64(slash == std::string::npos ? std::string_view(*cr)
                                                           : std::string_view(*cr).substr(slash + 1));
      }
      result.total_bytes = total.value_or(length + options.resume_from);
      fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      result.file_size = options.resume_from;
    } else {
      result.total_bytes = length;
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
      write_error = make_error(HttpErrorKind::Body, fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
      write_error->response_started = true;
      return false;
    }
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_error = make_error(HttpErrorKind::Body, n == 0 ? std::string("failed to write whole buffer")
                                                             : std::string(std::strerror(errno)));
        write_error->response_started = true;
        return false;
      }
      chunk.remove_prefix(static_cast<size_t>(n));
      result.bytes_written += static_cast<uint64_t>(n);
      result.file_size += static_cast<uint64_t>(n);
    }
    if (options.progress) options.progress(result.file_size, result.total_bytes);
    return true;
  };

  auto streamed = stream(request, handler);
  if (fd >= 0) ::close(fd);
  if (write_error) return std::unexpected(*write_error);
  if (!streamed && !non_success) return std::unexpected(streamed.error());
  return result;
}

}  // namespace tw::net
