// The loopback model hub: one GET route over the published files.
#include "fakes/model_hub/fake_model_hub.hpp"

#include "platform/process/process.hpp"

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tw::test {

TlsFiles make_loopback_certificate(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  TlsFiles f{dir / "hub-cert.pem", dir / "hub-key.pem"};
  auto r = platform::run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                  "-nodes", "-keyout", f.key.string(), "-out", f.cert.string(), "-days", "2", "-subj",
                                  "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                                 {.search_path = true});
  if (!r || !r->success()) throw std::runtime_error("openssl could not make the test certificate");
  return f;
}

std::string FakeModelHub::generated(uint64_t from, uint64_t n) {
  std::string s(n, '\0');
  for (uint64_t i = 0; i < n; ++i) s[i] = hub_byte(from + i);
  return s;
}

struct FakeModelHub::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool tls = false;
  mutable std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  std::map<std::string, HubFile> files;
  std::vector<HubRequest> requests;

  // Sleeps up to `d`; false when the hub is stopping.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return !wake.wait_for(lock, d, [&] { return stopping; });
  }

  void respond(const httplib::Request& req, httplib::Response& res) {
    HubFile file;
    std::optional<std::string> range;
    if (req.has_header("Range")) range = req.get_header_value("Range");
    {
      std::lock_guard lock(mu);
      requests.push_back(HubRequest{req.path, range});
      auto it = files.find(req.path);
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      file = it->second;
    }
    if (file.status) {
      res.status = *file.status;
      return;
    }
    if (file.redirect_to) {
      res.status = 302;
      res.set_header("Location", *file.redirect_to);
      return;
    }
    const uint64_t size = file.size();
    uint64_t start = 0;
    res.status = 200;
    if (range && file.honour_range && range->starts_with("bytes=") && range->ends_with("-")) {
      const uint64_t from = std::stoull(range->substr(6, range->size() - 7));
      if (from >= size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
      }
      start = static_cast<uint64_t>(std::clamp<int64_t>(static_cast<int64_t>(from) + file.range_shift, 0,
                                                        static_cast<int64_t>(size) - 1));
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" +
                                          (file.range_total ? std::to_string(size) : std::string("*")));
    }
    auto shared = std::make_shared<HubFile>(std::move(file));
    auto sent = std::make_shared<uint64_t>(0);
    auto stalled = std::make_shared<bool>(false);
    const uint64_t length = size - start;
    auto provide = [this, shared, sent, stalled, start, length](size_t offset, httplib::DataSink& sink) {
      const HubFile& f = *shared;
      if (offset >= length) {
        sink.done();
        return true;
      }
      if (f.cut_after && *sent >= *f.cut_after) return false;
      if (f.stall_after && !*stalled && *sent >= *f.stall_after) {
        *stalled = true;
        if (!pause(f.stall_for)) return false;
      }
      if (f.chunk_delay.count() > 0 && !pause(f.chunk_delay)) return false;
      uint64_t n = std::min<uint64_t>(f.chunk_bytes, length - offset);
      if (f.cut_after) n = std::min<uint64_t>(n, *f.cut_after - *sent);
      if (f.stall_after && !*stalled) n = std::min<uint64_t>(n, *f.stall_after - *sent);
      const uint64_t pos = start + offset;
      bool ok;
      if (f.generated_size) {
        // The pattern repeats every 253 bytes: one table serves any offset.
        static const std::string table = generated(0, 1024 * 1024 + 253);
        ok = true;
        for (uint64_t done = 0; ok && done < n;) {
          const uint64_t piece = std::min<uint64_t>(n - done, 1024 * 1024);
          ok = sink.write(table.data() + (pos + done) % 253, piece);
          done += piece;
        }
      } else {
        ok = sink.write(f.content.data() + pos, n);
      }
      *sent += n;
      return ok;
    };
    if (length == 0 && shared->send_length) {
      res.set_content("", "application/octet-stream");
    } else if (shared->send_length) {
      res.set_content_provider(static_cast<size_t>(length), "application/octet-stream",
                               [provide](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink); });
    } else {
      res.set_chunked_content_provider("application/octet-stream", provide);
    }
  }
};

FakeModelHub::FakeModelHub(std::optional<TlsFiles> tls) : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  if (tls) {
    impl->server = std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str());
    impl->tls = true;
  } else {
    impl->server = std::make_unique<httplib::Server>();
  }
  auto& srv = *impl->server;
  srv.set_read_timeout(30, 0);
  srv.set_write_timeout(30, 0);
  // Ranges are the hub's own business.
  srv.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    const_cast<httplib::Request&>(req).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  srv.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) { impl->respond(req, res); });
  impl->port = srv.bind_to_any_port("127.0.0.1");
  impl->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeModelHub::~FakeModelHub() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeModelHub::publish(const std::string& path, HubFile file) {
  std::lock_guard lock(impl_->mu);
  impl_->files[path] = std::move(file);
}

std::string FakeModelHub::base_url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

std::vector<HubRequest> FakeModelHub::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<HubRequest> FakeModelHub::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<HubRequest> out;
  for (const auto& r : impl_->requests)
    if (r.path == path) out.push_back(r);
  return out;
}

}  // namespace tw::test
