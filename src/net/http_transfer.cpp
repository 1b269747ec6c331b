// libcurl behind the HTTP client: one easy handle per call, TLS verification always on, the
// proxy always set explicitly, redirects followed one checked hop at a time, sensitive header
// values kept out of every log line.
#include "net/http.hpp"

#include "common/log.hpp"
#include "common/quit.hpp"
#include "common/run_stop.hpp"
#include "common/text.hpp"
#include "net/detail/http_shared.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tw::net {
namespace {

using detail::kHttpTarget;
using detail::make_error;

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
  // The run the caller works for: its stop (or the quit) ends the transfer as the
  // handler's `cancelled` does.
  std::shared_ptr<common::RunStop> run = common::current_run();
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
  const bool run_stopped = t->run && (t->run->requested() || common::quit_requested());
  if (run_stopped || (t->handler && t->handler->cancelled && t->handler->cancelled())) {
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
// handler's cancel question and the run's stop only).
void watch_for_stalls(Transfer& t, std::chrono::milliseconds limit) {
  t.stall_timeout = limit;
  t.last_progress = std::chrono::steady_clock::now();
  curl_easy_setopt(t.curl, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
  curl_easy_setopt(t.curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(t.curl, CURLOPT_NOPROGRESS, 0L);
}

std::string to_upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Headers that identify the caller to a server: never sent to an origin the caller did not name.
bool is_credential_header(const Header& h) {
  return h.sensitive || text::ascii_iequals(h.name, "Authorization") ||
         text::ascii_iequals(h.name, "Proxy-Authorization") || text::ascii_iequals(h.name, "Cookie");
}

// Whether `text` can stand in a header line: no control character but the tab.
bool header_line_safe(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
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
  if (cfg.stall_timeout.count() > 0 || (t.handler && t.handler->cancelled) || t.run)
    watch_for_stalls(t, cfg.stall_timeout);
  t.max_body_bytes = cfg.max_body_bytes;
  // Redirects are followed by `run`, one checked hop at a time; libcurl never follows one.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, cfg.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  // A header is one line: a name or value holding a line break (or another control
  // character) would end it early and send what follows as headers of its own.
  for (const auto* list : {&cfg.default_headers, &req.headers}) {
    for (const auto& h : *list) {
      if (!header_line_safe(h.name) || !header_line_safe(h.value))
        return std::unexpected(make_error(
            HttpErrorKind::Builder,
            fmt::format("the request's {} header holds a line break or another control character, so it is not sent",
                        header_line_safe(h.name) ? h.name : std::string("unnamed"))));
    }
  }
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
      if (p.source_file) {
        // libcurl opens the file when it sends the part and reads it in small blocks.
        if (curl_mime_filedata(part, p.source_file->c_str()) != CURLE_OK)
          return std::unexpected(make_error(HttpErrorKind::Builder,
                                            fmt::format("cannot read the file '{}'", p.source_file->string())));
      } else {
        auto& reader = t.part_readers.emplace_back(std::make_unique<PartReader>(PartReader{p.data, 0}));
        curl_mime_data_cb(part, static_cast<curl_off_t>(p.data.size()), PartReader::read, PartReader::seek, nullptr,
                          reader.get());
      }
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

}  // namespace tw::net
