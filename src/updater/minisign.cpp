// minisign blocks and their verification.
#include "updater/minisign.hpp"

#include "common/base64.hpp"
#include "common/text.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <vector>

namespace tw::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// What a block's text and its Base64 lines lose at both ends.
constexpr std::string_view kLineSpace = " \t\r\n";

// The block's text: as given when it starts with its comment line, else decoded from Base64.
std::expected<std::string, std::string> block_text(std::string_view input, std::string_view what) {
  std::string_view t = text::trim_ascii(input, kLineSpace);
  if (t.starts_with(kUntrusted)) return std::string(t);
  auto bytes = base64::decode(t);
  if (!bytes) return std::unexpected(fmt::format("The {} is neither a minisign block nor its Base64", what));
  return std::string(bytes->begin(), bytes->end());
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The file's bytes, mapped for the plain form (Ed25519 signs the message itself).
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return;
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ == 0) {
      ok_ = true;
      return;
    }
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<const unsigned char*>(p);
    ok_ = true;
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  bool ok() const { return ok_; }
  const unsigned char* data() const { return data_ ? data_ : reinterpret_cast<const unsigned char*>(""); }
  std::size_t size() const { return size_; }

 private:
  int fd_ = -1;
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  bool ok_ = false;
};

std::expected<std::array<uint8_t, 64>, std::string> blake2b_of(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("Cannot read the downloaded update: {}", std::strerror(errno)));
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 64);
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(fmt::format("Cannot read the downloaded update: {}", std::strerror(e)));
    }
    if (n == 0) break;
    crypto_generichash_update(&state, buf.data(), static_cast<unsigned long long>(n));
  }
  ::close(fd);
  std::array<uint8_t, 64> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

}  // namespace

std::string key_id_text(const std::array<uint8_t, 8>& key_id) {
  std::string out;
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view text_or_base64) {
  auto text = block_text(text_or_base64, "update public key");
  if (!text) return std::unexpected(text.error());
  auto lines = lines_of(*text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return std::unexpected(std::string("The update public key is not a minisign public key"));
  auto bytes = base64::decode(text::trim_ascii(lines[1], kLineSpace));
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return std::unexpected(std::string("The update public key is not a minisign Ed25519 key"));
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text_or_base64) {
  auto text = block_text(text_or_base64, "update signature");
  if (!text) return std::unexpected(text.error());
  auto lines = lines_of(*text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected(std::string("The update signature is not a minisign signature"));
  auto sig = base64::decode(text::trim_ascii(lines[1], kLineSpace));
  if (!sig || sig->size() != 74 || (*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D'))
    return std::unexpected(std::string("The update signature is not a minisign Ed25519 signature"));
  auto global = base64::decode(text::trim_ascii(lines[3], kLineSpace));
  if (!global || global->size() != 64)
    return std::unexpected(std::string("The update signature has no valid trusted comment signature"));
  Signature s;
  s.prehashed = (*sig)[1] == 'D';
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

namespace {

std::expected<void, std::string> same_key(const PublicKey& key, const Signature& signature) {
  if (!sodium_ready()) return std::unexpected(std::string("The signature library could not be initialised"));
  if (signature.key_id != key.key_id)
    return std::unexpected(fmt::format("The update was signed with key {}, not with the configured key {}",
                                       key_id_text(signature.key_id), key_id_text(key.key_id)));
  return {};
}

std::expected<void, std::string> comment_signed(const PublicKey& key, const Signature& signature) {
  // The trusted comment is signed together with the file's signature.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return std::unexpected(std::string("The update signature's trusted comment has been altered"));
  return {};
}

}  // namespace

std::expected<void, std::string> verify_trusted_comment(const PublicKey& key, const Signature& signature) {
  if (auto ok = same_key(key, signature); !ok) return ok;
  return comment_signed(key, signature);
}

std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& signature,
                                             const std::filesystem::path& file) {
  if (auto ok = same_key(key, signature); !ok) return ok;
  bool valid = false;
  if (signature.prehashed) {
    auto digest = blake2b_of(file);
    if (!digest) return std::unexpected(digest.error());
    valid = crypto_sign_verify_detached(signature.signature.data(), digest->data(), digest->size(), key.key.data()) == 0;
  } else {
    MappedFile mapped(file);
    if (!mapped.ok()) return std::unexpected(fmt::format("Cannot read the downloaded update: {}", std::strerror(errno)));
    valid = crypto_sign_verify_detached(signature.signature.data(), mapped.data(), mapped.size(), key.key.data()) == 0;
  }
  if (!valid) return std::unexpected(std::string("The update's signature does not match the downloaded file"));
  return comment_signed(key, signature);
}

}  // namespace tw::updater
