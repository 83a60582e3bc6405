#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/process_owner.hpp"

namespace quelvane {

namespace {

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

}  // namespace

std::optional<ProcessOwner> lookUpProcessOwner(uint32_t pid) {
  if (pid == 0) return std::nullopt;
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

OwnerNaming platformOwnerNaming() { return OwnerNaming::kPosix; }

}  // namespace quelvane
