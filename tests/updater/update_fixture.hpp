// What the update tests share: a signing key made at run time (minisign blocks written with
// libsodium, as minisign writes them), update archives made with tar from a folder, and a
// loopback update server whose manifest and archive each test sets.
#pragma once

#include "common/base64.hpp"
#include "platform/process/process.hpp"
#include "support/temp_dir.hpp"
#include "updater/updater.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <string>
#include <chrono>
#include <thread>

namespace tw::test {

class SigningKey {
 public:
  SigningKey() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk_, sk_);
    randombytes_buf(id_, sizeof id_);
  }

  // The public-key block, Base64-encoded as the configuration holds it.
  std::string pubkey_base64() const {
    std::string raw = "Ed" + bytes(id_, 8) + bytes(pk_, 32);
    return base64::encode(fmt::format("untrusted comment: minisign public key {}\n{}\n", id_text(), base64::encode(raw)));
  }

  // The signature block of `data`, Base64-encoded as a manifest carries it.
  std::string sign(std::string_view data, bool prehashed = true,
                   std::string trusted = "timestamp:1767225600\tfile:update.tar.gz") const {
    std::string message(data);
    if (prehashed) {
      unsigned char digest[64];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      message = bytes(digest, 64);
    }
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk_);
    std::string global_message = bytes(sig, 64) + trusted;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), sk_);
    std::string line = std::string(prehashed ? "ED" : "Ed") + bytes(id_, 8) + bytes(sig, 64);
    return base64::encode(fmt::format("untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
                                      base64::encode(line), trusted, base64::encode(bytes(global, 64))));
  }

  // The signature of a release: its trusted comment names the version and this platform,
  // as the release step writes it.
  std::string sign_release(std::string_view data, std::string_view version, bool prehashed = true) const {
    return sign(data, prehashed, release_comment(version));
  }
  static std::string release_comment(std::string_view version, std::string target = updater::platform_target()) {
    return fmt::format("timestamp:1767225600\tfile:update.tar.gz\ttallywick {} {}", version, target);
  }

  // Another key under the same id, as a forger would present it.
  void take_id_of(const SigningKey& other) { std::memcpy(id_, other.id_, sizeof id_); }

  std::string id_text() const {
    std::string s;
    for (int i = 7; i >= 0; --i) s += fmt::format("{:02X}", id_[i]);
    return s;
  }

 private:
  static std::string bytes(const unsigned char* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
  unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk_[crypto_sign_SECRETKEYBYTES];
  unsigned char id_[8];
};

// Options for a program found on PATH.
inline platform::ProcessOptions on_path() {
  platform::ProcessOptions o;
  o.search_path = true;
  return o;
}

// A .tar.gz of the folder's contents, as a release is packed.
inline std::string pack_folder(const std::filesystem::path& folder, const std::filesystem::path& archive) {
  auto r = platform::run_process({"tar", "czf", archive.string(), "-C", folder.string(), "."}, on_path());
  EXPECT_TRUE(r && r->success()) << (r ? r->stderr_text : r.error().message);
  return read_file(archive);
}

// A small installation folder: an executable script that prints its version, and the
// installation file.
inline void make_installation(const std::filesystem::path& dir, std::string_view version) {
  write_file(dir / "tallywick", fmt::format("#!/bin/sh\necho \"Tallywick {}\"\n", version));
  std::filesystem::permissions(dir / "tallywick", std::filesystem::perms::owner_all);
  write_file(dir / "installation.json", fmt::format("{{\"productName\": \"Tallywick\", \"version\": \"{}\"}}\n", version));
  write_file(dir / "icons" / "32x32.png", "png");
}

// The loopback update server: "/latest.json" and "/update.tar.gz".
class UpdateServer {
 public:
  // With `releases`, also the files of that folder under "/releases/", as a release is
  // uploaded.
  explicit UpdateServer(std::optional<std::filesystem::path> releases = std::nullopt) {
    if (releases) server_.set_mount_point("/releases", releases->string());
    server_.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++manifest_requests_;
      res.status = manifest_status_;
      res.set_content(manifest_, "application/json");
    });
    server_.Get("/update.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++archive_requests_;
      std::string body = archive_;
      if (!announce_length_) {
        res.set_chunked_content_provider("application/gzip", [body](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= body.size()) {
            sink.done();
            return true;
          }
          sink.write(body.data() + offset, std::min(body.size() - offset, std::size_t(1 << 20)));
          return true;
        });
        return;
      }
      const std::size_t sent = cut_at_ ? std::min(*cut_at_, body.size()) : body.size();
      // The whole length is announced (unless told not to); a cut answer ends the
      // connection after `sent` bytes.
      res.set_content_provider(body.size(), "application/gzip",
                               [body, sent](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (offset >= sent) return false;
                                 const std::size_t n = std::min({length, sent - offset, std::size_t(16 * 1024)});
                                 sink.write(body.data() + offset, n);
                                 return true;
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop only reaches a server that already runs its accept loop: one that came first
    // would leave the loop running and the join below waiting for ever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~UpdateServer() {
    server_.stop();
    thread_.join();
  }

  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::string manifest_url() const { return base() + "/latest.json"; }
  std::string archive_url() const { return base() + "/update.tar.gz"; }

  void set_manifest(std::string json, int status = 200) {
    std::lock_guard lock(mutex_);
    manifest_ = std::move(json);
    manifest_status_ = status;
  }
  // A manifest offering `version` with the archive's signature.
  void offer(std::string_view version, const std::string& signature, std::string target) {
    nlohmann::ordered_json j;
    j["version"] = version;
    j["notes"] = fmt::format("What is new in {}", version);
    j["pub_date"] = "2026-12-01T10:00:00Z";
    j["platforms"][target] = {{"signature", signature}, {"url", archive_url()}};
    set_manifest(j.dump());
  }
  void set_archive(std::string bytes, std::optional<std::size_t> cut_at = std::nullopt) {
    std::lock_guard lock(mutex_);
    archive_ = std::move(bytes);
    cut_at_ = cut_at;
  }
  // Whether the archive's answer says its length (else it is sent in chunks without one).
  void announce_length(bool announce) {
    std::lock_guard lock(mutex_);
    announce_length_ = announce;
  }
  int manifest_requests() const {
    std::lock_guard lock(mutex_);
    return manifest_requests_;
  }
  int archive_requests() const {
    std::lock_guard lock(mutex_);
    return archive_requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string manifest_ = "{}";
  int manifest_status_ = 200;
  int manifest_requests_ = 0;
  int archive_requests_ = 0;
  std::string archive_;
  std::optional<std::size_t> cut_at_;
  bool announce_length_ = true;
};

}  // namespace tw::test
