// The page bridge: a loopback HTTP server that serves the embedded page, takes commands as
// `POST /ipc/<command>` (JSON arguments in, 200 with the JSON result or 400 with the error
// text out) and pushes named events over Server-Sent Events (`GET /events`). Every
// request needs the per-start token (header or cookie), a loopback Host and, when an
// Origin is sent, the bridge's own origin. Shell operations ("plugin:...") are checked
// against the permission grant.
#pragma once

#include "core/router.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tw::core {
class Application;
}  // namespace tw::core

namespace tw::shell {

// The largest request body the bridge reads: far above the largest real command argument
// (a long meeting's transcript edits are well under a megabyte). A longer one is refused
// with 413 before any of it is read.
inline constexpr std::size_t kMaxRequestBodyBytes = 16 * 1024 * 1024;

// Event streams open at once; a new one beyond this closes the oldest. Streams are served
// by threads of their own, never by those that answer commands.
inline constexpr std::size_t kMaxEventStreams = 16;

struct BridgeOptions {
  std::string bind_address = "127.0.0.1";
  int port = 0;  // 0: a free port
  // With `port` 0: the port tried first (the previous start's, so the page keeps its
  // origin and what it stored in the browser); a free one when it is taken or 0.
  int preferred_port = 0;
  std::chrono::milliseconds keepalive = std::chrono::seconds(15);
  // A connection whose request head is not complete within this time is closed.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(3);
  // A request body must be complete within the floor plus the time per MiB of its
  // declared length, from the end of its head; a body still arriving then is cut off.
  std::chrono::milliseconds body_timeout_floor = std::chrono::seconds(5);
  std::chrono::milliseconds body_timeout_per_mib = std::chrono::seconds(2);
  // How long a command waits for the start-up hook to hand over the state.
  std::chrono::milliseconds state_timeout = std::chrono::seconds(60);
};

inline constexpr const char* kTokenHeader = "X-Tallywick-Token";

class Bridge {
 public:
  Bridge(core::Application& app, core::CommandRouter& router, BridgeOptions options = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Binds and starts serving on a thread of its own.
  std::expected<void, std::string> start();
  void stop();

  int port() const;
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // The address a window or browser opens first: the origin with the token, which the
  // first answer moves into a cookie.
  std::string page_url() const;
  const std::string& token() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The Content-Security-Policy every answer of the page carries: only what the page uses,
// and images from the account service's origin (`service_origin`) besides its own.
std::string page_content_policy(const std::optional<std::string>& service_origin);

// 64 hexadecimal digits from 32 bytes of the system's random source.
std::string make_bridge_token();

}  // namespace tw::shell
