// The bridge's HTTP server: cpp-httplib's request handling behind a connection layer of
// our own, so that no connection holds a request thread while its request head is still
// arriving. One thread waits for the heads of every connection at once (each head within
// a deadline); a complete head goes to one of two worker pools: requests that present the
// access token to the main pool, every other request to a small pool of its own, so that
// clients without the token can never occupy the threads the page needs. A kept-alive
// connection goes back to the waiting thread between requests.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace tw::lib::detail {

struct ServerLimits {
  // A request head (request line and header fields) must be complete within this time...
  std::chrono::milliseconds head_timeout = std::chrono::seconds(3);
  // ...and the next one on a kept-alive connection within this time after the last answer.
  std::chrono::milliseconds keep_alive_timeout = std::chrono::seconds(5);
  // A longer head is refused (431) and its connection closed.
  std::size_t max_head_bytes = 16 * 1024;
  // Connections waiting for their head; beyond this the longest-waiting one is closed.
  std::size_t max_waiting = 1024;
  unsigned workers = 32;          // requests that present the token
  unsigned anonymous_workers = 2;  // every other request
  std::size_t max_queued = 4096;  // per pool; beyond this a new connection is closed
  std::size_t keep_alive_max_count = 1000;
};

// True when a complete request head presents the access token.
using HeadClassifier = std::function<bool(std::string_view head)>;

class GuardedServer : public httplib::Server {
 public:
  GuardedServer(ServerLimits limits, HeadClassifier classify);
  ~GuardedServer() override;

  // Starts the head-waiting thread, the worker pools and the accept loop (after a bind).
  bool start();
  // Stops accepting, closes waiting connections and waits for requests being served.
  void shutdown();

  // From a request handler: the connection is closed after this answer (the request's
  // body, if any, was not read).
  static void close_after_response();

  struct Connection;
  struct Impl;

 private:
  bool process_and_close_socket(socket_t sock) override;
  void serve(std::unique_ptr<Connection> connection);

  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::lib::detail
