#include "control/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace quelvane {

void logLine(std::string_view message) {
  static std::mutex mu;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char prefix[32];
  const size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line.append(message);
  line.push_back('\n');
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace quelvane
