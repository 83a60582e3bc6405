#include "platform/started_owners.hpp"

#include <new>

namespace quelvane {

namespace {
// The bytes a text takes beyond its string (up to 15 live inside it).
uint64_t textBytes(const std::string& s) { return s.size() > 15 ? s.size() + 1 : 0; }
}  // namespace

uint64_t StartedOwners::sizeOf(const ProcessOwner& owner) {
  // The entry, its hash node and its place in the order.
  return sizeof(Entry) + 4 * sizeof(void*) + sizeof(std::pair<uint32_t, uint64_t>) +
         textBytes(owner.process) + textBytes(owner.user) + textBytes(owner.userId) +
         textBytes(owner.service);
}

void StartedOwners::started(const ProcessOwner& owner, uint64_t startTime) {
  const uint64_t size = sizeOf(owner);
  if (size > maxBytes_ || maxOwners_ == 0) return;
  std::lock_guard lock(mu_);
  if (auto it = owners_.find(owner.pid); it != owners_.end()) {
    bytes_ -= it->second.bytes;
    owners_.erase(it);
  }
  while (!owners_.empty() && (owners_.size() >= maxOwners_ || bytes_ + size > maxBytes_)) evictOldest();
  // Stale places of replaced entries are dropped once they outnumber the
  // entries, so that the order stays within twice the bound.
  if (order_.size() >= 2 * maxOwners_) {
    std::erase_if(order_, [&](const auto& place) {
      const auto it = owners_.find(place.first);
      return it == owners_.end() || it->second.order != place.second;
    });
  }
  try {
    order_.emplace_back(owner.pid, next_);
    owners_.emplace(owner.pid, Entry{owner, startTime, size, next_});
    ++next_;
    bytes_ += size;
  } catch (const std::bad_alloc&) {
    owners_.erase(owner.pid);
  }
}

void StartedOwners::evictOldest() {
  while (!order_.empty()) {
    const auto [pid, order] = order_.front();
    order_.pop_front();
    const auto it = owners_.find(pid);
    if (it != owners_.end() && it->second.order == order) {
      bytes_ -= it->second.bytes;
      owners_.erase(it);
      return;
    }
  }
}

std::optional<ProcessOwner> StartedOwners::find(uint32_t pid, std::optional<uint64_t> liveStartTime) const {
  std::lock_guard lock(mu_);
  const auto it = owners_.find(pid);
  if (it == owners_.end()) return std::nullopt;
  if (liveStartTime && *liveStartTime != it->second.startTime) return std::nullopt;
  return it->second.owner;
}

uint64_t StartedOwners::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t StartedOwners::size() const {
  std::lock_guard lock(mu_);
  return owners_.size();
}

}  // namespace quelvane
