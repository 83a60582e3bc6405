/*
 * Runs the agent as a child process for the end-to-end tests and provides small loopback-port
 * helpers. The constructor starts the command from QUELVANE_AGENT with `posix_spawnp`, pointing
 * the child's standard error at a pipe. A reader thread appends from the pipe to `stderr_` under
 * `mu_` and signals `changed_`, which `waitForLog` and `waitExit` wait on. `running` reaps the
 * child without blocking and caches its exit status; `waitExit` polls it, then waits for the
 * pipe's end. The destructor kills a child that is still running, joins the reader, and turns
 * sanitizer reports found in the log into test failures.
 */
#include "agent_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace quelvane::e2e {

// Splits the variable on whitespace, so "wine64 dir/quelvane.exe" gives two words; callers treat
// the last word as the agent binary.
std::vector<std::string> agentCommand() {
  const char* value = std::getenv("QUELVANE_AGENT");
  if (!value || !*value) throw std::runtime_error("QUELVANE_AGENT is not set");
  std::vector<std::string> words;
  std::istringstream in(value);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

bool agentIsWindows() { return agentCommand().back().ends_with(".exe"); }

// Under wine, "/tmp/a/b" becomes "Z:\tmp\a\b"; otherwise the path is returned unchanged.
std::string agentPath(const std::filesystem::path& p) {
  if (!agentIsWindows()) return p.string();
  std::string windows = "Z:" + p.string();
  for (char& c : windows) {
    if (c == '/') c = '\\';
  }
  return windows;
}

namespace {

int connectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  // The saved errno is restored after `close`, so `portRefuses` still sees the `connect` failure
  // and not whatever `close` left behind.
  const int err = errno;
  close(fd);
  errno = err;
  return -1;
}

}  // namespace

uint16_t freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `addr` stays zero, so the kernel picks one, and `getsockname` then reads it back.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool waitForPort(uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = connectLoopback(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(20ms);  // polling interval, not a wait for an event
  }
  return false;
}

bool portRefuses(uint16_t port) {
  const int fd = connectLoopback(port);
  if (fd >= 0) {
    close(fd);
    return false;
  }
  // Only an outright refusal counts; any other connect error also returns false.
  return errno == ECONNREFUSED;
}

AgentProcess::AgentProcess(std::vector<std::string> args, std::map<std::string, std::string> env,
                           std::optional<std::string> agentDir) {
  std::vector<std::string> argv = agentCommand();
  if (agentDir) {
    // Run a copy that sits next to the files the test put in agentDir.
    namespace fs = std::filesystem;
    const fs::path binary = argv.back();
    const fs::path copy = fs::path(*agentDir) / binary.filename();
    // The copy replaces one left by an earlier start in the same folder.
    fs::copy_file(binary, copy, fs::copy_options::overwrite_existing);
    argv.back() = copy.string();
  }
  argv.insert(argv.end(), args.begin(), args.end());

  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  // The caller's entries follow the inherited ones, so a key set in both appears twice.
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);

  std::vector<char*> cargv, cenv;
  // These pointers point into `argv` and `envStrings`, so neither vector may change before the
  // spawn call has returned.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int pipeFds[2];
  // `O_CLOEXEC` keeps both pipe ends out of the child; `adddup2` gives it only the write end, as
  // descriptor 2.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const int rc = posix_spawnp(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the reader would never see end-of-file.
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));
  }
  // The reader thread takes ownership of the read end and closes it.
  reader_ = std::thread([this, fd = pipeFds[0]] { readStderr(fd); });
}

AgentProcess::~AgentProcess() {
  if (running()) {
    kill(pid_, SIGKILL);
    // Reaping and draining the pipe before the scan below lets the scan see the child's final
    // output.
    waitExit();
  }
  if (reader_.joinable()) reader_.join();
  // A sanitizer build of the agent reports what it finds on standard error
  // and may go on running (data races) or be ended before it could exit
  // with a failure status, so its reports are looked for here.
  for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                             "ERROR: ThreadSanitizer", "runtime error: "}) {
    if (stderr_.find(marker) != std::string::npos) {
      ADD_FAILURE() << "the agent's sanitizer reported a fault:\n" << stderr_;
      break;
    }
  }
}

void AgentProcess::readStderr(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried; end-of-file (0) or any other error ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    stderr_.append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  stderrClosed_ = true;
  changed_.notify_all();
}

bool AgentProcess::waitForLog(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate is checked before any wait, so text that is already logged returns true at once.
  return changed_.wait_for(lock, limit, [&] { return stderr_.find(text) != std::string::npos; });
}

std::string AgentProcess::log() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

bool AgentProcess::running() {
  if (exitStatus_) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // A death by signal maps to 128 plus the signal, so SIGKILL (9) gives 137.
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  // A `waitpid` error (-1) also reports the child as not running, with no status stored.
  return r == 0;
}

std::optional<int> AgentProcess::waitExit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);  // polling interval for waitpid
  }
  // What the agent wrote last may still be in the pipe: wait for its end, so
  // that log() holds everything. Bounded, in case another process (such as a
  // wineserver started by this agent) keeps the pipe open.
  std::unique_lock lock(mu_);
  // The outcome of this wait is ignored; the status is returned whether or not the pipe has
  // closed.
  changed_.wait_for(lock, 5s, [&] { return stderrClosed_; });
  return exitStatus_;
}

void AgentProcess::interrupt() { kill(pid_, SIGINT); }

void AgentProcess::sendSignal(int signal) { kill(pid_, signal); }

}  // namespace quelvane::e2e
