// The page bridge: its access rules, command answers, events and page serving.
#include "shell/bridge.hpp"

#include "net/http.hpp"
#include "net/service_address.hpp"

#include "core/app_state.hpp"
#include "support/shell_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

using namespace tw;

namespace {

struct BridgeFixture : test::ShellFixture {
  std::unique_ptr<shell::Bridge> bridge;

  // `more` registers further commands before the bridge serves anything.
  explicit BridgeFixture(shell::BridgeOptions o = {}, const std::function<void(core::CommandRouter&)>& more = {}) {
    router->add("get_app_mode", [](core::CommandContext& ctx) -> core::CommandReply {
      auto s = ctx.state();
      if (!s) return std::unexpected(s.error());
      return std::string(R"({"is_portable":false})");
    });
    router->add("failing_command", [](core::CommandContext&) -> core::CommandReply {
      return std::unexpected(std::string("Meeting not found: 3"));
    });
    if (more) more(*router);
    auto st = core::new_app_state(tmp / "data", {});
    EXPECT_TRUE(st);
    app->manage(std::shared_ptr<core::AppState>(std::move(st->state)));
    o.keepalive = std::chrono::milliseconds(50);
    bridge = std::make_unique<shell::Bridge>(*app, *router, o);
    EXPECT_TRUE(bridge->start());
    start_loop();
  }
  ~BridgeFixture() {
    if (bridge) bridge->stop();
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", bridge->port());
    c.set_read_timeout(5, 0);
    return c;
  }
  httplib::Headers auth(httplib::Headers extra = {}) {
    extra.emplace(shell::kTokenHeader, bridge->token());
    return extra;
  }
  // A command with the token, answered within `seconds` (or not at all).
  bool answered_with_token(int seconds = 3) {
    httplib::Client c("127.0.0.1", bridge->port());
    c.set_read_timeout(seconds, 0);
    c.set_connection_timeout(seconds, 0);
    auto r = c.Post("/ipc/get_app_mode", auth(), "{}", "application/json");
    return r && r->status == 200;
  }
  std::string host() const { return fmt::format("127.0.0.1:{}", bridge->port()); }
};

// A plain socket to the bridge, for requests no HTTP client would send.
struct RawConnection {
  int fd = -1;
  explicit RawConnection(int port, int timeout_secs = 5) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{timeout_secs, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConnection() {
    if (fd >= 0) ::close(fd);
  }
  RawConnection(RawConnection&& o) noexcept : fd(o.fd), connected(o.connected) { o.fd = -1; }
  bool send(std::string_view s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // Everything until the server closes; `closed` false when the read timed out first.
  std::string read_to_end(bool& closed) {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      closed = n == 0 || (n < 0 && errno == ECONNRESET);
      return out;
    }
  }
  bool connected = false;
};

}  // namespace

TEST(Bridge, RefusesRequestsWithoutTheToken) {
  BridgeFixture f;
  auto c = f.client();
  auto r = c.Post("/ipc/get_app_mode", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  r = c.Post("/ipc/get_app_mode", {{shell::kTokenHeader, std::string(64, '0')}}, "{}", "application/json");
  EXPECT_EQ(r->status, 401);
  r = c.Get("/events");
  EXPECT_EQ(r->status, 401);
  r = c.Get("/events?token=wrong");
  EXPECT_EQ(r->status, 401);
  // A query token opens only the event stream, never a command.
  r = c.Post("/ipc/get_app_mode?token=" + f.bridge->token(), "{}", "application/json");
  EXPECT_EQ(r->status, 401);
  // A byte range never cuts, nor reads past, a refusal (it reached past the text's end and
  // sent what lay behind it in memory).
  for (const char* target : {"/events", "/ipc/get_app_mode", "/media/audio?path=x"}) {
    r = c.Get(target, {{"Range", "bytes=0-4095"}});
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 401) << target;
    EXPECT_EQ(r->body, "Unauthorized") << target;
  }
  // Escaped spellings of the guarded paths are the same paths to the routes.
  for (const char* target : {"/%65vents", "/ev%65nts?x=1", "/%69pc/get_app_mode", "/ipc%2Fget_app_mode"}) {
    r = c.Get(target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 401) << target;
  }
}

TEST(Bridge, RefusesForeignHostAndForeignOrigin) {
  BridgeFixture f;
  auto c = f.client();
  const char* hosts[] = {"evil.example:80", "127.0.0.1", "127.0.0.1:1", "attacker.test"};
  for (const char* host : hosts) {
    auto r = c.Post("/ipc/get_app_mode", f.auth({{"Host", host}}), "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << host;
  }
  const std::string origins[] = {"http://evil.example", "null", fmt::format("https://127.0.0.1:{}", f.bridge->port()),
                                 "http://127.0.0.1:1"};
  for (const auto& origin : origins) {
    auto r = c.Post("/ipc/get_app_mode", f.auth({{"Origin", origin}}), "{}", "application/json");
    EXPECT_EQ(r->status, 403) << origin;
  }
  auto ok = c.Post("/ipc/get_app_mode", f.auth({{"Origin", f.bridge->origin()}}), "{}", "application/json");
  EXPECT_EQ(ok->status, 200);
}

// The page's files open without the token (a reload's address no longer has it), and no
// answer ever sets a cookie: a browser sends cookies for this host to every port.
TEST(Bridge, PageFilesOpenWithoutTheTokenAndNoAnswerSetsACookie) {
  BridgeFixture f;
  auto c = f.client();
  auto first = c.Get("/?token=" + f.bridge->token());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("Content-Type"), "text/html");
  EXPECT_EQ(first->get_header_value("Referrer-Policy"), "no-referrer");
  // The page says what it may load: its own files, and pictures of the account service.
  EXPECT_EQ(first->get_header_value("Content-Security-Policy"),
            shell::page_content_policy(net::origin_of(net::sync_api_base())));
  EXPECT_NE(first->get_header_value("Content-Security-Policy").find("default-src 'none'; script-src 'self';"),
            std::string::npos);
  auto reload = c.Get("/");
  EXPECT_EQ(reload->status, 200);
  EXPECT_EQ(reload->body, first->body);
  auto view = c.Get("/settings");
  EXPECT_EQ(view->body, first->body);
  // A page file is sent whole whatever range is asked for, never past its end.
  auto ranged = c.Get("/", {{"Range", "bytes=0-1048575"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 200);
  EXPECT_EQ(ranged->body, first->body);
  auto ok = c.Post("/ipc/get_app_mode", f.auth(), "{}", "application/json");
  EXPECT_EQ(ok->status, 200);
  for (const auto* r : {&first, &reload, &view, &ok}) EXPECT_FALSE((*r)->has_header("Set-Cookie"));
  // A cookie holding the token opens nothing.
  auto cookie = c.Post("/ipc/get_app_mode", {{"Cookie", "tallywick_token=" + f.bridge->token()}}, "{}",
                       "application/json");
  EXPECT_EQ(cookie->status, 401);
}

TEST(Bridge, AnswersCommandsWithJsonOrTheErrorText) {
  BridgeFixture f;
  auto c = f.client();
  auto ok = c.Post("/ipc/get_app_mode", f.auth(), "{}", "application/json");
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"is_portable":false})");
  auto fail = c.Post("/ipc/failing_command", f.auth(), "{}", "application/json");
  EXPECT_EQ(fail->status, 400);
  EXPECT_EQ(fail->body, "Meeting not found: 3");
  auto unknown = c.Post("/ipc/list_favorite_meetings", f.auth(), "{}", "application/json");
  EXPECT_EQ(unknown->status, 400);
  EXPECT_EQ(unknown->body, "Command list_favorite_meetings not found");
  auto bad = c.Post("/ipc/get_app_mode", f.auth(), "[1]", "application/json");
  EXPECT_EQ(bad->status, 400);
}

namespace {
struct RawAnswer {
  std::string head, body;
  std::string header(std::string_view name) const {
    std::string lower_head = head, lower_name = std::string(name) + ":";
    for (auto& ch : lower_head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (auto& ch : lower_name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto at = lower_head.find("\r\n" + lower_name);
    if (at == std::string::npos) return {};
    auto start = at + 2 + lower_name.size(), end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
};
// One request on its own connection, the answer read to the end.
RawAnswer raw_request(BridgeFixture& f, const std::string& request_line, const std::string& accept_encoding,
                      const std::string& body = {}) {
  RawConnection conn(f.bridge->port());
  std::string req = request_line + "\r\nHost: " + f.host() + "\r\n" + shell::kTokenHeader + ": " + f.bridge->token() +
                    "\r\nConnection: close\r\n";
  if (!accept_encoding.empty()) req += "Accept-Encoding: " + accept_encoding + "\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  EXPECT_TRUE(conn.send(req + "\r\n" + body));
  bool closed = false;
  std::string all = conn.read_to_end(closed);
  auto split = all.find("\r\n\r\n");
  if (split == std::string::npos) return {all, {}};
  return {all.substr(0, split + 2), all.substr(split + 4)};
}
}  // namespace

// A page file goes out as its stored Brotli bytes to a client that accepts Brotli, and as
// the plain file to any other; command answers and refusals are never compressed.
TEST(Bridge, PageFilesGoOutAsStoredAndAnswersAreNeverCompressedAgain) {
  BridgeFixture f;
  const auto stored = test::stored_script_brotli();
  const std::string stored_bytes(stored.begin(), stored.end()), plain = test::stored_script_text();
  struct Case {
    const char* accept;
    const char* encoding;
    const std::string* body;
  };
  const Case cases[] = {
      {"gzip, deflate, br", "br", &stored_bytes},
      {"br", "br", &stored_bytes},
      {"gzip, BR;q=0.5", "br", &stored_bytes},
      {"gzip, deflate", "", &plain},
      {"br;q=0, gzip", "", &plain},
      {"br;q=0.0", "", &plain},
      {"", "", &plain},
  };
  for (const auto& c : cases) {
    auto a = raw_request(f, "GET /assets/stored-q2.js HTTP/1.1", c.accept);
    EXPECT_NE(a.head.find(" 200 "), std::string::npos) << c.accept;
    EXPECT_EQ(a.header("Content-Encoding"), c.encoding) << c.accept;
    EXPECT_EQ(a.header("Content-Type"), "text/javascript") << c.accept;
    EXPECT_EQ(a.header("Vary"), "Accept-Encoding") << c.accept;
    EXPECT_TRUE(a.body == *c.body) << c.accept << ": " << a.body.size() << " bytes, not " << c.body->size();
  }
  for (const char* accept : {"gzip, deflate, br", "gzip"}) {
    auto ok = raw_request(f, "POST /ipc/get_app_mode HTTP/1.1", accept, "{}");
    EXPECT_EQ(ok.header("Content-Encoding"), "") << accept;
    EXPECT_EQ(ok.body, R"({"is_portable":false})") << accept;
    auto fail = raw_request(f, "POST /ipc/failing_command HTTP/1.1", accept, "{}");
    EXPECT_EQ(fail.header("Content-Encoding"), "") << accept;
    EXPECT_EQ(fail.body, "Meeting not found: 3") << accept;
  }
}

// A streamed command's answer goes out piece by piece: each piece is made only once the
// client holds the ones before it (a bridge that collected the whole answer first would
// make them all before sending any), uncompressed for any client, and a failure after the
// first piece cuts the connection instead of ending the answer as if it were whole.
TEST(Bridge, StreamedAnswersAreSentAsTheyAreMadeAndCutOffWhenTheyFail) {
  struct Pieces : core::AnswerStream {
    std::vector<std::string> pieces{R"(["first")", R"(,"second")", R"(,"third"])"};
    std::size_t at = 0;
    bool fail_at_second = false;
    std::mutex* mutex = nullptr;
    std::condition_variable* arrived = nullptr;
    const std::size_t* received = nullptr;
    bool made_after_the_client_had_the_last = true;
    std::size_t size_hint() const override { return 0; }
    std::expected<bool, std::string> next(std::string& out) override {
      if (at > 0) {
        std::size_t sent = 0;
        for (std::size_t k = 0; k < at; ++k) sent += pieces[k].size();
        std::unique_lock lock(*mutex);
        if (!arrived->wait_for(lock, std::chrono::seconds(5), [&] { return *received >= sent; }))
          made_after_the_client_had_the_last = false;
      }
      if (fail_at_second && at == 1) return std::unexpected(std::string("the disk went away"));
      out += pieces[at++];
      return at < pieces.size();
    }
  };
  std::mutex mutex;
  std::condition_variable arrived;
  std::size_t received = 0;
  std::shared_ptr<Pieces> last;
  bool fail = false;
  BridgeFixture f({}, [&](core::CommandRouter& router) {
    router.add_streamed("streamed_command", [&](core::CommandContext&) -> core::StreamReply {
      auto s = std::make_shared<Pieces>();
      s->fail_at_second = fail;
      s->mutex = &mutex;
      s->arrived = &arrived;
      s->received = &received;
      last = s;
      return s;
    });
  });
  for (bool failing : {false, true}) {
    fail = failing;
    received = 0;
    std::string body;
    auto c = f.client();
    httplib::Request req;
    req.method = "POST";
    req.path = "/ipc/streamed_command";
    req.headers = f.auth({{"Accept-Encoding", "gzip, deflate, br"}});
    req.body = "{}";
    std::string encoding = "none";
    req.response_handler = [&](const httplib::Response& r) {
      encoding = r.get_header_value("Content-Encoding");
      return true;
    };
    req.content_receiver = [&](const char* data, std::size_t n, uint64_t, uint64_t) {
      std::lock_guard lock(mutex);
      body.append(data, n);
      received += n;
      arrived.notify_all();
      return true;
    };
    auto r = c.send(req);
    if (!failing) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(body, R"(["first","second","third"])");
      EXPECT_EQ(encoding, "");
      EXPECT_TRUE(last->made_after_the_client_had_the_last);
    } else {
      EXPECT_FALSE(r) << "a cut answer must not look complete";
      EXPECT_EQ(body, R"(["first")");
    }
  }
}

// The media route serves a source's file in the byte ranges a media element asks for,
// with the token in the header or (an element cannot add one) in the address, and the
// source's refusal as its text; without the token, or from a foreign origin, nothing.
TEST(Bridge, MediaFilesAreSentInTheRangesAskedForWithTheTokenInTheAddress) {
  test::TempDir dir;
  const auto clip = dir.path() / "clip.wav";
  std::string bytes(100'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  std::ofstream(clip, std::ios::binary) << bytes;
  BridgeFixture f({}, [&](core::CommandRouter& router) {
    router.add_file_source("audio", [&](core::CommandContext& ctx) -> core::FileReply {
      auto path = ctx.args().required<std::string>("filePath");
      if (!path || *path != clip.string()) return std::unexpected(std::string("only recordings can be read"));
      return core::OpenedFile{files::Fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC)), bytes.size(), "audio/wav"};
    });
  });
  const std::string token = "&token=" + f.bridge->token();
  const std::string file = "/media/audio?path=" + clip.string();  // letters, digits, "/", "-" and "_" only
  struct Case {
    std::string target;
    httplib::Headers headers;
    int status;
    std::string body;
    std::string content_range = {};
  };
  const Case cases[] = {
      {file, f.auth({{"Range", "bytes=1000-1999"}}), 206, bytes.substr(1000, 1000), "bytes 1000-1999/100000"},
      {file + token, {{"Range", "bytes=99990-"}}, 206, bytes.substr(99990), "bytes 99990-99999/100000"},
      // Kept within the file; a suffix; only the first range of several that can be answered.
      {file + token, {{"Range", "bytes=99990-100100"}}, 206, bytes.substr(99990), "bytes 99990-99999/100000"},
      {file + token, {{"Range", "bytes=-10"}}, 206, bytes.substr(99990), "bytes 99990-99999/100000"},
      {file + token, {{"Range", "bytes=-200000"}}, 206, bytes, "bytes 0-99999/100000"},
      {file + token, {{"Range", "bytes=0-9,20-29"}}, 206, bytes.substr(0, 10), "bytes 0-9/100000"},
      {file + token, {{"Range", "bytes=100000-100010, 20-29"}}, 206, bytes.substr(20, 10), "bytes 20-29/100000"},
      // None that the file can answer.
      {file + token, {{"Range", "bytes=-0"}}, 416, "Range Not Satisfiable", "bytes */100000"},
      {file + token, {{"Range", "bytes=100000-"}}, 416, "Range Not Satisfiable", "bytes */100000"},
      {file + token, {{"Range", "bytes=100000-100001,200000-"}}, 416, "Range Not Satisfiable", "bytes */100000"},
      {file + token, {}, 200, bytes},
      {file, {}, 401, "Unauthorized"},
      {"/%6Dedia/audio?path=" + clip.string(), {}, 401, "Unauthorized"},  // not a page file once decoded
      {file + "&token=" + std::string(64, '0'), {}, 401, "Unauthorized"},
      {file + token, {{"Origin", "http://127.0.0.1:1"}}, 403, "Forbidden: foreign origin"},
      {"/media/audio?path=/etc/passwd" + token, {}, 400, "only recordings can be read"},
      {"/media/audio?path=" + clip.string() + "%00.txt" + token, {}, 400,
       "invalid args `filePath` for command `audio`: the path holds a NUL byte, which no file name can carry"},
      {"/media/video?path=x" + token, {}, 404, "Not found"},
  };
  for (const auto& c : cases) {
    auto r = f.client().Get(c.target, c.headers);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_TRUE(r->body == c.body) << c.target << ": " << r->body.substr(0, 80);
    EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range) << c.target;
    if (c.status / 100 == 2) EXPECT_EQ(r->get_header_value("Content-Type"), "audio/wav");
  }
}

// httplib writes an answer's head and body apart: without TCP_NODELAY the body of every
// answer on a kept-alive connection would wait for the client's delayed acknowledgement.
TEST(Bridge, ConnectionsSendWithoutWaitingForAcknowledgements) {
  BridgeFixture f;
  RawConnection conn(f.bridge->port());
  ASSERT_TRUE(conn.connected);
  ASSERT_TRUE(conn.send("POST /ipc/get_app_mode HTTP/1.1\r\nHost: " + f.host() + "\r\n" + shell::kTokenHeader + ": " +
                        f.bridge->token() + "\r\nContent-Length: 2\r\n\r\n{}"));
  char buf[512];
  ASSERT_GT(::recv(conn.fd, buf, sizeof buf, 0), 0);  // answered: the server holds its end
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ASSERT_EQ(::getsockname(conn.fd, reinterpret_cast<sockaddr*>(&mine), &len), 0);
  // The server's end is a socket of this process whose peer is this connection's end.
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    if (fd == conn.fd || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    if (peer.sin_family != AF_INET || peer.sin_port != mine.sin_port) continue;
    int nodelay = 0;
    socklen_t olen = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &olen), 0);
    EXPECT_NE(nodelay, 0);
    ++found;
  }
  EXPECT_EQ(found, 1);
}

TEST(Bridge, EnforcesThePermissionGrantOnShellOperations) {
  BridgeFixture f;
  auto c = f.client();
  auto version = c.Post("/ipc/plugin:app%7Cversion", f.auth(), "{}", "application/json");
  EXPECT_EQ(version->status, 200);
  EXPECT_EQ(version->body, "\"0.1.2\"");
  auto destroy = c.Post("/ipc/plugin:window%7Cdestroy", f.auth(), "{}", "application/json");
  EXPECT_EQ(destroy->status, 400);
  EXPECT_NE(destroy->body.find("not allowed"), std::string::npos);
  auto exit = c.Post("/ipc/plugin:process%7Cexit", f.auth(), "{}", "application/json");
  EXPECT_EQ(exit->status, 400);
  auto fs = c.Post("/ipc/plugin:fs%7Cread_file", f.auth(), R"({"path":"/etc/passwd"})", "application/json");
  EXPECT_EQ(fs->status, 400);
  auto file_url = c.Post("/ipc/plugin:shell%7Copen", f.auth(), R"({"path":"file:///etc/passwd"})", "application/json");
  EXPECT_EQ(file_url->status, 400);
}

TEST(Bridge, PushesNamedEventsOverServerSentEvents) {
  BridgeFixture f;
  std::string received;
  std::atomic<bool> got{false};
  std::thread reader([&] {
    auto c = f.client();
    // As the page's EventSource opens it: the token in the query.
    c.Get("/events?token=" + f.bridge->token(), [&](const char* data, std::size_t n) {
      received.append(data, n);
      if (received.find("data: {\"meetingId\":3}") != std::string::npos) {
        got = true;
        return false;
      }
      return true;
    });
  });
  for (int i = 0; i < 200 && f.app->events().subscriber_count() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  f.app->emit("processing-progress", R"({"meetingId":3})");
  reader.join();
  EXPECT_TRUE(got);
  EXPECT_NE(received.find("event: processing-progress\n"), std::string::npos);
}

TEST(Bridge, TheTokenNeverReachesTheLog) {
  test::LogCapture logs;
  BridgeFixture f;
  auto c = f.client();
  c.Get("/?token=" + f.bridge->token());
  c.Get("/?token=wrong-" + f.bridge->token());
  c.Post("/ipc/get_app_mode", f.auth({{"Host", "evil.test"}}), "{}", "application/json");
  c.Post("/ipc/get_app_mode", f.auth(), "{}", "application/json");
  c.Get("/events?token=wrong-" + f.bridge->token());
  c.Get("/assets/missing.js?token=" + f.bridge->token());
  // "?" spelt "%3F" decodes into the path itself.
  c.Post("/ipc/get_app_mode%3Ftoken=" + f.bridge->token(), "{}", "application/json");
  c.Post("/ipc/get_app_mode%3ftoken=" + f.bridge->token(), {{"Host", "evil.test"}}, "{}", "application/json");
  EXPECT_TRUE(logs.contains(log::Level::Warn, "without the access token"));
  EXPECT_FALSE(logs.events().empty());
  EXPECT_FALSE(logs.any_text_contains(f.bridge->token()));
  EXPECT_EQ(shell::make_bridge_token().size(), 64u);
  EXPECT_NE(shell::make_bridge_token(), shell::make_bridge_token());
}

TEST(Bridge, SlowRequestHeadsAreClosedWhileTokenRequestsAreAnswered) {
  shell::BridgeOptions o;
  o.head_timeout = std::chrono::milliseconds(500);
  BridgeFixture f(o);
  // More unfinished heads than there are request threads, one of them still dribbling.
  std::vector<RawConnection> slow;
  for (int i = 0; i < 64; ++i) {
    slow.emplace_back(f.bridge->port());
    ASSERT_TRUE(slow.back().connected);
    ASSERT_TRUE(slow.back().send("POST /ipc/get_app_mode HTTP/1.1\r\nHost: " + f.host() + "\r\n"));
  }
  std::thread dribbler([&] {
    for (int i = 0; i < 20; ++i) {
      if (!slow.front().send("X")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(f.answered_with_token()) << i;
  dribbler.join();
  for (auto& c : slow) {
    bool closed = false;
    EXPECT_EQ(c.read_to_end(closed), "");
    EXPECT_TRUE(closed) << "an unfinished head keeps its connection";
  }
}

TEST(Bridge, ThousandsOfOneByteConnectionsDoNotStallTokenRequests) {
  BridgeFixture f;
  std::vector<RawConnection> flood;
  for (int i = 0; i < 3000; ++i) {
    flood.emplace_back(f.bridge->port());
    if (flood.back().connected) flood.back().send("G");
  }
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(f.answered_with_token()) << i;
}

TEST(Bridge, RequestsWithoutTheTokenCannotTakeTheRequestThreads) {
  BridgeFixture f;
  // Complete heads without the token whose bodies never come, and event streams without
  // it, from clients that never read: each is refused and closed at once.
  std::vector<RawConnection> idle;
  for (int i = 0; i < 64; ++i) {
    idle.emplace_back(f.bridge->port());
    idle.back().send("POST /ipc/get_app_mode HTTP/1.1\r\nHost: " + f.host() + "\r\nContent-Length: 1000000\r\n\r\n");
    idle.emplace_back(f.bridge->port());
    idle.back().send("GET /events HTTP/1.1\r\nHost: " + f.host() + "\r\n\r\n");
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(f.answered_with_token()) << i;
  for (auto& c : idle) {
    bool closed = false;
    std::string answer = c.read_to_end(closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer;
    EXPECT_TRUE(closed);
  }
}

TEST(Bridge, BodiesOverTheLimitCompressedOrOfUnknownLengthAreRefusedBeforeReading) {
  BridgeFixture f;
  struct Case {
    std::string extra_headers;
    std::string status;
  };
  const Case cases[] = {
      {fmt::format("Content-Length: {}\r\n", shell::kMaxRequestBodyBytes + 1), "413"},
      {"Content-Length: 100000000\r\n", "413"},
      {"Content-Length: 99999999999999999999999\r\n", "413"},
      {"Content-Length: 100\r\nContent-Encoding: gzip\r\n", "415"},
      {"Content-Length: 100\r\nContent-Encoding: br\r\n", "415"},
      {"Content-Length: 100\r\nContent-Encoding: Deflate\r\n", "415"},
      {"Transfer-Encoding: chunked\r\n", "411"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra_headers);
    // The body is never sent: the answer can only come from the head.
    RawConnection conn(f.bridge->port());
    conn.send("POST /ipc/get_app_mode HTTP/1.1\r\nHost: " + f.host() + "\r\n" + std::string(shell::kTokenHeader) +
              ": " + f.bridge->token() + "\r\n" + c.extra_headers + "\r\n");
    bool closed = false;
    std::string answer = conn.read_to_end(closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << answer;
    EXPECT_TRUE(closed);
  }
  // A body of exactly the limit is read and answered.
  std::string body = "{\"pad\":\"" + std::string(shell::kMaxRequestBodyBytes - 10, 'a') + "\"}";
  ASSERT_EQ(body.size(), shell::kMaxRequestBodyBytes);
  auto c = f.client();
  auto r = c.Post("/ipc/get_app_mode", f.auth(), body, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(f.answered_with_token());
}

TEST(Bridge, ControlCharactersFromRequestsAreEscapedInTheLog) {
  test::LogCapture logs;
  BridgeFixture f;
  RawConnection conn(f.bridge->port());
  conn.send("POST /ipc/\x1b]0;owned\x07/\x1b[2J HTTP/1.1\r\nHost: " + f.host() + "\r\nContent-Length: 0\r\n\r\n");
  bool closed = false;
  EXPECT_TRUE(conn.read_to_end(closed).starts_with("HTTP/1.1 401"));
  bool seen = false;
  for (const auto& e : logs.events()) {
    for (const auto& field : e.fields)
      for (unsigned char ch : field.value) EXPECT_GE(ch, 0x20) << e.message;
    if (auto path = e.field("path"); path && path->find("\\x1b]0;owned\\x07") != std::string::npos) seen = true;
  }
  EXPECT_TRUE(seen);
}

TEST(Bridge, OversizedAndCompressedBodiesInFlightDoNotHoldUpTokenRequests) {
  BridgeFixture f;
  // Clients with the token that push bodies over the limit (or compressed ones) as fast as
  // the connection takes them, again and again, while others wait for their answers.
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  const std::string chunk(1 << 20, 'a');
  for (int i = 0; i < 16; ++i) {
    senders.emplace_back([&, i] {
      while (!stop) {
        RawConnection conn(f.bridge->port(), 2);
        const std::string extra = i % 2 == 0 ? fmt::format("Content-Length: {}\r\n", 100'000'000)
                                             : "Content-Length: 500000\r\nContent-Encoding: gzip\r\n";
        conn.send("POST /ipc/get_app_mode HTTP/1.1\r\nHost: " + f.host() + "\r\n" + std::string(shell::kTokenHeader) +
                  ": " + f.bridge->token() + "\r\n" + extra + "\r\n");
        for (int k = 0; k < 8 && conn.send(chunk); ++k) {
        }
        bool closed = false;
        std::string answer = conn.read_to_end(closed);
        if (answer.starts_with("HTTP/1.1 413") || answer.starts_with("HTTP/1.1 415")) ++refused;
      }
    });
  }
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(f.answered_with_token(3)) << i;
  stop = true;
  for (auto& t : senders) t.join();
  EXPECT_GT(refused.load(), 16);
}

// A listener on 127.0.0.1 as another program would hold one; `share` sets SO_REUSEPORT, as
// cpp-httplib's servers do by default.
struct Listener {
  int fd = -1;
  int port = 0;
  explicit Listener(bool share, int at = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    if (share) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(at));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// A port that was free a moment ago (its listener closed again).
int free_port() {
  Listener l(false);
  return l.port;
}

TEST(Bridge, ThePreferredPortIsTakenWhenFreeAndNeverShared) {
  {
    int wanted = free_port();
    shell::BridgeOptions o;
    o.preferred_port = wanted;
    BridgeFixture f(o);
    EXPECT_EQ(f.bridge->port(), wanted);
    EXPECT_TRUE(f.answered_with_token());
  }
  // Held by another program, with and without port sharing: the bridge takes a port of its
  // own instead of splitting the connections with it.
  for (bool share : {false, true}) {
    Listener other(share);
    shell::BridgeOptions o;
    o.preferred_port = other.port;
    BridgeFixture f(o);
    EXPECT_GT(f.bridge->port(), 0);
    EXPECT_NE(f.bridge->port(), other.port) << "share=" << share;
    EXPECT_TRUE(f.answered_with_token());
  }
}
namespace {

// Reads until `needle` has arrived; false when the connection closed or went quiet first.
bool read_until(RawConnection& c, std::string_view needle, std::string* seen = nullptr) {
  std::string got;
  char buf[4096];
  for (;;) {
    if (got.find(needle) != std::string::npos) {
      if (seen) *seen = got;
      return true;
    }
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (seen) *seen = got;
      return false;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

// More event streams than there are request threads (reloaded tabs, a script): commands
// are still answered at once, because streams have threads of their own, and past the
// limit each new stream closes the oldest, which ends as a finished response.
TEST(Bridge, EventStreamsNeverTakeTheThreadsOfCommands) {
  BridgeFixture f;
  constexpr std::size_t kStreams = 40;
  static_assert(kStreams > 32 && kStreams > shell::kMaxEventStreams);
  std::vector<RawConnection> streams;
  for (std::size_t i = 0; i < kStreams; ++i) {
    streams.emplace_back(f.bridge->port());
    ASSERT_TRUE(streams.back().connected);
    streams.back().send("GET /events HTTP/1.1\r\nHost: " + f.host() + "\r\n" + shell::kTokenHeader + ": " +
                        f.bridge->token() + "\r\n\r\n");
    EXPECT_TRUE(read_until(streams.back(), ": connected\n\n")) << "stream " << i;
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(f.answered_with_token()) << i;

  // The oldest streams were finished (the last chunk of a chunked answer); the newest are
  // the ones still subscribed, and they still get events.
  for (std::size_t i = 0; i < kStreams - shell::kMaxEventStreams; ++i)
    EXPECT_TRUE(read_until(streams[i], "0\r\n\r\n")) << "stream " << i << " was not closed";
  for (int i = 0; i < 500 && f.app->events().subscriber_count() != shell::kMaxEventStreams; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(f.app->events().subscriber_count(), shell::kMaxEventStreams);
  f.app->emit("processing-progress", R"({"meetingId":7})");
  for (std::size_t i = kStreams - shell::kMaxEventStreams; i < kStreams; ++i)
    EXPECT_TRUE(read_until(streams[i], "data: {\"meetingId\":7}\n\n")) << "stream " << i;
  EXPECT_TRUE(f.answered_with_token());
}

// Bodies trickled a byte at a time, by clients with the token: small ones are read ahead of
// the request threads and large ones by the request threads of their own small pool, each
// against a deadline for the whole body, so commands are answered meanwhile (more large
// trickles than there are command threads among them) and no trickle keeps its connection.
TEST(Bridge, TrickledBodiesDoNotHoldUpCommandsAndAreCutOffAtTheirDeadline) {
  shell::BridgeOptions o;
  o.body_timeout_floor = std::chrono::seconds(1);
  o.body_timeout_per_mib = std::chrono::seconds(1);
  BridgeFixture f(o);
  struct Trickle {
    RawConnection conn;
    bool open = true;
  };
  std::vector<Trickle> trickles;
  const std::string head = "POST /ipc/get_app_mode HTTP/1.1\r\nHost: " + f.host() + "\r\n" +
                           std::string(shell::kTokenHeader) + ": " + f.bridge->token() + "\r\n";
  for (int i = 0; i < 64 + 40; ++i) {
    // 64 small bodies (read ahead), then 40 of 512 KiB (read by request threads, four at a
    // time, each against its deadline from when its thread starts reading it).
    const std::size_t length = i < 64 ? 100 : 512 << 10;
    trickles.push_back({RawConnection(f.bridge->port(), 10)});
    ASSERT_TRUE(trickles.back().conn.connected);
    ASSERT_TRUE(trickles.back().conn.send(head + fmt::format("Content-Length: {}\r\n\r\n{{", length)));
  }
  std::atomic<bool> stop{false};
  std::thread dribbler([&] {
    // A byte every 100 ms on each connection, until the server has cut each one off.
    for (int round = 0; round < 300 && !stop; ++round) {
      for (auto& t : trickles)
        if (t.open) t.open = t.conn.send(" ");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(f.answered_with_token()) << i;
  for (std::size_t i = 0; i < trickles.size(); ++i) {
    bool closed = false;
    std::string answer = trickles[i].conn.read_to_end(closed);
    EXPECT_TRUE(closed) << "trickle " << i << " still open";
    EXPECT_FALSE(answer.starts_with("HTTP/1.1 200")) << answer;
    if (i < 64) EXPECT_TRUE(answer.starts_with("HTTP/1.1 408")) << i << ": " << answer;
  }
  stop = true;
  dribbler.join();
  EXPECT_TRUE(f.answered_with_token());
}

// Without a display no native dialog can be shown: the dialog operations say so, and the
// page shows its own dialog, instead of answering "cancelled" as if the user had chosen
// nothing.
// A command answered while the bridge stops (a restart's own answer, say) reaches its
// client whole: the stop waits for it before the server stops writing answers.
TEST(Bridge, ACommandAnsweredDuringTheStopIsSentWhole) {
  std::promise<void> started, release;
  auto released = release.get_future().share();
  const std::string big(256 * 1024, 'x');
  BridgeFixture f({}, [&](core::CommandRouter& r) {
    r.add("answer_when_released", [&, released](core::CommandContext&) -> core::CommandReply {
      started.set_value();
      released.wait();
      return "\"" + big + "\"";
    });
  });
  auto call = std::async(std::launch::async, [&] {
    auto c = f.client();
    return c.Post("/ipc/answer_when_released", f.auth(), "{}", "application/json");
  });
  started.get_future().wait();
  auto stop = std::async(std::launch::async, [&] { f.bridge->stop(); });
  // The stop is under way before the command answers.
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  release.set_value();
  stop.get();
  auto r = call.get();
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), big.size() + 2);
}

TEST(Bridge, DialogOperationsWithoutADisplaySaySoInsteadOfCancelling) {
  BridgeFixture f;
  auto c = f.client();
  const std::string args = R"({"options":{"filters":[{"name":"Audio Files","extensions":["wav"]}]}})";
  for (const char* op : {"open", "save"}) {
    SCOPED_TRACE(op);
    auto r = c.Post(fmt::format("/ipc/plugin%3Adialog%7C{}", op), f.auth(), args, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, platform::desktop::kNoFileDialogText);
  }
  // A desktop with dialogs answers the chosen path, or null when the user cancelled.
  f.desktop.set_dialog_answer("/home/u/call.wav");
  auto chosen = c.Post("/ipc/plugin%3Adialog%7Copen", f.auth(), args, "application/json");
  EXPECT_EQ(chosen->status, 200);
  EXPECT_EQ(chosen->body, "\"/home/u/call.wav\"");
  f.desktop.set_dialog_answer(std::nullopt);
  auto cancelled = c.Post("/ipc/plugin%3Adialog%7Csave", f.auth(), args, "application/json");
  EXPECT_EQ(cancelled->status, 200);
  EXPECT_EQ(cancelled->body, "null");
}

// A large body queued behind slow uploads that hold every thread reading large bodies has
// its deadline from when a thread starts reading it: it is answered once one is free, not
// cut off for the time it waited. The slow uploads are cut off at their deadlines, with a
// text that says why.
TEST(Bridge, ALargeBodyQueuedBehindSlowUploadsHasItsDeadlineFromWhenItIsRead) {
  shell::BridgeOptions o;
  o.body_timeout_floor = std::chrono::seconds(1);
  o.body_timeout_per_mib = std::chrono::seconds(1);
  BridgeFixture f(o);
  const std::string head = "POST /ipc/get_app_mode HTTP/1.1\r\nHost: " + f.host() + "\r\n" +
                           std::string(shell::kTokenHeader) + ": " + f.bridge->token() + "\r\n";
  // Four uploads of 4 MiB that send nothing after their heads: 5 s each.
  std::vector<RawConnection> slow;
  for (int i = 0; i < 4; ++i) {
    slow.emplace_back(f.bridge->port(), 30);
    ASSERT_TRUE(slow.back().send(head + fmt::format("Content-Length: {}\r\n\r\n{{", 4 << 20)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // they reach their threads first
  // 300 KiB, sent whole at once: 1.3 s to arrive, once it is read.
  const std::string body = R"({"notes":")" + std::string(300 * 1024, 'n') + R"("})";
  RawConnection large(f.bridge->port(), 30);
  std::thread sender([&] { large.send(head + fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body); });
  bool closed = false;
  const std::string answer = large.read_to_end(closed);
  sender.join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
  for (auto& conn : slow) {
    const std::string refused = conn.read_to_end(closed);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 408")) << refused;
    EXPECT_TRUE(refused.ends_with("\r\n\r\nRequest Timeout: the request body did not arrive in time")) << refused;
  }
}

// A request that carries two Host headers, or two different lengths, is two requests in one
// for whoever reads the other value: refused, with the reason. The same length twice is
// one request.
TEST(Bridge, TwoHostHeadersOrTwoDifferentLengthsAreRefused) {
  BridgeFixture f;
  const std::string start = "POST /ipc/get_app_mode HTTP/1.1\r\n" + std::string(shell::kTokenHeader) + ": " +
                            f.bridge->token() + "\r\nConnection: close\r\n";
  const std::string host = "Host: " + f.host() + "\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {host + "Host: evil.test\r\nContent-Length: 2\r\n\r\n{}", "Bad Request: conflicting Host headers"},
      {"Host: evil.test\r\n" + host + "Content-Length: 2\r\n\r\n{}", "Bad Request: conflicting Host headers"},
      {host + host + "Content-Length: 2\r\n\r\n{}", "Bad Request: conflicting Host headers"},
      {host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{} ", "Bad Request: conflicting Content-Length headers"},
      {host + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", R"({"is_portable":false})"},
  };
  for (const auto& [rest, text] : cases) {
    SCOPED_TRACE(rest);
    RawConnection conn(f.bridge->port());
    ASSERT_TRUE(conn.send(start + rest));
    bool closed = false;
    const std::string answer = conn.read_to_end(closed);
    EXPECT_TRUE(answer.starts_with(text.starts_with("Bad") ? "HTTP/1.1 400" : "HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + text)) << answer;
  }
}
