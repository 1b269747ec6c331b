// The libcurl client layer against the loopback fake server: bodies, headers, multipart
// order, time-outs, failures, redirects, explicit proxies and file downloads.
#include "net/http.hpp"

#include "fakes/http/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tw::net {
namespace {

using test::FakeHttpServer;
using test::ScriptedResponse;
using namespace std::chrono_literals;

Client direct_client(std::chrono::milliseconds timeout = 5s) {
  auto c = ClientBuilder().no_proxy().timeout(timeout).build();
  EXPECT_TRUE(c.has_value());
  return *c;
}

std::string blob(uint64_t from, uint64_t to) {
  std::string s;
  for (uint64_t i = from; i < to; ++i) s.push_back(FakeHttpServer::blob_byte(i));
  return s;
}

TEST(NetHttpClient, JsonRequestAndResponse) {
  FakeHttpServer server;
  ScriptedResponse reply = ScriptedResponse::json(201, R"({"ok":true,"n":3})");
  reply.headers.emplace_back("X-Request-Id", "abc");
  server.on("POST", "/v1/things", reply);
  auto resp = direct_client().send(Request::post(server.url("/v1/things")).json({{"b", 1}, {"a", "x"}}).header("X-Trace", "7"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(resp->status, 201);
  EXPECT_TRUE(resp->success());
  EXPECT_EQ(resp->header("x-request-id"), "abc");
  EXPECT_EQ(resp->json().value()["n"], 3);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"a":"x","b":1})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("x-trace"), "7");
}

TEST(NetHttpClient, SensitiveHeadersAreSentButNeverLogged) {
  FakeHttpServer server;
  server.on("GET", "/me", ScriptedResponse::json(200, "{}"));
  test::LogCapture logs;
  auto resp = direct_client().send(Request::get(server.url("/me")).bearer("tok-SECRET-123").sensitive_header("api-key", "KEY-456"));
  ASSERT_TRUE(resp.has_value());
  auto reqs = server.requests();
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-SECRET-123");
  EXPECT_EQ(reqs[0].header("api-key"), "KEY-456");
  EXPECT_TRUE(logs.contains(log::Level::Debug, "HTTP request"));
  EXPECT_FALSE(logs.any_text_contains("SECRET"));
  EXPECT_FALSE(logs.any_text_contains("KEY-456"));
}

TEST(NetHttpClient, MultipartPartsArriveInOrder) {
  FakeHttpServer server;
  server.on("POST", "/upload", ScriptedResponse::json(200, "{}"));
  const std::string wav("RIFF\0\0\0\0WAVEdata\x01\x02", 18);
  auto req = Request::post(server.url("/upload"))
                 .part(MultipartPart::field("model", "whisper-1"))
                 .part(MultipartPart::field("response_format", "verbose_json"))
                 .part(MultipartPart::file("file", wav, "meeting.wav", "audio/wav"));
  ASSERT_TRUE(direct_client().send(req).has_value());
  auto r = server.requests().at(0);
  EXPECT_EQ(r.part_names(), (std::vector<std::string>{"model", "response_format", "file"}));
  EXPECT_EQ(r.part("model")->content, "whisper-1");
  EXPECT_EQ(r.part("file")->file_name, "meeting.wav");
  EXPECT_EQ(r.part("file")->content_type, "audio/wav");
  EXPECT_EQ(r.part("file")->content, wav);
  EXPECT_NE(r.header("Content-Type")->find("multipart/form-data; boundary="), std::string::npos);
}

TEST(NetHttpClient, StatusTexts) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(NetHttpClient, TransportFailuresAreClassified) {
  FakeHttpServer server;
  ScriptedResponse slow = ScriptedResponse::json(200, "{}");
  slow.delay = 400ms;
  server.on("GET", "/slow", slow);
  ScriptedResponse cut = ScriptedResponse::text(200, std::string(10000, 'x'));
  cut.cut_connection = true;
  cut.cut_after_bytes = 100;
  server.on("GET", "/cut", cut);

  auto timed_out = direct_client(100ms).send(Request::get(server.url("/slow")));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(timed_out.error().is_timeout()) << timed_out.error().message;

  auto refused = direct_client().send(Request::get("http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_connect()) << refused.error().message;
  EXPECT_FALSE(refused.error().is_timeout());

  auto broken = direct_client().send(Request::get(server.url("/cut")));
  ASSERT_FALSE(broken.has_value());
  EXPECT_FALSE(broken.error().is_timeout());
  EXPECT_FALSE(broken.error().is_connect());
  EXPECT_TRUE(broken.error().response_started);

  auto bad_scheme = direct_client().send(Request::get("file:///etc/passwd"));
  ASSERT_FALSE(bad_scheme.has_value());
  EXPECT_EQ(bad_scheme.error().kind, HttpErrorKind::Url);
}

TEST(NetHttpClient, FollowsRedirectsUpToTheLimit) {
  FakeHttpServer server;
  ScriptedResponse moved = ScriptedResponse::text(302, "");
  moved.headers.emplace_back("Location", "/final");
  server.on("GET", "/start", moved);
  server.on("GET", "/final", ScriptedResponse::text(200, "here"));
  auto resp = direct_client().send(Request::get(server.url("/start")));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->body, "here");
  EXPECT_EQ(resp->effective_url, server.url("/final"));

  auto no_follow = ClientBuilder().no_proxy().max_redirects(0).build()->send(Request::get(server.url("/start")));
  ASSERT_TRUE(no_follow.has_value());
  EXPECT_EQ(no_follow->status, 302);
}

TEST(NetHttpClient, ExplicitProxyCarriesEveryRequest) {
  FakeHttpServer proxy;
  proxy.handle("GET", "http://tallywick.invalid/ping", [](const test::RecordedRequest&) {
    return ScriptedResponse::text(200, "via proxy");
  });
  auto client = ClientBuilder().proxy(proxy.base_url()).timeout(5s).build();
  ASSERT_TRUE(client.has_value());
  auto resp = client->send(Request::get("http://tallywick.invalid/ping"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(resp->body, "via proxy");
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://tallywick.invalid/ping");
}

TEST(NetHttpClient, DirectClientIgnoresProxyEnvironment) {
  FakeHttpServer trap, target;
  target.on("GET", "/x", ScriptedResponse::text(200, "direct"));
  // Set for this case alone: the other cases of the program run after it in any order.
  test::ScopedEnv env;
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    env.set(v, trap.base_url());
  env.set("NO_PROXY", "");
  auto resp = direct_client().send(Request::get(target.url("/x")));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->body, "direct");
  EXPECT_EQ(trap.request_count(), 0u);
}

TEST(NetHttpClient, BuilderRefusesAnUnparsableProxy) {
  auto c = ClientBuilder().proxy("http://bad host:1").build();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind, HttpErrorKind::Builder);
}

TEST(NetHttpClient, ProxyUrlParsingAndRedaction) {
  EXPECT_EQ(parse_proxy_url("proxy.corp:3128").value(), "http://proxy.corp:3128");
  EXPECT_EQ(parse_proxy_url("socks5h://127.0.0.1:1080").value(), "socks5h://127.0.0.1:1080");
  EXPECT_EQ(parse_proxy_url("http://u:p@[::1]:8080").value(), "http://u:p@[::1]:8080");
  for (const char* bad : {"http://my proxy:80", "ftp://p:21", "http://:80", "http://p:99999", "socks4://p:1"})
    EXPECT_FALSE(parse_proxy_url(bad).has_value()) << bad;
  EXPECT_EQ(redact_proxy_url("http://alice:pw@p.corp:3128/x"), "http://p.corp:3128/x");
  EXPECT_EQ(redact_proxy_url("alice:pw@p.corp:3128"), "p.corp:3128");
  EXPECT_EQ(redact_proxy_url("http://p.corp:3128"), "http://p.corp:3128");
}

TEST(NetHttpDownload, StreamsToFileAndResumes) {
  FakeHttpServer server;
  constexpr uint64_t kSize = 3 * 1024 * 1024 + 17;
  server.serve_blob("/model.bin", kSize);
  test::TempDir dir;
  const auto path = dir / "model.bin.part";
  uint64_t last_progress = 0, last_total = 0;
  DownloadOptions opts;
  opts.progress = [&](uint64_t done, uint64_t total) { last_progress = done; last_total = total; };
  auto full = direct_client().download_to_file(Request::get(server.url("/model.bin")), path, opts);
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_EQ(full->status, 200);
  EXPECT_FALSE(full->resumed);
  EXPECT_EQ(full->file_size, kSize);
  EXPECT_EQ(last_progress, kSize);
  EXPECT_EQ(last_total, kSize);
  EXPECT_TRUE(test::read_file(path) == blob(0, kSize));

  // Keep the first 1000 bytes and resume from there.
  std::filesystem::resize_file(path, 1000);
  opts.resume_from = 1000;
  auto resumed = direct_client().download_to_file(Request::get(server.url("/model.bin")), path, opts);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message;
  EXPECT_EQ(resumed->status, 206);
  EXPECT_TRUE(resumed->resumed);
  EXPECT_EQ(resumed->total_bytes, kSize);
  EXPECT_EQ(resumed->bytes_written, kSize - 1000);
  EXPECT_EQ(server.requests().back().header("Range"), "bytes=1000-");
  EXPECT_TRUE(test::read_file(path) == blob(0, kSize));
}

TEST(NetHttpDownload, IgnoredRangeRestartsAndErrorsLeaveTheFile) {
  FakeHttpServer server;
  server.on("GET", "/plain", ScriptedResponse::text(200, "whole file"));
  server.on("GET", "/gone", ScriptedResponse::text(404, "nope"));
  test::TempDir dir;
  const auto path = test::write_file(dir / "f.part", "old partial content");
  DownloadOptions opts;
  opts.resume_from = 19;
  auto restarted = direct_client().download_to_file(Request::get(server.url("/plain")), path, opts);
  ASSERT_TRUE(restarted.has_value());
  EXPECT_FALSE(restarted->resumed);
  EXPECT_EQ(test::read_file(path), "whole file");

  auto missing = direct_client().download_to_file(Request::get(server.url("/gone")), path, opts);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(test::read_file(path), "whole file");
}

TEST(NetHttpDownload, StreamHandlerCanStopTheTransfer) {
  FakeHttpServer server;
  server.serve_blob("/big", 8 * 1024 * 1024);
  uint64_t seen = 0;
  StreamHandler h;
  h.on_head = [](int status, const std::vector<Header>&) { return status == 200; };
  h.on_chunk = [&](std::string_view c) { seen += c.size(); return seen < 100000; };
  auto r = direct_client().stream(Request::get(server.url("/big")), h);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpErrorKind::Aborted);
  EXPECT_LT(seen, 8u * 1024 * 1024);
}

}  // namespace
}  // namespace tw::net
