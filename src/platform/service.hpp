// The agent as the platform's system service. On Windows the same program
// runs as a service when the service control manager starts it, and as a
// console program otherwise; on Linux the service manager runs it like any
// console program, so these are no-ops there.
#pragma once

#include <cstdio>
#include <string>

namespace quelvane {

// The whole agent: main's arguments in, the exit status out.
using AgentMain = int (*)(int argc, char** argv);

// Runs `agent`: as the service when the service control manager started the
// process (on a thread of the manager's, this one serving the manager's
// requests), directly otherwise. Returns the agent's status when it returns.
// REQUIRES: called once, from main.
int runAgent(AgentMain agent, int argc, char** argv);

// Whether runAgent found the service control manager.
bool runningAsService();

// The log file of the service, opened for appending: on Windows
// %ProgramData%\quelvane\quelvane.log, its folder created if missing.
// Null from a console, on Linux (the journal keeps standard error) and when
// the file cannot be opened.
std::FILE* openServiceLog();

// Where the service keeps the policy when its environment names no policy
// file: on Windows %ProgramData%\quelvane\policy.json (UTF-8). Empty from a
// console and on Linux, whose unit names the file in the environment.
std::string servicePolicyFile();

// Where the service appends its events when its environment names no event
// file: on Windows %ProgramData%\quelvane\events.json. Empty from a console
// and on Linux, whose service settings name the file.
std::string serviceEventFile();

// Tells the service control manager that the agent serves (RUNNING), and
// from then on accepts stop and shut-down requests, which release
// waitForShutdownSignal (see signals.hpp) like a Ctrl+C.
void reportServing();

// Ends the process with `status`, without running destructors: 0 after an
// orderly shutdown, 1 when the agent could not serve, 2 on an option error.
// A service first reports STOPPED with it (as a service-specific exit code
// when not 0).
[[noreturn]] void endProcess(int status);

}  // namespace quelvane
