// GuardedServer: the waiting thread for heads and small bodies, the three worker pools and
// the connection stream that hands httplib the bytes read ahead.
#include "shell/detail/guarded_server.hpp"

#include "common/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tw::shell::detail {

namespace {

using Clock = std::chrono::steady_clock;

thread_local bool t_close_after_response = false;
thread_local bool t_body_deadline_passed = false;

// The end of a request head (just after its empty line), or 0 while it is incomplete.
std::size_t head_end(std::string_view bytes) {
  auto crlf = bytes.find("\r\n\r\n");
  auto lf = bytes.find("\n\n");
  std::size_t end = std::string_view::npos;
  if (crlf != std::string_view::npos) end = crlf + 4;
  if (lf != std::string_view::npos && (end == std::string_view::npos || lf + 2 < end)) end = lf + 2;
  return end == std::string_view::npos ? 0 : end;
}

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && (p.revents & (events | POLLHUP | POLLERR));
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

int to_ms(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

// The body length that a complete head declares: nothing without a valid Content-Length, or
// with a Transfer-Encoding or a Content-Encoding other than "identity" (the bridge refuses
// those from the head alone, without waiting for the body).
std::optional<std::size_t> declared_length(std::string_view head) {
  std::optional<std::size_t> length;
  std::size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    std::size_t next = head.find('\n', pos + 1);
    std::string_view line = head.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    pos = next;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.remove_suffix(1);
    if (text::ascii_iequals(name, "Transfer-Encoding")) return std::nullopt;
    if (text::ascii_iequals(name, "Content-Encoding") && !text::ascii_iequals(value, "identity")) return std::nullopt;
    if (!text::ascii_iequals(name, "Content-Length")) continue;
    if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    std::size_t v = 0;
    for (char ch : value) v = v * 10 + static_cast<std::size_t>(ch - '0');
    if (length && *length != v) return std::nullopt;
    length = v;
  }
  return length;
}

// A whole answer of this thread's own that closes its connection: a refusal always says why.
std::string refusal(std::string_view status, std::string_view text) {
  return std::string("HTTP/1.1 ").append(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(text);
}

// Hands the accepted socket on at once, on the accept thread: the head-waiting thread,
// not a request thread, waits for its first bytes.
class InlineQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

std::chrono::milliseconds body_deadline(const ServerLimits& limits, std::size_t declared_bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const auto per_mib = limits.body_timeout_per_mib.count();
  // Whole MiB and the rest in proportion, without overflowing for any declared length.
  const auto whole = static_cast<long long>(std::min<std::size_t>(declared_bytes / kMiB, 1u << 20));
  const auto part = static_cast<long long>((declared_bytes % kMiB) * static_cast<std::size_t>(per_mib) / kMiB);
  return limits.body_timeout_floor + std::chrono::milliseconds(whole * per_mib + part);
}

struct GuardedServer::Connection {
  int fd = -1;
  std::string buffer;      // bytes read ahead of the request parser
  std::size_t offset = 0;  // the first of them not yet consumed
  Clock::time_point deadline;  // for the waiting thread: the head's, then the body's
  std::size_t served = 0;
  // The request being read: its head's length once complete, the body length that the
  // waiting thread reads ahead, where it goes, and when its worker stops reading.
  std::size_t head_bytes = 0;
  std::size_t body_bytes = 0;
  HeadClass kind = HeadClass::Anonymous;
  bool large_body = false;  // a command whose body its request thread reads
  std::size_t declared_body = 0;  // its declared length
  Clock::time_point read_deadline = Clock::time_point::max();

  explicit Connection(int f) : fd(f) {}
  ~Connection() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  std::string_view unread() const { return std::string_view(buffer).substr(offset); }
  void compact() {
    buffer.erase(0, offset);
    offset = 0;
  }
  void next_request() {
    head_bytes = body_bytes = 0;
    kind = HeadClass::Anonymous;
    large_body = false;
    declared_body = 0;
    read_deadline = Clock::time_point::max();
  }
};

namespace {

using ConnectionPtr = std::unique_ptr<GuardedServer::Connection>;

// httplib's view of one connection: the bytes read ahead first, then the socket, with the
// server's read and write time-outs; reads also stop at the request's whole-body deadline.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(GuardedServer::Connection& c, int read_ms, int write_ms)
      : c_(c), read_ms_(read_ms), write_ms_(write_ms) {}

  bool is_readable() const override {
    if (c_.offset < c_.buffer.size()) return true;
    int ms = read_wait_ms();
    return ms >= 0 && wait_for(c_.fd, POLLIN, ms);
  }
  bool is_writable() const override { return wait_for(c_.fd, POLLOUT, write_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.offset < c_.buffer.size()) {
      std::size_t n = std::min(size, c_.buffer.size() - c_.offset);
      std::memcpy(ptr, c_.buffer.data() + c_.offset, n);
      c_.offset += n;
      if (c_.offset == c_.buffer.size()) {
        c_.buffer.clear();
        c_.offset = 0;
      }
      return static_cast<ssize_t>(n);
    }
    int ms = read_wait_ms();
    if (ms < 0) {
      t_body_deadline_passed = true;
      return -1;
    }
    if (!wait_for(c_.fd, POLLIN, ms)) {
      if (read_wait_ms() < 0) t_body_deadline_passed = true;
      return -1;
    }
    ssize_t n;
    do {
      n = ::recv(c_.fd, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(c_.fd, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(c_.fd, false, ip, port); }
  socket_t socket() const override { return c_.fd; }

 private:
  // How long a read may wait: the read time-out, cut short by the deadline; -1 once passed.
  int read_wait_ms() const {
    if (c_.read_deadline == Clock::time_point::max()) return read_ms_;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(c_.read_deadline - Clock::now()).count();
    if (left <= 0) return -1;
    return static_cast<int>(std::min<long long>(left, read_ms_));
  }

  GuardedServer::Connection& c_;
  int read_ms_, write_ms_;
};

class Pool {
 public:
  Pool(unsigned threads, std::size_t max_queued, std::function<void(ConnectionPtr)> work)
      : max_queued_(max_queued), work_(std::move(work)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~Pool() { stop(); }

  // False (and the connection closed) when the pool is stopping or its queue is full.
  bool post(ConnectionPtr c) {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= max_queued_) return false;
    queue_.push_back(std::move(c));
    ready_.notify_one();
    return true;
  }

  void stop() {
    std::deque<ConnectionPtr> dropped;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopping_ = stopped_ = true;
      dropped.swap(queue_);
      ready_.notify_all();
    }
    dropped.clear();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  void run() {
    for (;;) {
      ConnectionPtr c;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        c = std::move(queue_.front());
        queue_.pop_front();
      }
      work_(std::move(c));
    }
  }

  std::size_t max_queued_;
  std::function<void(ConnectionPtr)> work_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ConnectionPtr> queue_;
  bool stopping_ = false, stopped_ = false;
  std::vector<std::thread> threads_;
};

// One thread that waits for the request heads of every connection at once, and for the
// bodies of small requests that present the token.
class HeadWaiter {
 public:
  HeadWaiter(const ServerLimits& limits, std::function<HeadClass(std::string_view head)> classify,
             std::function<void(ConnectionPtr)> on_request)
      : limits_(limits),
        classify_(std::move(classify)),
        on_request_(std::move(on_request)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] { run(); });
  }
  ~HeadWaiter() {
    stop();
    ::close(wake_);
  }

  void add(ConnectionPtr c) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;  // closed here
      inbox_.push_back(std::move(c));
    }
    signal();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    signal();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    inbox_.clear();
  }

 private:
  void signal() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  // Dispatches the connection when its request is complete as far as this thread reads
  // it (the head, and a small body of a command); false while it must wait.
  bool try_dispatch(ConnectionPtr& c) {
    if (c->head_bytes == 0) {
      std::size_t end = head_end(c->unread());
      if (end == 0) return false;
      std::string_view head = c->unread().substr(0, end);
      c->head_bytes = end;
      c->kind = classify_(head);
      auto declared = declared_length(head);
      if (c->kind == HeadClass::Command && declared && *declared > 0) {
        if (*declared <= limits_.read_ahead_body_bytes) {
          // A small body has its deadline from now: this thread reads it.
          c->read_deadline = Clock::now() + body_deadline(limits_, *declared);
          c->body_bytes = *declared;
          c->deadline = c->read_deadline;
        } else {
          // A large one from when its request thread starts reading it: the time it waits
          // for a free thread (behind slow uploads) is not taken from it.
          c->large_body = true;
          c->declared_body = *declared;
        }
      }
    }
    if (c->unread().size() < c->head_bytes + c->body_bytes) return false;
    on_request_(std::move(c));
    return true;
  }

  // Reads what has arrived; false when the connection is to be closed.
  bool read_some(GuardedServer::Connection& c) {
    c.compact();
    if (c.head_bytes == 0 && c.buffer.size() >= limits_.max_head_bytes) {
      static const std::string kTooLong =
          refusal("431 Request Header Fields Too Large", "Request Header Fields Too Large: the head is too long");
      [[maybe_unused]] auto n = ::send(c.fd, kTooLong.data(), kTooLong.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      return false;
    }
    char chunk[4096];
    const std::size_t wanted = c.head_bytes == 0 ? limits_.max_head_bytes : c.head_bytes + c.body_bytes;
    std::size_t room = std::min(sizeof chunk, wanted - std::min(wanted, c.buffer.size()));
    if (room == 0) room = 1;  // cannot happen while waiting; never a zero-length read
    ssize_t n;
    do {
      n = ::recv(c.fd, chunk, room, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    c.buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  void run() {
    std::list<ConnectionPtr> waiting;  // oldest first
    std::vector<pollfd> fds;
    std::vector<std::list<ConnectionPtr>::iterator> owners;
    for (;;) {
      std::vector<ConnectionPtr> arrived;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        arrived.swap(inbox_);
      }
      for (auto& c : arrived)
        if (!try_dispatch(c)) waiting.push_back(std::move(c));
      while (waiting.size() > limits_.max_waiting) waiting.pop_front();

      const auto now = Clock::now();
      auto next = Clock::time_point::max();
      for (auto it = waiting.begin(); it != waiting.end();) {
        if ((*it)->deadline <= now) {
          // A head or body that did not arrive in time: closed (a body's with an answer).
          if ((*it)->head_bytes != 0) {
            // What has arrived is taken first, so the answer is not lost to a reset.
            char scratch[4096];
            while (::recv((*it)->fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
            }
            static const std::string kTimeout =
                refusal("408 Request Timeout", "Request Timeout: the request body did not arrive in time");
            [[maybe_unused]] auto n = ::send((*it)->fd, kTimeout.data(), kTimeout.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          }
          it = waiting.erase(it);
        } else {
          next = std::min(next, (*it)->deadline);
          ++it;
        }
      }

      fds.clear();
      owners.clear();
      fds.push_back({wake_, POLLIN, 0});
      for (auto it = waiting.begin(); it != waiting.end(); ++it) {
        fds.push_back({(*it)->fd, POLLIN, 0});
        owners.push_back(it);
      }
      int timeout_ms = -1;
      if (next != Clock::time_point::max())
        timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
      int rc = ::poll(fds.data(), fds.size(), timeout_ms);
      if (rc < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (rc <= 0) continue;
      if (fds[0].revents) {
        uint64_t count;
        [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        auto it = owners[i - 1];
        if (!read_some(**it)) {
          waiting.erase(it);
          continue;
        }
        ConnectionPtr& c = *it;
        if (try_dispatch(c)) waiting.erase(it);
      }
    }
  }

  const ServerLimits limits_;
  std::function<HeadClass(std::string_view)> classify_;
  std::function<void(ConnectionPtr)> on_request_;
  int wake_;
  std::mutex mutex_;
  std::vector<ConnectionPtr> inbox_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

struct GuardedServer::Impl {
  ServerLimits limits;
  HeadClassifier classify;
  std::atomic<bool> stopping{false};
  std::unique_ptr<Pool> main_pool, stream_pool, anonymous_pool, large_body_pool;
  std::unique_ptr<HeadWaiter> waiter;
  std::thread listener;
  bool started = false;
};

GuardedServer::GuardedServer(ServerLimits limits, HeadClassifier classify) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->classify = std::move(classify);
  new_task_queue = [] { return new InlineQueue(); };
  set_keep_alive_max_count(limits.keep_alive_max_count);
  set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.keep_alive_timeout).count());
}

GuardedServer::~GuardedServer() { shutdown(); }

void GuardedServer::close_after_response() { t_close_after_response = true; }

bool GuardedServer::body_deadline_passed() { return t_body_deadline_passed; }

bool GuardedServer::start() {
  Impl& d = *impl_;
  if (d.started) return false;
  d.started = true;
  auto work = [this](ConnectionPtr c) { serve(std::move(c)); };
  d.main_pool = std::make_unique<Pool>(d.limits.workers, d.limits.max_queued, work);
  d.stream_pool = std::make_unique<Pool>(d.limits.stream_workers, d.limits.max_queued, work);
  d.anonymous_pool = std::make_unique<Pool>(d.limits.anonymous_workers, d.limits.max_queued, work);
  d.large_body_pool = std::make_unique<Pool>(d.limits.large_body_workers, d.limits.max_queued, work);
  auto classify = [&d](std::string_view head) {
    try {
      return d.classify ? d.classify(head) : HeadClass::Anonymous;
    } catch (...) {
      return HeadClass::Anonymous;
    }
  };
  d.waiter = std::make_unique<HeadWaiter>(d.limits, classify, [&d](ConnectionPtr c) {
    switch (c->kind) {
      case HeadClass::Command:
        if (c->large_body) d.large_body_pool->post(std::move(c));
        else d.main_pool->post(std::move(c));
        break;
      case HeadClass::EventStream:
        d.stream_pool->post(std::move(c));
        break;
      case HeadClass::Anonymous:
        d.anonymous_pool->post(std::move(c));
        break;
    }
  });
  // httplib listens with a backlog of 5: a burst of connections (a page opening several at
  // once, or a flood) would overflow it, and every dropped handshake costs its client a
  // one-second retry. Listening again on the bound socket only raises the backlog.
  if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
  d.listener = std::thread([this] { listen_after_bind(); });
  // A stop only reaches a server that already runs its accept loop.
  for (int i = 0; i < 2000 && !is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return is_running();
}

void GuardedServer::shutdown() {
  Impl& d = *impl_;
  if (d.stopping.exchange(true)) return;
  // The requests in flight finish first, while httplib still runs: it stops writing an
  // answer's body once its own stop has begun, and a command answered during the stop (a
  // restart's own answer, say) would reach its client cut short. New connections are
  // closed on arrival from now on. The event streams end at httplib's stop.
  if (d.waiter) d.waiter->stop();
  if (d.anonymous_pool) d.anonymous_pool->stop();
  if (d.large_body_pool) d.large_body_pool->stop();
  if (d.main_pool) d.main_pool->stop();
  stop();
  if (d.listener.joinable()) d.listener.join();
  if (d.stream_pool) d.stream_pool->stop();
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  auto c = std::make_unique<Connection>(sock);
  if (impl_->stopping || !impl_->waiter) return false;
  // httplib sends an answer's head and body in two writes. With Nagle's algorithm the body
  // then waits for the acknowledgement of the head, which a client on a kept-alive
  // connection delays (about 40 ms): every command would wait that long.
  int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c->deadline = Clock::now() + impl_->limits.head_timeout;
  impl_->waiter->add(std::move(c));
  return true;
}

void GuardedServer::serve(std::unique_ptr<Connection> c) {
  Impl& d = *impl_;
  try {
    if (c->large_body && c->read_deadline == Clock::time_point::max())
      c->read_deadline = Clock::now() + body_deadline(d.limits, c->declared_body);
    ConnectionStream stream(*c, to_ms(read_timeout_sec_, read_timeout_usec_),
                            to_ms(write_timeout_sec_, write_timeout_usec_));
    t_close_after_response = false;
    t_body_deadline_passed = false;
    bool closed = false;
    const bool last = d.stopping || ++c->served >= d.limits.keep_alive_max_count;
    bool ok = process_request(stream, last, closed, nullptr);
    if (!ok || closed || last || t_close_after_response || d.stopping) return;
  } catch (...) {
    return;
  }
  c->next_request();
  c->deadline = Clock::now() + d.limits.keep_alive_timeout;
  d.waiter->add(std::move(c));
}

}  // namespace tw::shell::detail
