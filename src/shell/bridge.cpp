// Bridge: the loopback HTTP server between the page and the back end.
#include "shell/bridge.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "core/application.hpp"
#include "core/assets.hpp"
#include "net/http.hpp"
#include "net/service_address.hpp"
#include "records/json.hpp"
#include "shell/detail/guarded_server.hpp"
#include "shell/plugins.hpp"

#include <httplib.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include <future>
#include <thread>

namespace tw::shell {

namespace {

constexpr const char* kBridgeTarget = "tallywick_lib::bridge";
// How much of a media file one write of its answer carries.
constexpr std::size_t kMediaBlockBytes = 256 * 1024;

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The raw request target without its query ("/assets/a%2Db.js").
std::string target_path(const httplib::Request& req) {
  std::string t = req.target.empty() ? req.path : req.target;
  auto q = t.find('?');
  return q == std::string::npos ? t : t.substr(0, q);
}

// The reason phrase of the statuses httplib answers by itself.
std::string status_text(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return fmt::format("Error {}", status);
  }
}

// The path a log line names: the decoded one without its query, so that no token reaches
// the log, also when the target spells "?" as "%3F" (which decodes into the path).
std::string logged_path(const httplib::Request& req) { return req.path.substr(0, req.path.find('?')); }

// Sends `bytes` as they are. httplib would compress any text body for a client that
// accepts it, at Brotli's highest quality: on a loopback connection that only costs time
// (a page file already is stored compressed). A body written by a provider of known length
// is sent untouched.
void send_as_is(httplib::Response& res, std::shared_ptr<const std::string> bytes, const char* content_type) {
  if (bytes->empty()) {
    res.set_content(std::string(), content_type);
    return;
  }
  const std::size_t size = bytes->size();
  // httplib hands a provider the client's byte range unchecked against the length; only the
  // media route keeps a request's ranges (see ignore_ranges), and even so nothing past the
  // end is ever read: such an answer is cut short.
  res.set_content_provider(size, content_type,
                           [bytes = std::move(bytes)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             if (offset >= bytes->size()) return false;
                             const std::size_t n = std::min(length, bytes->size() - offset);
                             return sink.write(bytes->data() + offset, n) && n == length;
                           });
}

// A byte range applies to a recording the media route sends, never to a page file, a
// command's answer or a refusal: httplib would cut any answer to the client's range, and
// one that reaches past the end would be read past its end. The request object is the
// server's own (not const); only its handlers see it as const.
void ignore_ranges(const httplib::Request& req) { const_cast<httplib::Request&>(req).ranges.clear(); }

void send_as_is(httplib::Response& res, std::string text, const char* content_type) {
  send_as_is(res, std::make_shared<const std::string>(std::move(text)), content_type);
}

void refuse(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  send_as_is(res, std::string(text), "text/plain; charset=utf-8");
}

// A refusal whose request body, if any, is left unread: the connection cannot carry
// another request and is closed after the answer.
void refuse_and_close(httplib::Response& res, int status, std::string_view text) {
  refuse(res, status, text);
  res.set_header("Connection", "close");
  detail::GuardedServer::close_after_response();
}

std::string_view trim_spaces(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

// Whether an Accept-Encoding value lists "br" without refusing it ("br;q=0").
bool accepts_brotli(std::string_view header) {
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    auto semi = item.find(';');
    if (!text::ascii_iequals(trim_spaces(item.substr(0, semi)), "br")) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = trim_spaces(item.substr(semi + 1));
    if (!(param.starts_with("q=") || param.starts_with("Q="))) return true;
    std::string_view q = trim_spaces(param.substr(2));
    return q.find_first_not_of("0.") != std::string_view::npos;  // any non-zero digit
  }
  return false;
}

// Whether a raw request head presents the token where the gate accepts it: the token
// header, or (a GET) the "token" query parameter. Only sorts requests between the worker
// pools; the gate decides access.
bool head_presents_token(std::string_view head, const std::string& token) {
  auto eol = head.find('\n');
  std::string_view request_line = head.substr(0, eol);
  if (request_line.starts_with("GET ")) {
    auto q = request_line.find('?');
    auto end = request_line.rfind(' ');
    if (q != std::string_view::npos && end != std::string_view::npos && end > q) {
      std::string_view query = request_line.substr(q + 1, end - q - 1);
      while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view param = query.substr(0, amp);
        if (param.starts_with("token=") && equal_constant_time(param.substr(6), token)) return true;
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
      }
    }
  }
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
  while (!rest.empty()) {
    auto next = rest.find('\n');
    std::string_view line = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon), value = trim_spaces(line.substr(colon + 1));
    if (text::ascii_iequals(name, kTokenHeader) && equal_constant_time(value, token)) return true;
  }
  return false;
}

// Sorts a complete head: without the token, a command, or the event stream (whose thread
// is held for as long as the stream is open).
detail::HeadClass classify_head(std::string_view head, const std::string& token) {
  if (!head_presents_token(head, token)) return detail::HeadClass::Anonymous;
  std::string_view line = head.substr(0, head.find('\n'));
  constexpr std::string_view kEvents = "GET /events";
  if (line.starts_with(kEvents) && line.size() > kEvents.size() && (line[kEvents.size()] == ' ' || line[kEvents.size()] == '?'))
    return detail::HeadClass::EventStream;
  return detail::HeadClass::Command;
}

}  // namespace

std::string page_content_policy(const std::optional<std::string>& service_origin) {
  // Its own modules, style sheet, icon, audio, commands and events; style attributes (the
  // components set widths and colours inline) but no style or script elements of anyone
  // else's; its fonts (the build inlines the small ones as data: addresses in its style
  // sheet); the account picture from the account service alone; nothing framed, no
  // plug-ins, no form sent anywhere and no base address of its own.
  const std::string images = service_origin ? "'self' " + *service_origin : "'self'";
  return fmt::format(
      "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; style-src-elem 'self'; "
      "style-src-attr 'unsafe-inline'; img-src {}; media-src 'self'; connect-src 'self'; font-src 'self' data:; "
      "manifest-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
      images);
}

std::string make_bridge_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

struct Bridge::Impl {
  core::Application& app;
  core::CommandRouter& router;
  BridgeOptions options;
  std::string token = make_bridge_token();
  // The open event streams, oldest first (before the server, which outlives them).
  std::mutex streams_mutex;
  std::deque<std::shared_ptr<core::EventHub::Subscriber>> streams;
  detail::GuardedServer server;
  int port = 0;

  static detail::ServerLimits limits_for(const BridgeOptions& o) {
    detail::ServerLimits l;
    l.head_timeout = o.head_timeout;
    l.body_timeout_floor = o.body_timeout_floor;
    l.body_timeout_per_mib = o.body_timeout_per_mib;
    l.workers = 32;
    // One thread more than the streams allowed open, so a new stream always finds one to
    // close the oldest from.
    l.stream_workers = static_cast<unsigned>(kMaxEventStreams) + 1;
    return l;
  }

  Impl(core::Application& a, core::CommandRouter& r, BridgeOptions o)
      : app(a),
        router(r),
        options(std::move(o)),
        server(limits_for(options), [this](std::string_view head) { return classify_head(head, token); }) {}

  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port); }

  bool host_allowed(const httplib::Request& req) const {
    std::string host = req.get_header_value("Host");
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }

  bool origin_allowed(const httplib::Request& req) const {
    if (!req.has_header("Origin")) return true;
    std::string o = req.get_header_value("Origin");
    return o == fmt::format("http://127.0.0.1:{}", port) || o == fmt::format("http://localhost:{}", port);
  }

  bool token_presented(const httplib::Request& req) const {
    return req.has_header(kTokenHeader) && equal_constant_time(req.get_header_value(kTokenHeader), token);
  }

  // The event stream is opened by the browser's EventSource, and the page's media files
  // (the player's recording) by its media elements, neither of which can add a header:
  // they carry the token as their "token" query parameter instead.
  bool stream_token_presented(const httplib::Request& req) const {
    if (req.method != "GET") return false;
    return (req.path == "/events" || req.path.starts_with("/media/")) && req.has_param("token") &&
           equal_constant_time(req.get_param_value("token"), token);
  }

  // The page's own files hold no secret and are served to any local client: the page
  // keeps the token in its own origin's storage and sends it with each command, so a
  // reload (whose address no longer carries the token) still loads. No secret that opens
  // commands ever travels in a cookie, which a browser would send to every port of this
  // host.
  // Access is decided on the decoded path, the one the routes are matched on: the raw
  // target "/%65vents" would otherwise pass as a page file and then open the event stream.
  static bool is_page_file(const httplib::Request& req) {
    if (req.method != "GET" && req.method != "HEAD") return false;
    return !req.path.starts_with("/ipc/") && req.path != "/events" && !req.path.starts_with("/media/");
  }

  // Access rules run before any route.
  // Every refusal before the body closes the connection, so an unread body is never taken
  // for the next request.
  httplib::Server::HandlerResponse gate(const httplib::Request& req, httplib::Response& res) {
    using HR = httplib::Server::HandlerResponse;
    if (!req.path.starts_with("/media/")) ignore_ranges(req);
    const HR decided = admit(req, res);
    // A refusal is sent whole, whatever range a media request asked for.
    if (decided == HR::Handled) ignore_ranges(req);
    return decided;
  }

  httplib::Server::HandlerResponse admit(const httplib::Request& req, httplib::Response& res) {
    using HR = httplib::Server::HandlerResponse;
    // Two heads in one: whoever reads the other value (a proxy, the body reader) would see
    // another request than the one admitted here.
    if (auto conflict = conflicting_headers(req)) {
      log::warn(kBridgeTarget, "bridge: refused a request with conflicting headers",
                {{"path", logged_path(req)}, {"header", *conflict}});
      refuse_and_close(res, 400, fmt::format("Bad Request: conflicting {} headers", *conflict));
      return HR::Handled;
    }
    if (!host_allowed(req)) {
      log::warn(kBridgeTarget, "bridge: refused a request with a foreign Host", {{"path", logged_path(req)}});
      refuse_and_close(res, 403, "Forbidden: foreign host");
      return HR::Handled;
    }
    if (!origin_allowed(req)) {
      log::warn(kBridgeTarget, "bridge: refused a request with a foreign Origin", {{"path", logged_path(req)}});
      refuse_and_close(res, 403, "Forbidden: foreign origin");
      return HR::Handled;
    }
    if (token_presented(req) || stream_token_presented(req) || is_page_file(req))
      return body_acceptable(req, res) ? HR::Unhandled : HR::Handled;
    log::warn(kBridgeTarget, "bridge: refused a request without the access token", {{"path", logged_path(req)}});
    refuse_and_close(res, 401, "Unauthorized");
    return HR::Handled;
  }

  // A header that must appear once: more than one Host, or Content-Length values that differ.
  static std::optional<std::string> conflicting_headers(const httplib::Request& req) {
    if (req.get_header_value_count("Host") > 1) return std::string("Host");
    const std::size_t lengths = req.get_header_value_count("Content-Length");
    for (std::size_t i = 1; i < lengths; ++i)
      if (req.get_header_value("Content-Length", i) != req.get_header_value("Content-Length", 0))
        return std::string("Content-Length");
    return std::nullopt;
  }

  // An answer of httplib's own (a body that did not arrive whole or in time, a malformed
  // head) has no body: it gets the text of its status, so a refusal always says why. What is
  // left of such a request cannot be told from the next one: the connection closes.
  static httplib::Server::HandlerResponse explain_error(const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty() || res.content_provider_) return httplib::Server::HandlerResponse::Unhandled;
    ignore_ranges(req);
    if (res.status == 400 && detail::GuardedServer::body_deadline_passed()) {
      refuse_and_close(res, 408, "Request Timeout: the request body did not arrive in time");
    } else {
      refuse_and_close(res, res.status, status_text(res.status));
    }
    return httplib::Server::HandlerResponse::Handled;
  }

  // The body limits, checked from the head alone: a declared length above the limit, a
  // body of undeclared length, and a compressed body (which could expand without bound)
  // are refused before any of it is read.
  bool body_acceptable(const httplib::Request& req, httplib::Response& res) const {
    if (req.has_header("Transfer-Encoding")) {
      refuse_and_close(res, 411, "Length Required: request bodies must declare their length");
      return false;
    }
    if (req.has_header("Content-Encoding") &&
        !text::ascii_iequals(req.get_header_value("Content-Encoding"), "identity")) {
      log::warn(kBridgeTarget, "bridge: refused a compressed request body",
                {{"path", logged_path(req)}, {"encoding", req.get_header_value("Content-Encoding")}});
      refuse_and_close(res, 415, "Unsupported Media Type: compressed request bodies are not accepted");
      return false;
    }
    if (req.has_header("Content-Length")) {
      const std::string declared = req.get_header_value("Content-Length");
      std::size_t length = 0;
      bool valid = !declared.empty() && declared.size() <= 19 &&
                   declared.find_first_not_of("0123456789") == std::string::npos;
      if (valid) length = std::stoull(declared);
      if (!valid || length > kMaxRequestBodyBytes) {
        log::warn(kBridgeTarget, "bridge: refused an oversized request body",
                  {{"path", logged_path(req)}, {"content_length", declared}});
        refuse_and_close(res, 413, fmt::format("Payload Too Large: the limit is {} bytes", kMaxRequestBodyBytes));
        return false;
      }
    }
    return true;
  }

  void serve_asset(const httplib::Request& req, httplib::Response& res) {
    auto answer = app.config().assets.serve(target_path(req), accepts_brotli(req.get_header_value("Accept-Encoding")));
    if (!answer) {
      refuse(res, 404, "Not found");
      return;
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_header("Vary", "Accept-Encoding");
    // The first load's address carries the token until the page takes it out.
    res.set_header("Referrer-Policy", "no-referrer");
    if (answer->brotli) res.set_header("Content-Encoding", "br");
    // The window loads the page from here as a browser does, so this one header holds for both.
    res.set_header("Content-Security-Policy", page_content_policy(net::origin_of(net::sync_api_base())));
    send_as_is(res, std::move(answer->bytes), answer->content_type.c_str());
  }

  void serve_ipc(const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
    nlohmann::json args = nlohmann::json::object();
    if (!req.body.empty()) {
      auto parsed = records::parse_json(req.body);
      if (!parsed || !parsed->is_object()) {
        refuse(res, 400, fmt::format("invalid args for command `{}`: {}", name,
                                     parsed ? std::string("expected a JSON object") : parsed.error().text));
        return;
      }
      args = std::move(*parsed);
    }
    log::debug(kBridgeTarget, "bridge: call", {{"command", name}});
    auto answer = [&](std::expected<std::string, std::string> reply) {
      if (reply) {
        res.status = 200;
        send_as_is(res, std::move(*reply), "application/json");
      } else {
        refuse(res, 400, reply.error());
      }
    };

    if (auto call = parse_plugin_call(name)) {
      answer(call_plugin(app, *call, args, core::Application::kMainWindow));
      return;
    }
    // Commands are served once the start-up hook has handed over the state.
    if (!app.wait_for_state(options.state_timeout)) {
      refuse(res, 503, "The application is still starting");
      return;
    }
    // A command answers one text, or a stream that is sent as it is made.
    struct Outcome {
      core::CommandReply reply;
      std::shared_ptr<core::AnswerStream> stream;
    };
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    core::CommandMessage message{name, std::move(args), core::Application::kMainWindow,
                           [promise](core::CommandReply r) { promise->set_value(Outcome{std::move(r), nullptr}); }};
    message.stream_reply = [promise](core::StreamReply r) {
      if (r) promise->set_value(Outcome{std::string(), std::move(*r)});
      else promise->set_value(Outcome{std::unexpected(std::move(r.error())), nullptr});
    };
    if (!router.invoke_handler(std::move(message))) {
      answer(std::unexpected(core::command_not_found_text(name)));
      return;
    }
    auto outcome = future.get();
    if (outcome.stream) {
      send_stream(res, std::move(outcome.stream));
      return;
    }
    answer(std::move(outcome.reply));
  }

  // Sends a streamed answer in chunks, each made when the connection takes the one before:
  // however long the answer, one piece of it is held at a time. A failure after the first
  // piece can no longer change the status: the connection is cut, so the client sees an
  // incomplete answer, never a wrong one. The content type with its charset is one httplib
  // does not compress (it would, at Brotli's highest quality, for a client that accepts it).
  static void send_stream(httplib::Response& res, std::shared_ptr<core::AnswerStream> stream) {
    res.status = 200;
    res.set_chunked_content_provider(
        "application/json; charset=utf-8",
        [stream = std::move(stream), piece = std::string()](std::size_t, httplib::DataSink& sink) mutable {
          piece.clear();
          auto more = stream->next(piece);
          if (!more) {
            log::warn(kBridgeTarget, "bridge: an answer failed while it was sent", {{"error", more.error()}});
            return false;
          }
          if (!piece.empty() && !sink.write(piece.data(), piece.size())) return false;
          if (!*more) sink.done();
          return true;
        });
  }

  // GET /media/<source>?path=<file>: a file the page's media elements read by themselves
  // (the player's recording), opened by the router's source of that name with the rules
  // of the command that reads it whole, and sent in the byte ranges the element asks for:
  // playback starts with the first range, a seek reads from where it lands, and no more
  // than one block of the file is held at a time.
  void serve_media(const httplib::Request& req, httplib::Response& res) {
    const std::string source = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
    if (!app.wait_for_state(options.state_timeout)) {
      ignore_ranges(req);
      refuse(res, 503, "The application is still starting");
      return;
    }
    auto opened = router.open_file(source, nlohmann::json{{"filePath", req.get_param_value("path")}});
    if (!opened) {
      ignore_ranges(req);
      refuse(res, 404, "Not found");
      return;
    }
    if (!*opened) {
      ignore_ranges(req);
      refuse(res, 400, opened->error());
      return;
    }
    auto file = std::make_shared<core::OpenedFile>(std::move(**opened));
    // The range is answered here, not by httplib, which neither keeps a range within the
    // file nor refuses one that lies past its end, and sends multi-range parts without data.
    const auto ranges = req.ranges;
    ignore_ranges(req);
    res.set_header("Cache-Control", "no-store");
    res.set_header("Accept-Ranges", "bytes");
    std::uint64_t first = 0, length = file->size_bytes;
    if (!ranges.empty()) {
      auto range = first_satisfiable_range(ranges, file->size_bytes);
      if (!range) {
        res.set_header("Content-Range", fmt::format("bytes */{}", file->size_bytes));
        refuse(res, 416, "Range Not Satisfiable");
        return;
      }
      first = range->first;
      length = range->second - range->first + 1;
      res.status = 206;
      res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->second, file->size_bytes));
    } else {
      res.status = 200;
    }
    if (length == 0) {
      res.set_content(std::string(), file->content_type);
      return;
    }
    res.set_content_provider(
        static_cast<std::size_t>(length), file->content_type.c_str(),
        [file, first, block = std::vector<char>()](std::size_t offset, std::size_t length, httplib::DataSink& sink) mutable {
          block.resize(std::min(length, kMediaBlockBytes));
          ssize_t n = ::pread(file->fd.get(), block.data(), block.size(), static_cast<off_t>(first + offset));
          // A file that shrank since it was opened ends the answer short: the connection is cut.
          if (n <= 0) return false;
          return sink.write(block.data(), static_cast<std::size_t>(n));
        });
  }

  // The first of a request's byte ranges that a file of `size` bytes can answer, as first and
  // last byte, cut to the file's end: "a-b", "a-" and the suffix "-n" (n > 0). Only that
  // one range is sent, as one part, which is a valid answer to a request for several.
  static std::optional<std::pair<std::uint64_t, std::uint64_t>> first_satisfiable_range(const httplib::Ranges& ranges,
                                                                                        std::uint64_t size) {
    for (const auto& [a, b] : ranges) {
      if (size == 0) break;
      if (a >= 0) {
        const auto from = static_cast<std::uint64_t>(a);
        if (from >= size) continue;
        const std::uint64_t to = b < 0 ? size - 1 : std::min<std::uint64_t>(static_cast<std::uint64_t>(b), size - 1);
        return std::pair{from, to};
      }
      if (b > 0) {
        const auto tail = std::min<std::uint64_t>(static_cast<std::uint64_t>(b), size);
        return std::pair{size - tail, size - 1};
      }
    }
    return std::nullopt;
  }

  // A new stream beyond the limit closes the oldest one (a tab long gone, or a script
  // opening streams): it ends as a finished response, and a live page reconnects.
  void admit_stream(const std::shared_ptr<core::EventHub::Subscriber>& sub) {
    std::vector<std::shared_ptr<core::EventHub::Subscriber>> closing;
    {
      std::lock_guard lock(streams_mutex);
      streams.push_back(sub);
      while (streams.size() > kMaxEventStreams) {
        closing.push_back(std::move(streams.front()));
        streams.pop_front();
      }
    }
    for (auto& old : closing) {
      log::info(kBridgeTarget, "bridge: closed the oldest event stream", {{"limit", kMaxEventStreams}});
      app.events().close(old);
    }
  }

  void forget_stream(const std::shared_ptr<core::EventHub::Subscriber>& sub) {
    std::lock_guard lock(streams_mutex);
    std::erase(streams, sub);
  }

  void serve_events(const httplib::Request&, httplib::Response& res) {
    auto sub = app.events().subscribe();
    admit_stream(sub);
    auto keepalive = options.keepalive;
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub, keepalive, first = true](std::size_t, httplib::DataSink& sink) mutable {
          if (first) {
            first = false;
            std::string hello = ": connected\n\n";
            return sink.write(hello.data(), hello.size());
          }
          auto frame = core::EventHub::next_frame(*sub, keepalive);
          if (!frame && core::EventHub::is_closed(*sub)) {
            sink.done();
            return true;
          }
          std::string out = frame ? std::move(*frame) : std::string(": keep-alive\n\n");
          return sink.write(out.data(), out.size());
        },
        [this, sub](bool) {
          app.events().unsubscribe(sub);
          forget_stream(sub);
        });
  }
};

Bridge::Bridge(core::Application& app, core::CommandRouter& router, BridgeOptions options)
    : impl_(std::make_unique<Impl>(app, router, std::move(options))) {}

Bridge::~Bridge() { stop(); }

std::expected<void, std::string> Bridge::start() {
  Impl& d = *impl_;
  d.server.set_payload_max_length(kMaxRequestBodyBytes);
  d.server.set_error_handler(httplib::Server::HandlerWithResponse(&Impl::explain_error));
  d.server.set_pre_routing_handler([&d](const httplib::Request& req, httplib::Response& res) { return d.gate(req, res); });
  d.server.Post(R"(/ipc/(.+))", [&d](const httplib::Request& req, httplib::Response& res) { d.serve_ipc(req, res); });
  d.server.Get("/events", [&d](const httplib::Request& req, httplib::Response& res) { d.serve_events(req, res); });
  d.server.Get(R"(/media/([a-z_]+))",
               [&d](const httplib::Request& req, httplib::Response& res) { d.serve_media(req, res); });
  d.server.Get(R"(/.*)", [&d](const httplib::Request& req, httplib::Response& res) { d.serve_asset(req, res); });

  // Address reuse only (a port left in TIME_WAIT by the previous start binds again), never
  // port sharing: another listener on the port makes this bind fail instead of splitting
  // the connections between two servers.
  d.server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  int port = -1;
  if (d.options.port > 0) {
    if (d.server.bind_to_port(d.options.bind_address, d.options.port)) port = d.options.port;
  } else {
    if (d.options.preferred_port > 0 && d.server.bind_to_port(d.options.bind_address, d.options.preferred_port))
      port = d.options.preferred_port;
    else
      port = d.server.bind_to_any_port(d.options.bind_address);
  }
  if (port <= 0) return std::unexpected(fmt::format("cannot listen on {}", d.options.bind_address));
  d.port = port;
  if (!d.server.start()) return std::unexpected(fmt::format("cannot serve on {}", d.options.bind_address));
  log::info(kBridgeTarget, "bridge: listening", {{"address", d.origin()}});
  return {};
}

void Bridge::stop() {
  if (!impl_) return;
  impl_->app.events().close_all();
  impl_->server.shutdown();
}

int Bridge::port() const { return impl_->port; }
std::string Bridge::origin() const { return impl_->origin(); }
std::string Bridge::page_url() const { return fmt::format("{}/?token={}", impl_->origin(), impl_->token); }
const std::string& Bridge::token() const { return impl_->token; }

}  // namespace tw::shell
