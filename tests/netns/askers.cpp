/*
 * Starts helper programs and builds the set of askers for the namespace tests. runProgram spawns a
 * program with its standard output captured through a pipe and waits for it. executablePath turns
 * a program name into a canonical path. askers assembles the nine askers, each with its arguments,
 * the path of the executable that really sends, the name it asks and the user it runs as.
 */
#include "askers.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <sstream>

#include "netns_support.hpp"

extern char** environ;

namespace quelvane::netns {

Started runProgram(const std::vector<std::string>& argv) {
  Started run;
  int out[2];
  // If the pipe cannot be made, the result keeps pid -1 and empty output.
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both ends carry O_CLOEXEC, so the child keeps only the copy on descriptor 1. Once the parent
  // closes its write end below, the read loop ends when the child's output closes.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A failed spawn leaves pid -1; the read that follows then sees end of file at once.
  if (posix_spawnp(&run.pid, args[0], &actions, nullptr, args.data(), environ) != 0) run.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) run.output.append(buf, static_cast<size_t>(n));
  close(out[0]);
  // Waits only after draining the pipe, so a child with a lot of output cannot block on a full
  // pipe; the exit status is discarded.
  if (run.pid > 0) waitpid(run.pid, nullptr, 0);
  return run;
}

std::string executablePath(const std::string& name) {
  std::error_code error;
  // Given a path with a slash, canonical resolves it directly; on error it returns an empty path
  // instead of throwing.
  if (name.find('/') != std::string::npos) return std::filesystem::canonical(name, error).string();
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(path, dir, ':');) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    // The first executable match along PATH wins, resolved through its links.
    if (access(candidate.c_str(), X_OK) == 0) return std::filesystem::canonical(candidate, error).string();
  }
  return "";
}

namespace {

// A query for <label>.test, type A, as a Python bytes literal.
std::string pythonQuery(const std::string& label) {
  // The label's length as an escaped hex byte, such as "\x04" for a four-character label.
  char length[8];
  std::snprintf(length, sizeof length, "\\x%02x", static_cast<unsigned>(label.size()));
  return "b'\\x12\\x34\\x01\\x00\\x00\\x01\\x00\\x00\\x00\\x00\\x00\\x00" + std::string(length) + label +
         "\\x04test\\x00\\x00\\x01\\x00\\x01'";
}

}  // namespace

std::vector<Asker> askers(const std::string& resolvConf, const std::string& tag) {
  const std::string server = kPeerV4;
  const std::string send =
      "import os,socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.settimeout(10);";
  // Each Python asker sends one query to the server's port 53 and waits up to the 10-second
  // timeout for a reply.
  const auto ask = [&](const std::string& label) {
    return "s.sendto(" + pythonQuery(label) + ",('" + server + "',53));s.recv(512)";
  };
  // python3 is resolved through its links, so the sender path is the real interpreter and not the
  // link.
  const std::string dig = executablePath("dig"), python = executablePath("/usr/bin/python3");
  std::vector<Asker> all = {
      {"dig over UDP", {"dig", "@" + server, "+tries=1", "+time=10", tag + "a.test"}},
      {"dig over TCP", {"dig", "@" + server, "+tcp", "+tries=1", "+time=10", tag + "b.test"}},
      {"dig over IPv6", {"dig", "@" + std::string(kPeerV6), "+tries=1", "+time=10", tag + "c.test"}},
      {"getent (glibc)",
       {"unshare", "-m", "sh", "-c",
        "mount --bind " + resolvConf + " /etc/resolv.conf && exec getent hosts " + tag + "d.test"}},
      {"python sendto", {"/usr/bin/python3", "-c", send + ask(tag + "q")}},
      // Every run sends from the same port: a new process each time.
      {"python, one port for all",
       {"/usr/bin/python3", "-c", send + "s.bind(('0.0.0.0',40053));" + ask(tag + "p")}},
      {"ping", {"ping", "-n", "-c", "1", "-W", "10", server}, false, true},
      {"asks from a forked child",
       {"/usr/bin/python3", "-c",
        "import os\nif os.fork()==0:\n print(os.getpid(),flush=True)\n " + send + ask(tag + "f") +
            "\n os._exit(0)\nos.wait()"},
       true},
      {"another user",
       {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "dig", "@" + server, "+tries=1",
        "+time=10", tag + "e.test"}},
  };
  // What each sends as (wrappers such as unshare, sh and setpriv exec the
  // program) and the name it asks.
  const std::string senders[] = {
      dig, dig, dig, executablePath("getent"), python, python, executablePath("ping"), python, dig};
  // Must follow the order of `all`. The static_assert checks only the array lengths, not
  // all.size(). Ping has an empty label, so its `asks` stays empty.
  const char* labels[] = {"a", "b", "c", "d", "q", "p", "", "f", "e"};
  static_assert(std::size(senders) == 9 && std::size(labels) == 9);
  for (size_t i = 0; i < all.size(); ++i) {
    all[i].executable = senders[i];
    if (*labels[i] != '\0') all[i].asks = tag + labels[i] + ".test";
  }
  // The last asker is the setpriv one, which runs dig as user 65534.
  all.back().uid = 65534;
  return all;
}
}  // namespace quelvane::netns
