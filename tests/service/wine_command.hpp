// Wine commands for the Windows service and installer tests: a program run
// to its end in the test's prefix, and the prefix made fresh.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../netns/netns_support.hpp"

namespace quelvane::netns {

inline const std::string kWine = "/usr/lib/wine/wine64";

// Runs a wine command (or wineserver) to its end. Its output goes to a file,
// not a pipe: wine's server and services outlive the command and would hold
// a pipe open.
inline CommandResult runWine(const std::vector<std::string>& argv,
                             std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  char path[] = "/tmp/quelvane-wine-output-XXXXXX";
  const int out = mkstemp(path);
  if (out < 0) return {127, "mkstemp failed"};
  unlink(path);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    close(out);
    return {127, "cannot start " + argv.front()};
  }
  int status = 0;
  if (!waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  CommandResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t got = pread(out, buf, sizeof buf, at);
    if (got <= 0) break;
    result.output.append(buf, static_cast<size_t>(got));
    at += got;
  }
  close(out);
  return result;
}

// Makes `prefix` afresh and leaves a persistent wine server running for it,
// wine's own services started. The first boot of a prefix keeps the service
// database locked for a while, so that boot's server is let end first;
// otherwise the server would end the prefix's services as soon as the last
// command the test ran has ended. Returns what failed, empty on success.
inline std::string bootWinePrefix(const std::filesystem::path& prefix) {
  using namespace std::chrono_literals;
  std::filesystem::remove_all(prefix);
  std::filesystem::create_directories(prefix);
  for (const std::vector<std::string>& step : {std::vector<std::string>{kWine, "wineboot", "--init"},
                                               std::vector<std::string>{"wineserver", "-w"},
                                               std::vector<std::string>{"wineserver", "-p"}}) {
    const CommandResult r = runWine(step, 600s);
    if (r.status != 0) return step[0] + " " + step[1] + ": " + r.output;
  }
  return {};
}

// A Linux path as wine's programs see it (drive Z: is the root).
inline std::string windowsPath(const std::filesystem::path& path) {
  std::string text = "Z:" + std::filesystem::absolute(path).string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

}  // namespace quelvane::netns
