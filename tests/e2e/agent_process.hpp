// Runs the agent as a child process for end-to-end tests: its command comes
// from QUELVANE_AGENT ("path/quelvane" or "wine64 path/quelvane.exe"), its
// standard error is collected, and its exit status is awaited.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quelvane::e2e {

using namespace std::chrono_literals;

// The upper bound for anything a test waits for; generous because the agent
// may run under wine on a loaded machine.
inline constexpr auto kPatience = 30s;

// A loopback TCP port that nothing listens on right now.
uint16_t freePort();

class AgentProcess {
 public:
  // Starts the agent with `args`; `env` entries are added to its environment
  // and `workDir`, when set, is where the agent binary is copied and run from.
  explicit AgentProcess(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                        std::optional<std::string> agentDir = std::nullopt);
  ~AgentProcess();  // kills the agent if it is still running
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Waits until standard error contains `text`; false after kPatience.
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = kPatience);
  std::string log() const;

  // Exit status once the process has ended and its standard error has been
  // read to the end; nullopt if it is still running after `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit = kPatience);
  bool running();
  pid_t pid() const { return pid_; }

  // The console interrupt (Ctrl+C): SIGINT, which wine turns into the
  // console control event.
  void interrupt();
  // Sends `signal` (SIGKILL, SIGTERM, ...) to the agent.
  void sendSignal(int signal);

 private:
  void readStderr(int fd);

  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string stderr_;
  bool stderrClosed_ = false;  // the reader has seen the end of the pipe
};

// The agent command from QUELVANE_AGENT, split on blanks.
std::vector<std::string> agentCommand();
bool agentIsWindows();

// How the agent names the file `p` of this machine: under wine the Linux
// root is drive Z:.
std::string agentPath(const std::filesystem::path& p);

// Waits until a TCP connection to 127.0.0.1:port succeeds (true) or kPatience.
bool waitForPort(uint16_t port);
// True when a TCP connection to 127.0.0.1:port is refused right now.
bool portRefuses(uint16_t port);

}  // namespace quelvane::e2e
