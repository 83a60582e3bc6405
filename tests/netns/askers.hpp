// The programs that ask the peer's DNS server (or ping it) in the owner
// tests: several kinds of senders, each naming the process, executable and
// user that the packets it sends must be attributed to.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quelvane::netns {

// A program started and waited for: its pid and standard output.
struct Started {
  pid_t pid = -1;
  std::string output;
};

// Starts `argv` (looked up in PATH; standard error discarded) and waits for it.
Started runProgram(const std::vector<std::string>& argv);

// The full path of the executable `name` (looked up in PATH when it has no
// folder separator), with every symbolic link resolved; empty when none.
std::string executablePath(const std::string& name);

struct Asker {
  const char* name;
  std::vector<std::string> argv;
  // The pid that sends is the one of a child the program forks, which
  // prints it; otherwise the started program's own (wrappers exec).
  bool childPid = false;
  // A raw socket is found through /proc alone: in monitor mode a program
  // that ends right after its one packet may be gone by then.
  bool rawSocket = false;
  std::string executable = {};  // the full path of the program that sends
  uid_t uid = 0;                // the user it sends as
  std::string asks = {};        // the name it asks (none: it pings)
};

// Every kind of asker, asking the peer at kPeerV4 (one over kPeerV6).
// `resolvConf` names the peer as the only server, for the resolver of glibc.
// `tag` starts every name asked, so that a run's queries can be told from
// another run's.
std::vector<Asker> askers(const std::string& resolvConf, const std::string& tag = "");

}  // namespace quelvane::netns
