// The page bridge: a loopback HTTP server that serves the embedded page, takes commands as
// `POST /ipc/<command>` (JSON arguments in, 200 with the JSON result or 400 with the error
// text out) and pushes named events over Server-Sent Events (`GET /events`). Every
// request needs the per-start token (header or cookie), a loopback Host and, when an
// Origin is sent, the bridge's own origin. Shell operations ("plugin:...") are checked
// against the permission grant.
#pragma once

#include "lib/router.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace tw::lib {

class Application;

struct BridgeOptions {
  std::string bind_address = "127.0.0.1";
  int port = 0;  // 0: a free port
  std::chrono::milliseconds keepalive = std::chrono::seconds(15);
  // How long a command waits for the start-up hook to hand over the state.
  std::chrono::milliseconds state_timeout = std::chrono::seconds(60);
};

inline constexpr const char* kTokenHeader = "X-Tallywick-Token";
inline constexpr const char* kTokenCookie = "tallywick_token";

class Bridge {
 public:
  Bridge(Application& app, CommandRouter& router, BridgeOptions options = {});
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

// 64 hexadecimal digits from 32 bytes of the system's random source.
std::string make_bridge_token();

}  // namespace tw::lib
