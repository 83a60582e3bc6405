/*
 * Runs the agent directly as a console program, with no service folder, log or status reporting.
 */
#include <cstdlib>

#include "platform/service.hpp"

namespace quelvane {

int runAgent(AgentMain agent, int argc, char** argv) { return agent(argc, argv); }

bool runningAsService() { return false; }

std::FILE* openServiceLog() { return nullptr; }

std::string servicePolicyFile() { return {}; }

std::string serviceEventFile() { return {}; }

void reportServing() {}

void endProcess(int status) {
  // Flushed by hand because _Exit skips stdio flushing and destructors.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace quelvane
