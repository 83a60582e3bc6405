// Network namespaces for the tests and the benchmark of the Linux
// packet-divert layer. Every test moves the test process into a fresh
// namespace of its own (the "host"), so the agent it starts and every socket it opens live there; a
// second namespace (the "peer") joined to it by a veth pair stands for
// another machine. All addresses are documentation ones, with no route out.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quelvane::netns {

using namespace std::chrono_literals;

inline constexpr char kHostV4[] = "192.0.2.1";
inline constexpr char kPeerV4[] = "192.0.2.2";
inline constexpr char kHostV6[] = "2001:db8::1";
inline constexpr char kPeerV6[] = "2001:db8::2";

// The upper bound for anything a test waits for.
inline constexpr auto kPatience = 30s;

struct CommandResult {
  int status = -1;     // exit status; 128 + signal when killed
  std::string output;  // standard output and standard error
};

// Runs a program (looked up in PATH) with fixed arguments and waits for it,
// killing it after `limit`.
CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit = kPatience);

// A program running in the background until wait().
class BackgroundCommand {
 public:
  explicit BackgroundCommand(const std::vector<std::string>& argv);
  ~BackgroundCommand();  // kills it if it still runs
  BackgroundCommand(const BackgroundCommand&) = delete;
  BackgroundCommand& operator=(const BackgroundCommand&) = delete;
  CommandResult wait(std::chrono::milliseconds limit = kPatience);

 private:
  int pid_ = -1;
  int outFd_ = -1;
  std::optional<CommandResult> result_;
};

// Polls `done` until it holds (true) or `limit` passes (false).
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience);

// The text of `nft --stateless list ruleset` in the current namespace.
std::string ruleset();

// The peer namespace and the veth pair: host 192.0.2.1/24 and 2001:db8::1/64,
// peer 192.0.2.2/24 and 2001:db8::2/64.
class Peer {
 public:
  // REQUIRES: the caller is in its own fresh namespace. Check ok() after.
  Peer();
  ~Peer();  // deletes the namespace and with it the veth pair
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool ok_ = false;
  std::string error_;
};

// A tiny DNS responder in the peer namespace: UDP port 53 and TCP ports 53
// and 853 on both peer addresses. It answers every query with the query
// itself, marked as a response.
class DnsResponder {
 public:
  explicit DnsResponder(const Peer& peer);
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  // True once the sockets are listening; false (with error()) if they failed.
  bool ready();
  std::string error() const;

 private:
  void serve(std::string netnsPath);

  std::atomic<int> state_{0};  // 0 starting, 1 ready, -1 failed
  std::string error_;          // written before state_ turns -1
  int stopFd_ = -1;
  std::thread thread_;
};

// One DNS query to address:port, sent (UDP) or connecting (TCP) from the
// moment it is made; answered() waits for the answer.
class DnsQuery {
 public:
  enum Transport { kUdp, kTcp };
  DnsQuery(Transport transport, const std::string& address, uint16_t port);
  ~DnsQuery();
  DnsQuery(const DnsQuery&) = delete;
  DnsQuery& operator=(const DnsQuery&) = delete;

  // True when the answer to this query arrives within `limit`.
  bool answered(std::chrono::milliseconds limit);

 private:
  bool udpAnswered(std::chrono::milliseconds limit);
  bool tcpAnswered(std::chrono::milliseconds limit);

  Transport transport_;
  int fd_ = -1;
};

// Sends `count` ICMP echo requests from the peer to the host's IPv4 address
// at `perSecond` (in bursts of a hundred), then counts the echo replies
// that come back until `enough` says they are all there is (given the
// number so far; asked on the caller's thread) or `limit` passes.
// Returns the number of replies, or -1 (with `error`) when the peer's raw
// socket cannot be used.
int pingFlood(const Peer& peer, int count, int perSecond, const std::function<bool(int replies)>& enough,
              std::chrono::milliseconds limit, std::string& error);

// Moves the calling thread, and the threads and processes it starts later,
// into a fresh network namespace with the loopback interface up. Returns an
// empty text or why it could not.
std::string enterFreshNamespace();

}  // namespace quelvane::netns
