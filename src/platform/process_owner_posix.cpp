// Stand-in until the real owner look-up lands: the executable from
// /proc/<pid>/exe and the numeric uid from /proc/<pid>/status.
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/process_owner.hpp"

namespace quelvane {

std::optional<ProcessOwner> lookUpProcessOwner(uint32_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  char buf[4096];
  const ssize_t n = readlink((dir + "/exe").c_str(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  ProcessOwner owner;
  owner.pid = pid;
  owner.process.assign(buf, static_cast<size_t>(n));
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) {
      owner.userId = std::to_string(std::stoul(line.substr(4)));
      owner.user = owner.userId;
    }
  }
  return owner;
}

}  // namespace quelvane
