// An agent serving on a free loopback port, for end-to-end tests.
#pragma once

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

}  // namespace quelvane::e2e
