// The process-wide ledger of claims on disk room.
#include "common/disk_room.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace tw::disk {

namespace {

struct Entry {
  std::filesystem::path folder;
  dev_t device = 0;
  uint64_t claimed = 0;
  uint64_t written = 0;
  uint64_t outstanding() const { return claimed > written ? claimed - written : 0; }
};

std::mutex g_mu;
std::map<uint64_t, Entry> g_claims;
uint64_t g_next_id = 1;

struct Disk {
  dev_t device;
  uint64_t free;
};

std::optional<Disk> disk_of(const std::filesystem::path& folder) {
  struct stat st {};
  struct statvfs vfs {};
  if (::stat(folder.c_str(), &st) != 0 || ::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  return Disk{st.st_dev, static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize};
}

// Under g_mu: what the claims on `device` other than `except` still hold.
uint64_t held_locked(dev_t device, uint64_t except) {
  uint64_t held = 0;
  for (const auto& [id, e] : g_claims)
    if (id != except && e.device == device) held += e.outstanding();
  return held;
}

uint64_t saturated_sum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Under g_mu: the shortage when `outstanding` more does not fit on `disk` beside the others.
std::optional<Shortage> short_locked(const Disk& disk, uint64_t outstanding, uint64_t except) {
  const uint64_t held = held_locked(disk.device, except);
  if (saturated_sum(saturated_sum(outstanding, held), kReserveBytes) <= disk.free) return std::nullopt;
  return Shortage{outstanding, disk.free, held};
}

}  // namespace

std::string megabytes(uint64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6); }

std::string Shortage::reasons() const {
  std::string out = fmt::format("; {} always stay free for recordings", megabytes(kReserveBytes));
  if (held > 0) out += fmt::format("; {} are taken by other downloads and unpacking running now", megabytes(held));
  return out;
}

std::expected<Claim, Shortage> Claim::take(const std::filesystem::path& folder, uint64_t bytes) {
  std::lock_guard lock(g_mu);
  const auto disk = disk_of(folder);
  // Unreadable free space: nothing to hold the claim against, but it still counts for others
  // once the folder can be read.
  if (disk) {
    if (auto shortage = short_locked(*disk, bytes, 0)) return std::unexpected(*shortage);
  }
  const uint64_t id = g_next_id++;
  g_claims.emplace(id, Entry{folder, disk ? disk->device : dev_t{0}, bytes, 0});
  return Claim(id);
}

Claim Claim::track(const std::filesystem::path& folder) {
  std::lock_guard lock(g_mu);
  const auto disk = disk_of(folder);
  const uint64_t id = g_next_id++;
  g_claims.emplace(id, Entry{folder, disk ? disk->device : dev_t{0}, 0, 0});
  return Claim(id);
}

Claim::Claim(Claim&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

Claim& Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Claim::~Claim() { release(); }

void Claim::release() {
  if (id_ == 0) return;
  std::lock_guard lock(g_mu);
  g_claims.erase(id_);
  id_ = 0;
}

std::expected<void, Shortage> Claim::write(uint64_t bytes) {
  std::lock_guard lock(g_mu);
  auto it = g_claims.find(id_);
  if (it == g_claims.end()) return {};
  Entry& e = it->second;
  e.claimed = std::max(e.claimed, saturated_sum(e.written, bytes));
  if (const auto disk = disk_of(e.folder); disk && disk->device == e.device) {
    if (auto shortage = short_locked(*disk, e.outstanding(), id_)) return std::unexpected(*shortage);
  }
  e.written = saturated_sum(e.written, bytes);
  return {};
}

uint64_t Claim::claimed() const {
  std::lock_guard lock(g_mu);
  auto it = g_claims.find(id_);
  return it == g_claims.end() ? 0 : it->second.claimed;
}

uint64_t Claim::written() const {
  std::lock_guard lock(g_mu);
  auto it = g_claims.find(id_);
  return it == g_claims.end() ? 0 : it->second.written;
}

uint64_t held_on(const std::filesystem::path& folder) {
  std::lock_guard lock(g_mu);
  const auto disk = disk_of(folder);
  return disk ? held_locked(disk->device, 0) : 0;
}

}  // namespace tw::disk
