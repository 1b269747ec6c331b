// libsodium secretbox with a per-user key file standing in for the platform's data protection.
#include "platform/secrets/secrets.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace tw::platform::secrets {
namespace {

constexpr size_t kKeyBytes = crypto_secretbox_KEYBYTES;
static_assert(kKeyBytes == 32);

std::mutex g_mu;
std::optional<std::filesystem::path> g_override;
// The key of the file last read, so every secret does not cost a file read.
std::filesystem::path g_cached_path;
std::vector<uint8_t> g_cached_key;

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Only a folder of this user's own: without one there is no key file at all (a shared
// folder such as /tmp would let another user plant the key and read every token).
std::expected<std::filesystem::path, std::string> default_key_file() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return std::unexpected(std::string("no folder for the key file: neither XDG_CONFIG_HOME nor HOME is set to an absolute folder"));
  }
  return base / "com.tallywick.app" / "secret.key";
}

std::expected<std::vector<uint8_t>, std::string> read_key(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("cannot open key file: {}", errno_text(errno)));
  // A key another user owns, or can read or change, protects nothing from that user.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("cannot stat key file: {}", errno_text(err)));
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return std::unexpected(fmt::format("key file {} is not owned by this user, refused", path.string()));
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ::close(fd);
    return std::unexpected(fmt::format("key file {} is open to other users (mode {:04o}), refused: only its owner "
                                       "may read or write it",
                                       path.string(), st.st_mode & 07777));
  }
  std::vector<uint8_t> key(kKeyBytes + 1);
  size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(fmt::format("cannot read key file: {}", errno_text(err)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != kKeyBytes) {
    sodium_memzero(key.data(), key.size());
    return std::unexpected(fmt::format("key file has {} bytes, expected {}", got, kKeyBytes));
  }
  key.resize(kKeyBytes);
  return key;
}

// Writes a fresh key to a private temporary file and links it into place, so a concurrent
// reader never sees a half-written key and two first users agree on one key.
std::expected<std::vector<uint8_t>, std::string> create_key(const std::filesystem::path& path) {
  std::error_code ec;
  auto dir = path.parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("cannot create key folder: {}", ec.message()));
  }
  std::string tmpl = (dir / ".secret.key.XXXXXX").string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("cannot create key file: {}", errno_text(errno)));
  ::fchmod(fd, S_IRUSR | S_IWUSR);
  std::vector<uint8_t> key(kKeyBytes);
  randombytes_buf(key.data(), key.size());
  size_t put = 0;
  while (put < key.size()) {
    ssize_t n = ::write(fd, key.data() + put, key.size() - put);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return std::unexpected(fmt::format("cannot write key file: {}", errno_text(err)));
    }
    put += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  int rc = ::link(tmpl.c_str(), path.c_str());
  int err = errno;
  ::unlink(tmpl.c_str());
  if (rc != 0) {
    sodium_memzero(key.data(), key.size());
    if (err == EEXIST) return read_key(path);  // another process won the race: use its key
    return std::unexpected(fmt::format("cannot install key file: {}", errno_text(err)));
  }
  return key;
}

std::expected<std::vector<uint8_t>, std::string> load_or_create_key_uncached(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return read_key(path);
  if (errno != ENOENT) return std::unexpected(fmt::format("cannot stat key file: {}", errno_text(errno)));
  return create_key(path);
}

std::expected<std::vector<uint8_t>, std::string> load_or_create_key() {
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium initialisation failed"));
  auto found = key_file_path();
  if (!found) return std::unexpected(found.error());
  const std::filesystem::path path = *found;
  {
    std::lock_guard lock(g_mu);
    if (!g_cached_key.empty() && g_cached_path == path) return g_cached_key;
  }
  auto key = load_or_create_key_uncached(path);
  if (key) {
    std::lock_guard lock(g_mu);
    g_cached_path = path;
    g_cached_key = *key;
  }
  return key;
}

}  // namespace

std::expected<std::filesystem::path, std::string> key_file_path() {
  std::lock_guard lock(g_mu);
  if (g_override) return *g_override;
  return default_key_file();
}

std::optional<std::filesystem::path> key_file_override() {
  std::lock_guard lock(g_mu);
  return g_override;
}

void set_key_file_override(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(g_mu);
  g_override = std::move(path);
  if (!g_cached_key.empty()) sodium_memzero(g_cached_key.data(), g_cached_key.size());
  g_cached_key.clear();
  g_cached_path.clear();
}

std::expected<std::vector<uint8_t>, std::string> protect(std::span<const uint8_t> plaintext) {
  auto key = load_or_create_key();
  if (!key) return std::unexpected(key.error());
  std::vector<uint8_t> out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plaintext.size());
  randombytes_buf(out.data(), crypto_secretbox_NONCEBYTES);
  int rc = crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES, plaintext.data(), plaintext.size(),
                                 out.data(), key->data());
  sodium_memzero(key->data(), key->size());
  if (rc != 0) return std::unexpected(std::string("secretbox encryption failed"));
  return out;
}

std::expected<std::vector<uint8_t>, std::string> unprotect(std::span<const uint8_t> data) {
  if (data.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return std::unexpected(fmt::format("protected data is too short ({} bytes)", data.size()));
  auto key = load_or_create_key();
  if (!key) return std::unexpected(key.error());
  std::vector<uint8_t> out(data.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES);
  int rc = crypto_secretbox_open_easy(out.data(), data.data() + crypto_secretbox_NONCEBYTES,
                                      data.size() - crypto_secretbox_NONCEBYTES, data.data(), key->data());
  sodium_memzero(key->data(), key->size());
  if (rc != 0) return std::unexpected(std::string("the data was not protected by this user's key or was altered"));
  return out;
}

}  // namespace tw::platform::secrets
