// The owners of processes read as they started, by process id, for the
// lookups that come after a short-lived program ended (its packet's copy
// read after it exited). Each entry holds the start time of the process it
// was read from, so that a running process with a reused id is never named
// after the one before it. Bounded: when full, the entry kept longest goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/process_owner.hpp"

namespace quelvane {

class StartedOwners {
 public:
  StartedOwners(size_t maxOwners, uint64_t maxBytes) : maxOwners_(maxOwners), maxBytes_(maxBytes) {}

  // Keeps `owner`, read from the process with its pid that started at
  // `startTime` (0 when unknown: the process was gone when it was read), in
  // place of what its pid had.
  void started(const ProcessOwner& owner, uint64_t startTime);

  // The owner kept for `pid`. `liveStartTime` is the start time of the
  // process that has the pid now, nullopt when none has: a process that
  // started at another time than the kept owner's gets nothing.
  std::optional<ProcessOwner> find(uint32_t pid, std::optional<uint64_t> liveStartTime) const;

  uint64_t bytes() const;
  size_t size() const;

  // The bytes an owner is counted with.
  static uint64_t sizeOf(const ProcessOwner& owner);

 private:
  struct Entry {
    ProcessOwner owner;
    uint64_t startTime;
    uint64_t bytes;
    uint64_t order;  // its place in order_
  };
  void evictOldest();

  const size_t maxOwners_;
  const uint64_t maxBytes_;
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, Entry> owners_;
  // The pids in the order they were kept, with the entry's order number
  // (a replaced entry leaves a stale pair behind, skipped when met).
  std::deque<std::pair<uint32_t, uint64_t>> order_;
  uint64_t next_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace quelvane
