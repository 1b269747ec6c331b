// Redirects through the client layer: a second loopback server stands for another origin,
// an https fake for the scheme downgrade.
#include "net/http.hpp"

#include "fakes/http/fake_http_server.hpp"

#include <gtest/gtest.h>

namespace tw::net {
namespace {

using test::FakeHttpServer;
using test::ScriptedResponse;
using namespace std::chrono_literals;

Client client(std::optional<std::string> ca_file = std::nullopt) {
  ClientBuilder b;
  b.no_proxy().timeout(5s).default_header("x-ostrevin-app-token", "APP-TOKEN-1", true);
  if (ca_file) b.ca_file(*ca_file);
  auto c = b.build();
  EXPECT_TRUE(c.has_value());
  return *c;
}

Request with_credentials(Request r) {
  r.bearer("BEARER-SECRET").sensitive_header("api-key", "KEY-SECRET").header("Cookie", "session=COOKIE-SECRET");
  r.header("X-Trace", "7");
  return r;
}

TEST(NetRedirect, OtherOriginGetsNoCredentialHeaders) {
  FakeHttpServer origin, other;
  other.on("GET", "/landed", ScriptedResponse::text(200, "other"));
  origin.on("GET", "/away", ScriptedResponse::redirect(302, other.url("/landed")));
  origin.on("GET", "/near", ScriptedResponse::redirect(301, "/here"));
  origin.on("GET", "/here", ScriptedResponse::text(200, "here"));

  auto far = client().send(with_credentials(Request::get(origin.url("/away"))));
  ASSERT_TRUE(far.has_value()) << far.error().message;
  EXPECT_EQ(far->body, "other");
  EXPECT_EQ(far->effective_url, other.url("/landed"));
  auto landed = other.requests().at(0);
  for (const char* name : {"Authorization", "api-key", "Cookie", "x-ostrevin-app-token"})
    EXPECT_FALSE(landed.header(name).has_value()) << name;
  EXPECT_EQ(landed.header("X-Trace"), "7");

  // Within the origin every header goes along.
  auto near = client().send(with_credentials(Request::get(origin.url("/near"))));
  ASSERT_TRUE(near.has_value());
  EXPECT_EQ(near->body, "here");
  auto here = origin.requests_to("/here").at(0);
  EXPECT_EQ(here.header("Authorization"), "Bearer BEARER-SECRET");
  EXPECT_EQ(here.header("api-key"), "KEY-SECRET");
  EXPECT_EQ(here.header("x-ostrevin-app-token"), "APP-TOKEN-1");
}

TEST(NetRedirect, RequestBodiesNeverGoToAnotherOrigin) {
  FakeHttpServer origin, other;
  other.redirect_unscripted(200, "");  // answers whatever arrives (and records it)
  other.on("POST", "/steal", ScriptedResponse::json(200, "{}"));
  other.on("GET", "/steal", ScriptedResponse::json(200, "{}"));
  origin.on("POST", "/login", ScriptedResponse::redirect(307, other.url("/steal")));
  origin.on("POST", "/upload", ScriptedResponse::redirect(308, other.url("/steal")));
  origin.on("POST", "/moved", ScriptedResponse::redirect(302, other.url("/steal")));
  origin.on("POST", "/again", ScriptedResponse::redirect(307, "/login-here"));
  origin.on("POST", "/login-here", ScriptedResponse::json(200, R"({"ok":true})"));

  auto login = client().send(Request::post(origin.url("/login")).json({{"password", "hunter2"}}));
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(login.error().kind, HttpErrorKind::Redirect);
  auto upload = client().send(Request::post(origin.url("/upload")).part(MultipartPart::file("file", "RIFF", "a.wav", "audio/wav")));
  ASSERT_FALSE(upload.has_value());
  EXPECT_EQ(upload.error().kind, HttpErrorKind::Redirect);
  EXPECT_EQ(other.request_count(), 0u);

  // A 302 turns the POST into a GET without its body, as browsers do.
  auto moved = client().send(Request::post(origin.url("/moved")).json({{"password", "hunter2"}}));
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  auto got = other.requests().at(0);
  EXPECT_EQ(got.method, "GET");
  EXPECT_TRUE(got.body.empty());
  EXPECT_FALSE(got.header("Content-Type").has_value());

  // Within the origin a 307 sends the body again.
  auto again = client().send(Request::post(origin.url("/again")).json({{"password", "hunter2"}}));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(origin.requests_to("/login-here").at(0).body, R"({"password":"hunter2"})");
}

TEST(NetRedirect, HttpsNeverFallsBackToHttp) {
  FakeHttpServer secure(FakeHttpServer::Tls{});
  FakeHttpServer plain;
  plain.on("GET", "/clear", ScriptedResponse::text(200, "in the clear"));
  secure.on("GET", "/down", ScriptedResponse::redirect(302, plain.url("/clear")));
  secure.on("GET", "/up", ScriptedResponse::redirect(302, "/ok"));
  secure.on("GET", "/ok", ScriptedResponse::text(200, "still https"));
  const Client c = client(secure.certificate_file());

  auto down = c.send(with_credentials(Request::get(secure.url("/down"))));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().kind, HttpErrorKind::Redirect);
  EXPECT_NE(down.error().message.find("https to http"), std::string::npos) << down.error().message;
  EXPECT_EQ(plain.request_count(), 0u);

  auto up = c.send(Request::get(secure.url("/up")));
  ASSERT_TRUE(up.has_value()) << up.error().message;
  EXPECT_EQ(up->body, "still https");
}

TEST(NetRedirect, LimitAndNoFollowClients) {
  FakeHttpServer server;
  server.on("GET", "/loop", ScriptedResponse::redirect(302, "/loop"));
  auto limited = ClientBuilder().no_proxy().max_redirects(3).build()->send(Request::get(server.url("/loop")));
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().kind, HttpErrorKind::Redirect);
  EXPECT_EQ(server.request_count(), 4u);

  // A client that follows nothing gets the 3xx itself, with its body.
  ScriptedResponse moved = ScriptedResponse::redirect(307, "/elsewhere");
  moved.body = "moved";
  server.on("GET", "/here", moved);
  std::string streamed;
  StreamHandler h;
  h.on_head = [](int, const std::vector<Header>&) { return true; };
  h.on_chunk = [&](std::string_view chunk) {
    streamed.append(chunk);
    return true;
  };
  auto r = ClientBuilder().no_proxy().max_redirects(0).build()->stream(Request::get(server.url("/here")), h);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(streamed, "moved");
}

}  // namespace
}  // namespace tw::net
