/*
 * Runs helper commands with captured output and a deadline, and builds the two ends of the tests'
 * network: a peer namespace joined to this one by a veth pair, a DNS responder thread inside the
 * peer, a DNS client that checks for that responder's answer, and an ICMP echo flood sent from the
 * peer. spawn and collect underlie runCommand and BackgroundCommand, and Peer runs its setup
 * through runCommand. DnsResponder and pingFlood both enter the peer's namespace by its /run/netns
 * path, so they need a Peer whose setup succeeded. The responder answers by echoing each query
 * with the response bit set, which is exactly what isAnswer checks against the fixed dnsQuery
 * bytes.
 */
#include "netns_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

// Handed to posix_spawnp so each child sees this process's environment as it stands at the spawn,
// including anything changed with setenv just before.
extern char** environ;

namespace quelvane::netns {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll treats a negative timeout as waiting forever; past the deadline
// poll returns at once instead.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Returns the child's pid and stores the read end of its output pipe in outFd, or returns -1 with
// outFd at -1. stdout and stderr share one pipe, so their output interleaves in the order written,
// and stdin reads /dev/null.
int spawn(const std::vector<std::string>& argv, int& outFd) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on descriptors 1 and 2 do not carry O_CLOEXEC, so the child keeps them while
  // both original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed, or read in collect would never see end-of-file after
  // the child exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    outFd = -1;
    return -1;
  }
  outFd = fds[0];
  return pid;
}

// Reads the output until the program closes it, then reaps the program;
// kills it at `deadline`.
CommandResult collect(int pid, int fd, Clock::time_point deadline) {
  CommandResult result;
  bool killed = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Before the kill this waits until the deadline (zero once it has passed); after the kill, at
    // most one more second for remaining output.
    const int n = poll(&p, 1, killed ? 1000 : remainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      // The pipe stayed silent a second after SIGKILL, for example because another process still
      // holds it open: stop reading and reap.
      if (killed) break;
      kill(pid, SIGKILL);
      killed = true;
      continue;
    }
    char buf[4096];
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Zero means every writer has closed the pipe.
    if (got <= 0) break;
    result.output.append(buf, static_cast<size_t>(got));
  }
  close(fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Shell-style status: the exit code, or 128 plus the signal, so a child killed at the deadline
  // reports 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// A DNS query for quelvane.test, type A.
const std::string& dnsQuery() {
  // Built once: a 12-byte header with ID, recursion desired and one question, then the name as
  // length-prefixed labels, then type 1 and class 1, 31 bytes in all.
  static const std::string query = [] {
    const unsigned char bytes[] = {0x51, 0x56, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0x00, 8,    'q',  'u',  'e',  'l',  'v',  'a',  'n',  'e',  4,
                                   't',  'e',  's',  't',  0,    0x00, 0x01, 0x00, 0x01};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }();
  return query;
}

// Matches only a message of the query's own length with its ID and the response bit set, which is
// what DnsResponder's echo produces; a real answer carrying records is longer and does not match.
bool isAnswer(const std::string& message) {
  return message.size() == dnsQuery().size() && message.compare(0, 2, dnsQuery(), 0, 2) == 0 &&
         (static_cast<unsigned char>(message[2]) & 0x80) != 0;
}

// A socket address for `address`:`port`, IPv4 or IPv6 by the text's form.
sockaddr_storage socketAddress(const std::string& address, uint16_t port, socklen_t& len) {
  // Any colon selects IPv6; otherwise the text is read as IPv4. len receives the size of the
  // filled structure for bind, connect or sendto.
  sockaddr_storage storage{};
  if (address.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  }
  return storage;
}

// Loops because a stream recv may return fewer bytes than asked. Returns false on error or
// end-of-file, and also when an SO_RCVTIMEO timeout makes recv fail.
bool readFully(int fd, char* out, size_t n) {
  while (n > 0) {
    const ssize_t got = recv(fd, out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

// A program that cannot be started reports 127, as a shell would; one still running at the limit
// is killed and reports 137.
CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  int fd = -1;
  const int pid = spawn(argv, fd);
  if (pid < 0) return {127, "cannot start " + argv.front()};
  return collect(pid, fd, Clock::now() + limit);
}

// result_ stays empty while the program runs; a failed start fills it at once, so wait and the
// destructor then never touch pid -1.
BackgroundCommand::BackgroundCommand(const std::vector<std::string>& argv) {
  pid_ = spawn(argv, outFd_);
  if (pid_ < 0) result_ = CommandResult{127, "cannot start " + argv.front()};
}

// A program that was never waited for is killed and reaped here, so no child outlives its owner.
BackgroundCommand::~BackgroundCommand() {
  if (!result_) {
    kill(pid_, SIGKILL);
    wait();
  }
}

// Collects only once and caches the result; later calls return it whatever limit they pass.
CommandResult BackgroundCommand::wait(std::chrono::milliseconds limit) {
  if (!result_) result_ = collect(pid_, outFd_, Clock::now() + limit);
  return *result_;
}

// done is checked before the deadline, so it runs at least once even with a zero limit.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);  // polling interval, not a wait for an event
  }
}

std::string ruleset() {
  // Stateless: the counters of the host's own rules move with its traffic.
  const CommandResult r = runCommand({"nft", "--stateless", "list", "ruleset"});
  // On failure the text still comes back, prefixed, so a test that searches it prints the cause.
  return r.status == 0 ? r.output : "nft failed: " + r.output;
}

// The pid and counter make the namespace name unique across processes and across peers within one
// process. The steps run in order and stop at the first failure: the namespace must exist before
// the veth's peer end is moved into it, and nodad makes the IPv6 addresses usable without waiting
// for duplicate detection.
Peer::Peer() {
  static std::atomic<int> counter{0};
  name_ = "qvt-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", name_},
      {"ip", "link", "add", "qvh0", "type", "veth", "peer", "name", "qvp0", "netns", name_},
      {"ip", "addr", "add", std::string(kHostV4) + "/24", "dev", "qvh0"},
      {"ip", "addr", "add", std::string(kHostV6) + "/64", "dev", "qvh0", "nodad"},
      {"ip", "link", "set", "qvh0", "up"},
      {"ip", "-n", name_, "link", "set", "lo", "up"},
      {"ip", "-n", name_, "addr", "add", std::string(kPeerV4) + "/24", "dev", "qvp0"},
      {"ip", "-n", name_, "addr", "add", std::string(kPeerV6) + "/64", "dev", "qvp0", "nodad"},
      {"ip", "-n", name_, "link", "set", "qvp0", "up"},
  };
  for (const auto& step : steps) {
    const CommandResult r = runCommand(step);
    if (r.status != 0) {
      // The error names the fourth word of the failed command (the first for shorter ones), then
      // its output.
      error_ = step[step.size() > 3 ? 3 : 0] + ": " + r.output;
      return;
    }
  }
  // The link is usable once the peer answers on both families.
  for (const char* address : {kPeerV4, kPeerV6}) {
    const bool reached = waitUntil([&] { return runCommand({"ping", "-c1", "-W1", address}).status == 0; });
    if (!reached) {
      error_ = std::string("peer unreachable at ") + address;
      return;
    }
  }
  // Set only after every step and both pings succeeded; on any failure error_ says why.
  ok_ = true;
}

// Deleting the namespace destroys qvp0 inside it, and with it the qvh0 end of the pair.
Peer::~Peer() { runCommand({"ip", "netns", "del", name_}); }

// The eventfd is the thread's stop signal; state_ stays 0 while the thread starts, becomes 1 once
// every socket listens, and -1 on failure.
DnsResponder::DnsResponder(const Peer& peer) {
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread(&DnsResponder::serve, this, "/run/netns/" + peer.name());
}

// Writing 1 makes the eventfd readable, which wakes the serve loop's poll on fds[0] and ends it
// before the join.
DnsResponder::~DnsResponder() {
  const uint64_t one = 1;
  if (write(stopFd_, &one, sizeof one) < 0) {
    // the thread then ends with the process; nothing else to do
  }
  if (thread_.joinable()) thread_.join();
  close(stopFd_);
}

// Also false if the thread has not settled within waitUntil's default limit.
bool DnsResponder::ready() {
  waitUntil([&] { return state_.load() != 0; });
  return state_.load() == 1;
}

std::string DnsResponder::error() const { return state_.load() == -1 ? error_ : std::string(); }

void DnsResponder::serve(std::string netnsPath) {
  std::vector<int> udp, tcp;
  auto fail = [&](const std::string& what) {
    error_ = what + ": " + std::strerror(errno);
    state_ = -1;
  };
  // The namespace is this thread's only: its sockets live in the peer.
  const int nsFd = open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) {
    fail("enter " + netnsPath);
    if (nsFd >= 0) close(nsFd);
    return;
  }
  close(nsFd);
  // Six sockets: UDP 53, TCP 53 and TCP 853 on each of the peer's two addresses.
  for (const char* address : {kPeerV4, kPeerV6}) {
    for (const auto& [type, port] : {std::pair{SOCK_DGRAM, 53}, {SOCK_STREAM, 53}, {SOCK_STREAM, 853}}) {
      socklen_t len = 0;
      const sockaddr_storage sa = socketAddress(address, static_cast<uint16_t>(port), len);
      const int fd = socket(sa.ss_family, type | SOCK_CLOEXEC, 0);
      const int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0 ||
          (type == SOCK_STREAM && listen(fd, 16) != 0)) {
        fail(std::string("listen on ") + address + " port " + std::to_string(port));
        return;
      }
      (type == SOCK_DGRAM ? udp : tcp).push_back(fd);
    }
  }
  // Set only after all sockets are bound and listening, so a client that saw ready() never hits a
  // closed port.
  state_ = 1;

  // The layout matters: index 0 is the stop eventfd, 1 to udp.size() the UDP sockets, the rest TCP
  // listeners; the test i <= udp.size() relies on it.
  std::vector<pollfd> fds{{stopFd_, POLLIN, 0}};
  for (int fd : udp) fds.push_back({fd, POLLIN, 0});
  for (int fd : tcp) fds.push_back({fd, POLLIN, 0});
  for (;;) {
    for (auto& p : fds) p.revents = 0;
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char buf[512];
      if (i <= udp.size()) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n =
            recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        // Fewer than 3 bytes hold no flags byte. Otherwise the query goes back unchanged but with
        // the response bit (0x80 of byte 2) set, keeping its ID and length.
        if (n < 3) continue;
        buf[2] = static_cast<char>(buf[2] | 0x80);
        sendto(fds[i].fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        continue;
      }
      // TCP clients are served inline, one at a time, which is why a receive timeout bounds each.
      const int conn = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // A client that never sends must not stall the responder.
      const timeval limit{5, 0};
      setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      unsigned char lengthBytes[2];
      if (readFully(conn, reinterpret_cast<char*>(lengthBytes), 2)) {
        // Big-endian two-byte length: bytes 0x00 0x1f give 31, the size of dnsQuery(). Lengths
        // above the 512-byte buffer are dropped unanswered; the reply reuses the same prefix since
        // the length does not change. MSG_NOSIGNAL keeps a closed client from raising SIGPIPE.
        const size_t n = (size_t{lengthBytes[0]} << 8) | lengthBytes[1];
        if (n >= 3 && n <= sizeof buf && readFully(conn, buf, n)) {
          buf[2] = static_cast<char>(buf[2] | 0x80);
          send(conn, lengthBytes, 2, MSG_NOSIGNAL);
          send(conn, buf, n, MSG_NOSIGNAL);
        }
      }
      close(conn);
    }
  }
  for (int fd : udp) close(fd);
  for (int fd : tcp) close(fd);
}

// UDP connects and sends at once; TCP connects without blocking, counting EINPROGRESS as started,
// and sends later in tcpAnswered. On any failure fd_ is -1 and answered returns false.
DnsQuery::DnsQuery(Transport transport, const std::string& address, uint16_t port) : transport_(transport) {
  socklen_t len = 0;
  const sockaddr_storage sa = socketAddress(address, port, len);
  const int type = transport == kUdp ? SOCK_DGRAM : SOCK_STREAM | SOCK_NONBLOCK;
  fd_ = socket(sa.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  const bool started = connect(fd_, reinterpret_cast<const sockaddr*>(&sa), len) == 0
                           ? transport == kTcp || send(fd_, dnsQuery().data(), dnsQuery().size(), 0) ==
                                                      static_cast<ssize_t>(dnsQuery().size())
                           : transport == kTcp && errno == EINPROGRESS;
  if (!started) {
    close(fd_);
    fd_ = -1;
  }
}

DnsQuery::~DnsQuery() {
  if (fd_ >= 0) close(fd_);
}

bool DnsQuery::answered(std::chrono::milliseconds limit) {
  if (fd_ < 0) return false;
  return transport_ == kUdp ? udpAnswered(limit) : tcpAnswered(limit);
}

// The connected socket receives only from the server; datagrams that are not the answer are
// skipped until the deadline, and an ICMP error reported through recv ends with false.
bool DnsQuery::udpAnswered(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  pollfd p{fd_, POLLIN, 0};
  while (poll(&p, 1, remainingMs(deadline)) > 0) {
    char buf[512];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return false;
    if (isAnswer(std::string(buf, static_cast<size_t>(n)))) return true;
  }
  return false;
}

// Writability means the connect finished; SO_ERROR tells whether it succeeded. Bytes are read
// until the reply is as long as the 33 framed bytes sent; a longer reply fails isAnswer.
bool DnsQuery::tcpAnswered(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  pollfd p{fd_, POLLOUT, 0};
  if (poll(&p, 1, remainingMs(deadline)) <= 0) return false;
  int error = 0;
  socklen_t errorLen = sizeof error;
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &errorLen) != 0 || error != 0) return false;
  std::string framed(2, '\0');
  framed[0] = static_cast<char>(dnsQuery().size() >> 8);
  framed[1] = static_cast<char>(dnsQuery().size() & 0xff);
  framed += dnsQuery();
  if (send(fd_, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size()))
    return false;
  std::string reply;
  while (reply.size() < framed.size()) {
    p = {fd_, POLLIN, 0};
    if (poll(&p, 1, remainingMs(deadline)) <= 0) return false;
    char buf[512];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply.compare(0, 2, framed, 0, 2) == 0 && isAnswer(reply.substr(2));
}

// Moves the calling thread into a new namespace whose only interface, loopback, starts down.
// NetnsTest skips on the "cannot create" prefix.
std::string enterFreshNamespace() {
  if (unshare(CLONE_NEWNET) != 0)
    return std::string("cannot create a network namespace: ") + std::strerror(errno);
  const CommandResult lo = runCommand({"ip", "link", "set", "lo", "up"});
  return lo.status == 0 ? std::string() : "ip link set lo up: " + lo.output;
}

namespace {

// The Internet checksum: big-endian 16-bit words summed, an odd last byte padded with zero,
// carries folded back in, then complemented. The caller computes it over the packet with the
// checksum field still zero.
uint16_t icmpChecksum(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2) sum += static_cast<uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

// Sends count echo requests from the peer to kHostV4, then counts replies bearing this process's
// identifier until enough says stop. Each of the two waits below may take up to limit. Returns -1
// with error set only when the thread failed.
int pingFlood(const Peer& peer, int count, int perSecond, const std::function<bool(int replies)>& enough,
              std::chrono::milliseconds limit, std::string& error) {
  std::atomic<int> replies{0};
  std::atomic<int> state{0};  // 0 sending, 1 counting replies, -1 failed
  std::atomic<bool> stop{false};
  // A thread of its own enters the peer's namespace: its socket lives there.
  // `enough` is asked on this thread, which can reach the agent.
  std::thread flooder([&] {
    const std::string path = "/run/netns/" + peer.name();
    const int nsFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) {
      error = "enter " + path + ": " + std::strerror(errno);
      if (nsFd >= 0) close(nsFd);
      state = -1;
      return;
    }
    close(nsFd);
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
      error = std::string("raw socket: ") + std::strerror(errno);
      state = -1;
      return;
    }
    // Room for every reply that arrives while requests are still going out.
    const int buffer = 64 << 20;
    // The forced variant lets a privileged process exceed the system's receive buffer maximum; the
    // result is not checked.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    sockaddr_in host{};
    host.sin_family = AF_INET;
    inet_pton(AF_INET, kHostV4, &host.sin_addr);
    const uint16_t id = static_cast<uint16_t>(getpid());
    const auto start = std::chrono::steady_clock::now();
    for (int seq = 0; seq < count; ++seq) {
      if (seq % 100 == 0) {
        // Every 100 requests it sleeps until seq/perSecond seconds after start: at 1000 per
        // second, request 200 waits for 0.2 s. The 64-bit product keeps seq times a million from
        // overflowing.
        const auto due = std::chrono::microseconds(int64_t{seq} * 1'000'000 / perSecond);
        std::this_thread::sleep_until(start + due);
      }
      // Type 8 (echo request), code 0, checksum filled in below, then identifier and sequence
      // big-endian; the sequence keeps only its low 16 bits.
      uint8_t packet[16] = {8, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                            static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
      const uint16_t sum = icmpChecksum(packet, sizeof packet);
      packet[2] = static_cast<uint8_t>(sum >> 8);
      packet[3] = static_cast<uint8_t>(sum);
      const auto* to = reinterpret_cast<const sockaddr*>(&host);
      // A full send queue is retried rather than skipped, so every request is sent.
      while (sendto(fd, packet, sizeof packet, 0, to, sizeof host) < 0) {
        if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR) {
          error = std::string("send: ") + std::strerror(errno);
          close(fd);
          state = -1;
          return;
        }
      }
    }
    state = 1;
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t reply[128];
      const ssize_t n = recv(fd, reply, sizeof reply, 0);
      // The IPv4 header, then an echo reply (type 0) carrying our identifier.
      if (n < 28) continue;
      // The raw socket receives every ICMP packet in the namespace, IPv4 header included; IHL
      // counts 32-bit words, so 5 means 20 bytes, and 28 is that header plus the 8-byte ICMP
      // header.
      const size_t ihl = static_cast<size_t>(reply[0] & 0x0F) * 4;
      if (static_cast<size_t>(n) < ihl + 8 || reply[ihl] != 0) continue;
      if ((reply[ihl + 4] << 8 | reply[ihl + 5]) == id) ++replies;
    }
    close(fd);
  });
  waitUntil([&] { return state != 0; }, limit);
  if (state == 1) waitUntil([&] { return enough(replies); }, limit);
  stop = true;
  flooder.join();
  return state == 1 ? replies.load() : -1;
}

}  // namespace quelvane::netns
