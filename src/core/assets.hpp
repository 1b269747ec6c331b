// The embedded page files: a table from path key ("/index.html", "/assets/...") to the
// Brotli-compressed bytes, and the lookup that answers a requested path from it the way a
// single-page application needs (unknown paths answer with the entry document).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw::core {

class AssetSet {
 public:
  struct Response {
    std::string key;           // the table key that answered
    std::string content_type;  // "text/html", "text/javascript", "text/css", "image/png", ...
    std::string body;          // the decompressed file
  };

  // What a request is answered with, without copying a file: the stored Brotli bytes as
  // they are for a client that accepts Brotli (`brotli` true), otherwise the one
  // decompressed copy of the file, made at its first such request and kept.
  struct Served {
    std::string key;
    std::string content_type;
    std::shared_ptr<const std::string> bytes;
    bool brotli = false;
  };

  // Adds one entry from already compressed bytes (the build embeds them this way).
  void add_compressed(std::string key, std::span<const std::uint8_t> brotli, std::size_t original_size);
  // Compresses `content` and adds it (tests and tools).
  void add_file(std::string key, std::string_view content);

  // The key that answers a requested path (see get), or nothing when not even
  // "index.html" is present.
  std::optional<std::string> resolve_key(std::string_view request_path) const;
  // Answers a requested path: the key, its content type and the decompressed bytes.
  std::optional<Response> get(std::string_view request_path) const;
  // Answers a requested path (the same look-up as get) with the bytes to send.
  std::optional<Served> serve(std::string_view request_path, bool accepts_brotli) const;

  std::vector<std::string> keys() const;
  std::size_t size() const { return entries_.size(); }
  std::size_t stored_bytes() const;

  static std::string content_type_for(std::string_view key);

 private:
  struct Plain {
    std::once_flag made;
    std::shared_ptr<const std::string> bytes;  // null when the stored bytes do not decompress
  };
  struct Entry {
    std::shared_ptr<const std::string> compressed;
    std::size_t original_size = 0;
    std::shared_ptr<Plain> plain = std::make_shared<Plain>();
  };
  std::shared_ptr<const std::string> plain_bytes(const std::string& key, const Entry& e) const;
  std::map<std::string, Entry, std::less<>> entries_;
};

// Percent-decoding of a path ("%2D" → "-"); malformed escapes stay as written.
std::string percent_decode(std::string_view text);

// Brotli helpers shared by the table and the build tool.
std::vector<std::uint8_t> brotli_compress(std::string_view content, int quality = 11);
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> data, std::size_t original_size);

}  // namespace tw::core
