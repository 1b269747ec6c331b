// The updater plug-in's table of offers.
#include "core/self_update.hpp"

namespace tw::core {

uint64_t UpdateResources::keep(UpdateOffer offer, std::vector<std::filesystem::path>& released) {
  std::lock_guard lock(mutex_);
  uint64_t rid = next_rid_++;
  entries_[rid] = Entry{std::move(offer), std::nullopt};
  while (entries_.size() > kKept) {
    auto oldest = entries_.begin();
    if (oldest->second.archive) released.push_back(*oldest->second.archive);
    entries_.erase(oldest);
  }
  return rid;
}

std::optional<UpdateOffer> UpdateResources::offer(uint64_t rid) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(rid);
  if (it == entries_.end()) return std::nullopt;
  return it->second.offer;
}

std::optional<std::filesystem::path> UpdateResources::set_archive(uint64_t rid, std::filesystem::path archive) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(rid);
  if (it == entries_.end()) return archive;  // the offer is gone: the archive goes too
  auto previous = std::move(it->second.archive);
  it->second.archive = std::move(archive);
  return previous;
}

std::optional<std::filesystem::path> UpdateResources::take_archive(uint64_t rid) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(rid);
  if (it == entries_.end()) return std::nullopt;
  auto archive = std::move(it->second.archive);
  it->second.archive.reset();
  return archive;
}

bool UpdateResources::begin_work() {
  std::lock_guard lock(mutex_);
  if (busy_) return false;
  busy_ = true;
  return true;
}

void UpdateResources::end_work() {
  std::lock_guard lock(mutex_);
  busy_ = false;
}

}  // namespace tw::core
