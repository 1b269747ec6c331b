// AssetSet: the embedded, Brotli-compressed page files and their lookup.
#include "core/assets.hpp"

#include "common/log.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

namespace tw::core {

namespace {
constexpr const char* kAssetsTarget = "tallywick_lib::assets";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::uint8_t> brotli_compress(std::string_view content, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(content.size());
  if (size == 0) size = content.size() + 1024;
  std::vector<std::uint8_t> out(size);
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                             reinterpret_cast<const std::uint8_t*>(content.data()), &size, out.data()))
    return {};
  out.resize(size);
  return out;
}

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> data, std::size_t original_size) {
  std::string out(original_size, '\0');
  std::size_t size = original_size;
  if (BrotliDecoderDecompress(data.size(), data.data(), &size, reinterpret_cast<std::uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != original_size)
    return std::nullopt;
  return out;
}

void AssetSet::add_compressed(std::string key, std::span<const std::uint8_t> brotli, std::size_t original_size) {
  entries_[std::move(key)] =
      Entry{std::make_shared<const std::string>(brotli.begin(), brotli.end()), original_size};
}

void AssetSet::add_file(std::string key, std::string_view content) {
  add_compressed(std::move(key), brotli_compress(content), content.size());
}

std::optional<std::string> AssetSet::resolve_key(std::string_view request_path) const {
  std::string_view path = request_path;
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  std::string_view p = decoded;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::string name = p.empty() ? std::string("index.html") : std::string(p);

  const std::string candidates[] = {"/" + name, "/" + name + ".html", "/" + name + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    if (entries_.contains(key)) return key;
    log::debug(kAssetsTarget, "asset_lookup: no asset under this key", {{"key", key}});
  }
  return std::nullopt;
}

std::shared_ptr<const std::string> AssetSet::plain_bytes(const std::string& key, const Entry& e) const {
  std::call_once(e.plain->made, [&] {
    const auto& c = *e.compressed;
    auto body = brotli_decompress({reinterpret_cast<const std::uint8_t*>(c.data()), c.size()}, e.original_size);
    if (body) e.plain->bytes = std::make_shared<const std::string>(std::move(*body));
    else log::error(kAssetsTarget, "asset_lookup: embedded asset does not decompress", {{"key", key}});
  });
  return e.plain->bytes;
}

std::optional<AssetSet::Response> AssetSet::get(std::string_view request_path) const {
  auto served = serve(request_path, false);
  if (!served) return std::nullopt;
  return Response{std::move(served->key), std::move(served->content_type), *served->bytes};
}

std::optional<AssetSet::Served> AssetSet::serve(std::string_view request_path, bool accepts_brotli) const {
  auto key = resolve_key(request_path);
  if (!key) return std::nullopt;
  const Entry& e = entries_.find(*key)->second;
  if (accepts_brotli) return Served{*key, content_type_for(*key), e.compressed, true};
  auto plain = plain_bytes(*key, e);
  if (!plain) return std::nullopt;
  return Served{*key, content_type_for(*key), std::move(plain), false};
}

std::vector<std::string> AssetSet::keys() const {
  std::vector<std::string> out;
  for (const auto& [k, _] : entries_) out.push_back(k);
  return out;
}

std::size_t AssetSet::stored_bytes() const {
  std::size_t n = 0;
  for (const auto& [_, e] : entries_) n += e.compressed->size();
  return n;
}

std::string AssetSet::content_type_for(std::string_view key) {
  auto ends = [&](std::string_view s) { return key.size() >= s.size() && key.substr(key.size() - s.size()) == s; };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".json")) return "application/json";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

}  // namespace tw::core
