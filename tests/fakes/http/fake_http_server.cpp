// The scriptable loopback HTTP server of the tests.
#include "fakes/http/fake_http_server.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace tw::test {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A self-signed certificate for 127.0.0.1 (its own trust anchor) and its key, as PEM files.
void write_self_signed_certificate(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  FILE* f = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

const RecordedPart* RecordedRequest::part(std::string_view name) const {
  for (const auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::vector<std::string> RecordedRequest::part_names() const {
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(p.name);
  return out;
}

struct FakeHttpServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::string cert_dir;  // https only: the certificate and key files
  std::optional<std::pair<int, std::string>> redirect;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<RecordedRequest> requests;
  std::map<std::string, std::deque<ScriptedResponse>> scripts;  // "METHOD path"
  std::map<std::string, Handler> handlers;
  std::map<std::string, uint64_t> blobs;

  static std::string key(const std::string& method, const std::string& path) { return method + " " + path; }

  RecordedRequest record(const httplib::Request& req, std::string body, std::vector<RecordedPart> parts) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    for (const auto& [k, v] : req.params) r.query.emplace(k, v);
    for (const auto& [k, v] : req.headers) {
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace_back(k, v);
    }
    r.body = std::move(body);
    r.parts = std::move(parts);
    return r;
  }

  void respond(const RecordedRequest& rec, httplib::Response& res) {
    ScriptedResponse sr;
    std::optional<uint64_t> blob;
    {
      std::lock_guard lock(mu);
      requests.push_back(rec);
      const std::string k = key(rec.method, rec.path);
      if (auto h = handlers.find(k); h != handlers.end()) {
        Handler handler = h->second;
        mu.unlock();
        sr = handler(rec);
        mu.lock();
      } else if (auto s = scripts.find(k); s != scripts.end() && !s->second.empty()) {
        sr = s->second.front();
        if (s->second.size() > 1) s->second.pop_front();
      } else if (auto b = blobs.find(rec.path); b != blobs.end() && rec.method == "GET") {
        blob = b->second;
      } else if (redirect) {
        sr = ScriptedResponse::redirect(redirect->first, redirect->second + rec.target);
      } else {
        sr = ScriptedResponse::text(404, "no script for " + k);
      }
    }
    if (blob) {
      const uint64_t size = *blob;
      uint64_t from = 0;
      // "Range: bytes=N-" is honoured (other forms are answered with the whole blob).
      if (auto range = rec.header("Range"); range && range->starts_with("bytes=") && range->ends_with("-")) {
        from = std::stoull(range->substr(6, range->size() - 7));
        if (from >= size) {
          res.status = 416;
          res.set_header("Content-Range", "bytes */" + std::to_string(size));
          return;
        }
        res.status = 206;
        res.set_header("Content-Range",
                       "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
      } else {
        res.status = 200;
      }
      res.set_content_provider(static_cast<size_t>(size - from), "application/octet-stream",
                               [from](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // The pattern repeats every 251 bytes: one table serves any offset.
                                 constexpr size_t kChunk = 256 * 1024;
                                 static const std::vector<char> table = [] {
                                   std::vector<char> t(kChunk + 251);
                                   for (size_t i = 0; i < t.size(); ++i) t[i] = blob_byte(i);
                                   return t;
                                 }();
                                 const size_t n = std::min(length, kChunk);
                                 return sink.write(table.data() + (from + offset) % 251, n);
                               });
      return;
    }
    if (sr.delay.count() > 0) std::this_thread::sleep_for(sr.delay);
    res.status = sr.status;
    for (const auto& [k, v] : sr.headers) res.set_header(k, v);
    if (sr.cut_connection) {
      auto body = std::make_shared<std::string>(sr.body);
      const size_t cut = std::min(sr.cut_after_bytes, body->size());
      res.set_content_provider(body->size(), sr.content_type,
                               [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < cut) sink.write(body->data() + offset, cut - offset);
                                 return false;  // breaks the connection
                               });
      return;
    }
    res.set_content(sr.body, sr.content_type);
  }
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::Server>();
  start();
}

FakeHttpServer::FakeHttpServer(Tls) : impl_(std::make_unique<Impl>()) {
  char dir[] = "/tmp/tallywick-tls-XXXXXX";
  if (!::mkdtemp(dir)) throw std::runtime_error("cannot make a certificate folder");
  impl_->cert_dir = dir;
  const std::string cert = impl_->cert_dir + "/cert.pem";
  const std::string key = impl_->cert_dir + "/key.pem";
  write_self_signed_certificate(cert, key);
  impl_->server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  tls_ = true;
  start();
}

void FakeHttpServer::start() {
  auto& srv = *impl_->server;
  Impl* impl = impl_.get();
  srv.set_payload_max_length(std::numeric_limits<size_t>::max());
  srv.set_read_timeout(30, 0);
  srv.set_write_timeout(30, 0);
  srv.set_keep_alive_max_count(1000);
  auto plain = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->respond(impl->record(req, req.body, {}), res);
  };
  auto with_body = [impl](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    std::string body;
    std::vector<RecordedPart> parts;
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& f) {
            parts.push_back(RecordedPart{f.name, f.filename, f.content_type, {}});
            return true;
          },
          [&](const char* data, size_t n) {
            parts.back().content.append(data, n);
            return true;
          });
    } else {
      reader([&](const char* data, size_t n) {
        body.append(data, n);
        return true;
      });
    }
    impl->respond(impl->record(req, std::move(body), std::move(parts)), res);
  };
  // Range requests are the scripts' business: the server's own range handling is switched off.
  srv.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    const_cast<httplib::Request&>(req).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  srv.Get(".*", plain);
  srv.Post(".*", with_body);
  srv.Put(".*", with_body);
  srv.Patch(".*", with_body);
  srv.Delete(".*", with_body);
  srv.Options(".*", plain);
  port_ = srv.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::stop() {
  if (!impl_) return;
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (!impl_->cert_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->cert_dir, ec);
    impl_->cert_dir.clear();
  }
}

std::string FakeHttpServer::base_url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::string FakeHttpServer::certificate_file() const { return tls_ ? impl_->cert_dir + "/cert.pem" : std::string(); }

void FakeHttpServer::redirect_unscripted(int status, std::string target_base) {
  std::lock_guard lock(impl_->mu);
  impl_->redirect = std::pair{status, std::move(target_base)};
}
std::string FakeHttpServer::url(std::string_view path) const { return base_url() + std::string(path); }

void FakeHttpServer::script(const std::string& method, const std::string& path, std::vector<ScriptedResponse> responses) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[Impl::key(method, path)] = std::deque<ScriptedResponse>(responses.begin(), responses.end());
}

void FakeHttpServer::handle(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[Impl::key(method, path)] = std::move(handler);
}

void FakeHttpServer::serve_blob(const std::string& path, uint64_t size) {
  std::lock_guard lock(impl_->mu);
  impl_->blobs[path] = size;
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

std::vector<RecordedRequest> FakeHttpServer::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

int unused_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace tw::test
