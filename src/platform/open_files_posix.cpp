#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/open_files.hpp"

namespace quelvane {

namespace {

// The most a soft limit may be raised to when the hard limit is unlimited:
// Linux refuses more than fs.nr_open.
rlim_t largestSoftLimit() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long value = 0;
  if (in >> value && value > 0) return static_cast<rlim_t>(value);
  return 1 << 20;  // the kernel's default of nr_open
}

}  // namespace

std::string raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("getrlimit: ") + std::strerror(errno);
  rlim_t target = limit.rlim_max;
  if (target == RLIM_INFINITY) target = largestSoftLimit();
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= target) return {};
  const rlim_t old = limit.rlim_cur;
  limit.rlim_cur = target;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return "cannot raise it from " + std::to_string(old) + " to " + std::to_string(target) + ": " +
           std::strerror(errno);
  }
  return {};
}

std::optional<OpenFileCount> openFileCount() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  OpenFileCount count{static_cast<size_t>(limit.rlim_cur), 0};
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count.open;
    }
    closedir(dir);
    if (count.open > 0) --count.open;  // the listing's own descriptor
    return count;
  }
  // Without /proc, ask every possible descriptor.
  for (size_t fd = 0; fd < count.limit && fd < (size_t{1} << 20); ++fd) {
    if (fcntl(static_cast<int>(fd), F_GETFD) != -1) ++count.open;
  }
  return count;
}

}  // namespace quelvane
