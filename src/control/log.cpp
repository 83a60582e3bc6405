/*
 * Writes log text to one stream, standard error unless another is set, under one mutex so that
 * lines from different threads never interleave.
 */
#include "control/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace quelvane {
namespace {

std::mutex mu;
std::FILE* sink = nullptr;  // standard error

}  // namespace

void setLogFile(std::FILE* file) {
  std::lock_guard lock(mu);
  sink = file;
}

void logText(std::string_view text) {
  std::lock_guard lock(mu);
  // A null sink, the default, means standard error.
  std::FILE* out = sink ? sink : stderr;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void logLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char prefix[32];
  // For a four-digit year the prefix is 20 characters, well within the buffer, and it is formatted
  // before the lock is taken.
  const size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line.append(message);
  line.push_back('\n');
  logText(line);
}

}  // namespace quelvane
