// An agent serving on a free loopback port, for end-to-end tests.
#pragma once

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "http_client.hpp"

namespace quelvane::e2e {

struct RunningAgent {
  explicit RunningAgent(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {},
                        std::optional<std::string> agentDir = std::nullopt)
      : port(freePort()), process(withListen(args, port), std::move(env), std::move(agentDir)) {
    ready = waitForPort(port);
  }

  Response get(const std::string& target) { return request(port, "GET", target); }
  Response post(const std::string& target, const std::string& body = {}) {
    return request(port, "POST", target, body);
  }
  boost::json::value getJson(const std::string& target) { return boost::json::parse(get(target).body); }
  boost::json::value status() { return getJson("/status"); }

  uint16_t port;
  AgentProcess process;
  bool ready = false;

 private:
  static std::vector<std::string> withListen(std::vector<std::string> args, uint16_t port) {
    args.push_back("-listen=127.0.0.1:" + std::to_string(port));
    return args;
  }
};

// Polls `cond` until it holds (true) or kPatience passes (false).
inline bool eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);  // polling interval
  }
  return true;
}

// The value of the sample `series` (name and labels as written) in a
// GET /metrics answer; -1 when absent.
inline double metricValue(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

// Limits the address space of the process `pid` (Linux's prlimit, soft and
// hard) to what it holds now plus `room` bytes, so that an allocation beyond
// that fails. An empty text, or what went wrong.
inline std::string leaveAddressSpaceRoom(pid_t pid, long long room) {
  long long size = -1;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) size = std::stoll(line.substr(7)) * 1024;
  }
  if (size <= 0) return "no VmSize in /proc/" + std::to_string(pid) + "/status";
  const std::string limit = std::to_string(size + room);
  const std::string command = "prlimit --pid " + std::to_string(pid) + " --as=" + limit + ":" + limit;
  return std::system(command.c_str()) == 0 ? std::string() : command + " failed";
}

// Starts the agent with `args` and `env` under an address-space limit of
// `bytes` (soft and hard) from its first instruction on: through Linux's
// prlimit, which sets it and runs the agent in its place.
inline std::unique_ptr<AgentProcess> startWithAddressSpace(long long bytes, std::vector<std::string> args,
                                                           std::map<std::string, std::string> env = {}) {
  const std::string agent = std::getenv("QUELVANE_AGENT");
  const std::string limit = std::to_string(bytes);
  setenv("QUELVANE_AGENT", ("prlimit --as=" + limit + ":" + limit + " -- " + agent).c_str(), 1);
  auto process = std::make_unique<AgentProcess>(std::move(args), std::move(env));
  setenv("QUELVANE_AGENT", agent.c_str(), 1);
  return process;
}

}  // namespace quelvane::e2e
