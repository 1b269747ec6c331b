// The quit ends the downloads: one in the middle of its body, one that waits for a server
// that does not answer, and every later one before its request is sent. A quit holds for
// the rest of the process: each case runs in a process of its own.
#include "net/download.hpp"

#include "common/quit.hpp"
#include "fakes/http/fake_http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tw::net {
namespace {

using test::FakeHttpServer;
using namespace std::chrono_literals;

Client download_client() {
  ClientBuilder b;
  b.no_proxy().connect_timeout(5s).max_redirects(0);
  auto c = b.build();
  EXPECT_TRUE(c.has_value());
  return *c;
}

TEST(NetDownloadQuit, TheQuitEndsADownloadInItsBodyAndRefusesTheNextBeforeItsRequest) {
  FakeHttpServer server;
  constexpr uint64_t kSize = 64ull << 20;
  server.serve_blob("/model.bin", kSize);
  const Client client = download_client();

  uint64_t received = 0;
  StreamHandler handler;
  handler.on_chunk = [&](std::string_view chunk) {
    // The quit comes once the body has begun.
    if (received == 0) common::request_quit();
    received += chunk.size();
    return true;
  };
  auto cut = stream_download(client, Request::get(server.url("/model.bin")), handler);
  ASSERT_FALSE(cut) << "the whole body arrived after the quit";
  EXPECT_EQ(cut.error().kind, HttpErrorKind::Aborted) << cut.error().message;
  EXPECT_LT(received, kSize);

  const std::size_t requests = server.request_count();
  auto next = stream_download(client, Request::get(server.url("/model.bin")), StreamHandler{});
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, HttpErrorKind::Aborted);
  EXPECT_EQ(next.error().message, "the program is quitting");
  EXPECT_EQ(server.request_count(), requests);
}

TEST(NetDownloadQuit, TheQuitEndsADownloadThatWaitsForASilentServer) {
  FakeHttpServer server;
  std::atomic<bool> release{false};
  // The server takes the request, the quit comes meanwhile, and no answer follows until
  // the case ends (or long after a download would have given up on its own).
  server.handle("GET", "/silent", [&](const test::RecordedRequest&) {
    common::request_quit();
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!release && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return test::ScriptedResponse::text(200, "late");
  });
  auto r = stream_download(download_client(), Request::get(server.url("/silent")), StreamHandler{});
  release = true;
  ASSERT_FALSE(r) << "the download waited for the answer after the quit";
  EXPECT_EQ(r.error().kind, HttpErrorKind::Aborted) << r.error().message;
}

}  // namespace
}  // namespace tw::net
