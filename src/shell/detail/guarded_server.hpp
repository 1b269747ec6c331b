// The bridge's HTTP server: cpp-httplib's request handling behind a connection layer of
// our own, so that no connection holds a request thread while its request is still
// arriving. One thread waits for the heads of every connection at once (each head within
// a deadline), and for the bodies of small requests too (each whole body within a deadline
// of its own); a complete request goes to one of three worker pools: commands that present
// the access token to the main pool, event streams that present it to a pool of their own
// (a stream holds its thread for as long as it is open, so streams never take the threads
// that commands need), every other request to a small pool of its own, so that clients
// without the token can never occupy the threads the page needs. A larger body is read by
// a request thread of a small pool of its own, also against a whole-body deadline, so
// that bodies still arriving never hold the threads that commands need. A kept-alive
// connection goes back to the waiting thread between requests.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace tw::shell::detail {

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
  unsigned stream_workers = 17;   // event streams that present the token
  unsigned anonymous_workers = 2;  // every other request
  unsigned large_body_workers = 4;  // requests with the token and a body too long to read ahead
  std::size_t max_queued = 4096;  // per pool; beyond this a new connection is closed
  std::size_t keep_alive_max_count = 1000;
  // A request body must be complete within this time plus `body_timeout_per_mib` for each
  // MiB of its declared length, counted from the end of its head, or for a body read by a
  // request thread, from when that thread starts reading it.
  std::chrono::milliseconds body_timeout_floor = std::chrono::seconds(5);
  std::chrono::milliseconds body_timeout_per_mib = std::chrono::seconds(2);
  // Bodies up to this length are read by the waiting thread before the request goes to a
  // worker; longer ones by the worker.
  std::size_t read_ahead_body_bytes = 256 * 1024;
};

// The time a body of `declared_bytes` is given to arrive whole.
std::chrono::milliseconds body_deadline(const ServerLimits& limits, std::size_t declared_bytes);

// Where a complete request head goes.
enum class HeadClass {
  Anonymous,    // it does not present the access token
  Command,      // it presents the token
  EventStream,  // it presents the token and opens the event stream
};
using HeadClassifier = std::function<HeadClass(std::string_view head)>;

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
  // From the error handler: whether this request's body stopped arriving at its deadline.
  static bool body_deadline_passed();

  struct Connection;
  struct Impl;

 private:
  bool process_and_close_socket(socket_t sock) override;
  void serve(std::unique_ptr<Connection> connection);

  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::shell::detail
