#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/process_owner.hpp"

namespace quelvane {

namespace {

// The owner as /proc tells it now; nullopt when the process is gone.
std::optional<ProcessOwner> readProcessOwner(uint32_t pid);

// The effective uid from /proc/<pid>/status ("Uid:\treal\teffective\t...").
std::optional<uid_t> effectiveUid(const std::string& folder) {
  FILE* f = std::fopen((folder + "/status").c_str(), "re");
  if (!f) return std::nullopt;
  std::optional<uid_t> uid;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long real = 0, effective = 0;
    if (std::sscanf(line, "Uid:\t%lu\t%lu", &real, &effective) == 2) {
      uid = static_cast<uid_t>(effective);
      break;
    }
  }
  std::fclose(f);
  return uid;
}

// The user name of `uid`, or empty when the user database has none.
std::string userName(uid_t uid) {
  std::vector<char> buffer(1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    return rc == 0 && found && found->pw_name ? std::string(found->pw_name) : std::string();
  }
}

constexpr std::chrono::seconds kRecentFor{2};
constexpr size_t kRecentOwners = 4096;
constexpr uint64_t kRecentOwnerBytes = uint64_t{2} << 20;

// The owners of the processes read lately, for a process that ended since:
// a program that opens two sockets (glibc's resolver asks for A and AAAA on
// two) may be gone by the time the second is asked about. A process that
// runs is always read afresh, so a reused pid never gets an old owner
// while its process runs; one that ended is named from here for
// kRecentFor. Bounded by kRecentOwners owners and kRecentOwnerBytes.
class RecentOwners {
 public:
  using Clock = std::chrono::steady_clock;

  void keep(const ProcessOwner& owner) {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    // The size a copy takes (texts of up to 15 bytes live inside the string).
    const uint64_t size = sizeof(Entry) + 4 * sizeof(void*) + textBytes(owner.process) +
                          textBytes(owner.user) + textBytes(owner.userId) + textBytes(owner.service);
    if (auto it = owners_.find(owner.pid); it != owners_.end()) {
      bytes_ -= it->second.bytes;
      owners_.erase(it);
    }
    if (owners_.size() >= kRecentOwners || bytes_ + size > kRecentOwnerBytes) {
      std::erase_if(owners_, [&](const auto& entry) {
        const bool old = now - entry.second.at >= kRecentFor;
        if (old) bytes_ -= entry.second.bytes;
        return old;
      });
      // Still full of owners read in the last moments: none is kept.
      if (owners_.size() >= kRecentOwners || bytes_ + size > kRecentOwnerBytes) return;
    }
    try {
      owners_.emplace(owner.pid, Entry{owner, now, size});
      bytes_ += size;
    } catch (const std::bad_alloc&) {
    }
  }

  std::optional<ProcessOwner> ended(uint32_t pid) {
    std::lock_guard lock(mu_);
    const auto it = owners_.find(pid);
    if (it == owners_.end() || Clock::now() - it->second.at >= kRecentFor) return std::nullopt;
    return it->second.owner;
  }

  uint64_t bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  struct Entry {
    ProcessOwner owner;
    Clock::time_point at;
    uint64_t bytes;  // counted in bytes_
  };
  static uint64_t textBytes(const std::string& s) { return s.size() > 15 ? s.size() + 1 : 0; }

  std::mutex mu_;
  std::unordered_map<uint32_t, Entry> owners_;
  uint64_t bytes_ = 0;
};

RecentOwners& recentOwners() {
  static RecentOwners* r = new RecentOwners;  // never destroyed: lookups may run at exit
  return *r;
}

}  // namespace

std::optional<ProcessOwner> lookUpProcessOwner(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::optional<ProcessOwner> owner = readProcessOwner(pid);
  if (owner) {
    recentOwners().keep(*owner);
    return owner;
  }
  return recentOwners().ended(pid);
}

uint64_t recentProcessOwnerBytes() { return recentOwners().bytes(); }
uint64_t recentProcessOwnerBytesLimit() { return kRecentOwnerBytes; }

namespace {

std::optional<ProcessOwner> readProcessOwner(uint32_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  std::array<char, 4096> path;
  const ssize_t n = readlink((folder + "/exe").c_str(), path.data(), path.size());
  // A kernel thread has no executable; a path that fills the buffer may be cut.
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return std::nullopt;
  std::string_view exe(path.data(), static_cast<size_t>(n));
  // An executable removed or replaced since it started (an upgrade) is
  // still the program that runs: its path without the kernel's mark.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());
  const std::optional<uid_t> uid = effectiveUid(folder);
  if (!uid) return std::nullopt;  // gone between the two reads

  ProcessOwner owner;
  owner.pid = pid;
  owner.process = exe;
  owner.userId = std::to_string(*uid);
  owner.user = userName(*uid);
  if (owner.user.empty()) owner.user = owner.userId;
  return owner;
}

}  // namespace

OwnerNaming platformOwnerNaming() { return OwnerNaming::kPosix; }

}  // namespace quelvane
