#include "divert_linux/socket_owners.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <unordered_map>

#include "divert_linux/owner_probe.hpp"

namespace quelvane::nfdivert {
namespace {

struct TupleHash {
  size_t operator()(const FlowTuple& t) const {
    uint64_t h = 1469598103934665603ULL;
    auto mix = [&h](const uint8_t* p, size_t n) {
      for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
    };
    const uint8_t head[6] = {t.protocol,
                             static_cast<uint8_t>(t.v6),
                             static_cast<uint8_t>(t.localPort >> 8),
                             static_cast<uint8_t>(t.localPort),
                             static_cast<uint8_t>(t.remotePort >> 8),
                             static_cast<uint8_t>(t.remotePort)};
    mix(head, sizeof head);
    mix(t.local.data(), t.v6 ? 16 : 4);
    mix(t.remote.data(), t.v6 ? 16 : 4);
    return static_cast<size_t>(h);
  }
};

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// What the socket diagnostics tell of a socket.
struct SocketFacts {
  uint64_t cookie = 0;
  uint32_t inode = 0;
  uint32_t uid = 0;
};

// Asks the kernel for the one socket of this network namespace that sends
// `t`'s packets. False when there is none (closed meanwhile, or made in
// another namespace).
bool lookUp(int diag, const FlowTuple& t, SocketFacts& facts) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  inet_diag_req_v2& r = message.request;
  r.sdiag_family = t.v6 ? AF_INET6 : AF_INET;
  r.sdiag_protocol = t.protocol;
  r.idiag_states = ~0U;
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // TCP looks a socket up by (source = local, destination = remote); UDP, for
  // historical reasons, by the two the other way round.
  const bool swapped = t.protocol == IPPROTO_UDP;
  const auto& src = swapped ? t.remote : t.local;
  const auto& dst = swapped ? t.local : t.remote;
  r.id.idiag_sport = htons(swapped ? t.remotePort : t.localPort);
  r.id.idiag_dport = htons(swapped ? t.localPort : t.remotePort);
  std::memcpy(r.id.idiag_src, src.data(), t.v6 ? 16 : 4);
  std::memcpy(r.id.idiag_dst, dst.data(), t.v6 ? 16 : 4);
  for (;;) {
    if (send(diag, &message, sizeof message, 0) >= 0) break;
    if (errno != EINTR) return false;
  }
  alignas(nlmsghdr) unsigned char answer[1024];
  ssize_t n;
  do {
    n = recv(diag, answer, sizeof answer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
  int left = static_cast<int>(n);
  if (!NLMSG_OK(h, left) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return false;
  }
  inet_diag_msg found;
  std::memcpy(&found, NLMSG_DATA(h), sizeof found);
  facts.cookie = uint64_t{found.id.idiag_cookie[0]} | uint64_t{found.id.idiag_cookie[1]} << 32;
  facts.inode = found.idiag_inode;
  facts.uid = found.idiag_uid;
  return true;
}

// The raw ICMP socket that sends `t`'s packets: the one raw ICMP socket of
// this network namespace (listed in its /proc/net/raw, where the protocol
// stands in the port's place) whose bound and connected addresses allow
// them. Raw sockets have no ports, so two that could both have sent the
// packet tell nothing: false then, as when there is none. The cookie is
// left 0: only the socket itself tells it.
bool lookUpRawIcmp(const FlowTuple& t, SocketFacts& facts) {
  FILE* raw = std::fopen("/proc/thread-self/net/raw", "re");
  if (raw == nullptr) return false;
  uint32_t local, remote;
  std::memcpy(&local, t.local.data(), 4);
  std::memcpy(&remote, t.remote.data(), 4);
  int matches = 0;
  char line[512];
  while (std::fgets(line, sizeof line, raw) != nullptr) {
    unsigned bound, protocol, connected, uid;
    unsigned long inode;
    // sl local:proto remote:port st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line, " %*u: %x:%x %x:%*x %*x %*x:%*x %*x:%*x %*x %u %*u %lu", &bound, &protocol,
                    &connected, &uid, &inode) != 5 ||
        protocol != IPPROTO_ICMP) {
      continue;
    }
    // The addresses are written as the host holds them in memory.
    if ((bound != 0 && bound != local) || (connected != 0 && connected != remote)) continue;
    ++matches;
    facts.cookie = 0;
    facts.inode = static_cast<uint32_t>(inode);
    facts.uid = uid;
  }
  std::fclose(raw);
  return matches == 1;
}

// The cookie of socket `fd` of process `pid`, through a copy of it; 0 when
// the process is gone or refuses.
uint64_t cookieOf(uint32_t pid, int fd) {
  const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return 0;
  const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, process, fd, 0));
  ::close(process);
  if (copy < 0) return 0;
  uint64_t cookie = 0;
  socklen_t length = sizeof cookie;
  if (getsockopt(copy, SOL_SOCKET, SO_COOKIE, &cookie, &length) != 0) cookie = 0;
  ::close(copy);
  return cookie;
}

// The descriptor by which process `pid` holds the socket whose link reads
// `target`; -1 when it holds none.
int holds(const char* pid, const char* target, size_t targetLength) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/fd", pid);
  DIR* fds = opendir(path);
  if (fds == nullptr) return -1;
  int found = -1;
  const int dir = dirfd(fds);
  char link[64];
  while (const dirent* e = readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    const ssize_t n = readlinkat(dir, e->d_name, link, sizeof link);
    if (n == static_cast<ssize_t>(targetLength) && std::memcmp(link, target, targetLength) == 0) {
      found = std::atoi(e->d_name);
      break;
    }
  }
  closedir(fds);
  return found;
}

// The process holding the socket with `inode`: the newest processes (the
// highest ids) of user `uid` first, then those /proc shows as root's (a
// process that changed its user can be shown so), stopping at the first
// that holds it, and the descriptor it holds it by. 0 when none does.
uint32_t scanFor(uint32_t inode, uint32_t uid, int& fd) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  std::vector<std::pair<uint32_t, uint32_t>> candidates;  // (pid, uid)
  const int dir = dirfd(proc);
  while (const dirent* e = readdir(proc)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid == 0) continue;
    struct stat st;
    if (fstatat(dir, e->d_name, &st, 0) != 0) continue;
    if (st.st_uid != uid && st.st_uid != 0) continue;
    try {
      candidates.emplace_back(static_cast<uint32_t>(pid), st.st_uid);
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  closedir(proc);
  std::sort(candidates.begin(), candidates.end(), [uid](const auto& a, const auto& b) {
    if ((a.second == uid) != (b.second == uid)) return a.second == uid;
    return a.first > b.first;
  });
  char target[40];
  const int length = std::snprintf(target, sizeof target, "socket:[%u]", inode);
  for (const auto& [pid, owner] : candidates) {
    char name[16];
    std::snprintf(name, sizeof name, "%u", pid);
    if ((fd = holds(name, target, static_cast<size_t>(length))) >= 0) return pid;
  }
  return 0;
}

}  // namespace

bool outboundTuple(const uint8_t* p, uint32_t length, FlowTuple& t) {
  t = FlowTuple();
  if (length < 1) return false;
  const uint8_t version = p[0] >> 4;
  size_t offset = 0;
  uint8_t protocol = 0;
  if (version == 4) {
    if (length < 20) return false;
    const size_t headerLength = size_t{p[0] & 0x0fU} * 4;
    if (headerLength < 20 || length < headerLength) return false;
    if ((be16(p + 6) & 0x1fff) != 0) return false;  // a later fragment: no ports
    protocol = p[9];
    std::memcpy(t.local.data(), p + 12, 4);
    std::memcpy(t.remote.data(), p + 16, 4);
    offset = headerLength;
  } else if (version == 6) {
    if (length < 40) return false;
    protocol = p[6];
    t.v6 = true;
    std::memcpy(t.local.data(), p + 8, 16);
    std::memcpy(t.remote.data(), p + 24, 16);
    offset = 40;
  } else {
    return false;
  }
  t.protocol = protocol;
  if (protocol == IPPROTO_UDP || protocol == IPPROTO_TCP) {
    if (length < offset + 4) return false;
    t.localPort = be16(p + offset);
    t.remotePort = be16(p + offset + 2);
    return true;
  }
  // An echo request over IPv4: the one ICMP message a program asks with.
  return protocol == IPPROTO_ICMP && length > offset && p[offset] == 8;
}

struct SocketOwners::State {
  int diag = -1;
  std::unordered_map<FlowTuple, Flow, TupleHash> flows;
  std::unordered_multimap<uint64_t, FlowTuple> byCookie;
  std::deque<FlowTuple> order;  // oldest first; may name flows already gone

  void forget(const FlowTuple& t, std::vector<Flow>& ended) {
    auto it = flows.find(t);
    if (it == flows.end()) return;
    auto [first, last] = byCookie.equal_range(it->second.endpoint);
    for (auto c = first; c != last; ++c) {
      if (c->second == t) {
        byCookie.erase(c);
        break;
      }
    }
    ended.push_back(it->second);
    flows.erase(it);
  }
  void forgetSocket(uint64_t cookie, std::vector<Flow>& ended) {
    auto [first, last] = byCookie.equal_range(cookie);
    for (auto c = first; c != last; ++c) {
      auto it = flows.find(c->second);
      if (it != flows.end()) {
        ended.push_back(it->second);
        flows.erase(it);
      }
    }
    byCookie.erase(cookie);
  }
  void forgetAll(std::vector<Flow>& ended) {
    for (auto& [t, f] : flows) ended.push_back(f);
    flows.clear();
    byCookie.clear();
    order.clear();
  }
};

SocketOwners::SocketOwners() : state_(std::make_unique<State>()) {}

SocketOwners::~SocketOwners() {
  if (state_->diag >= 0) ::close(state_->diag);
}

std::unique_ptr<SocketOwners> SocketOwners::open(Mechanism mechanism, std::string& why, int& error) {
  std::unique_ptr<SocketOwners> owners;
  try {
    owners.reset(new SocketOwners());
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
    return nullptr;
  }
  owners->state_->diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (owners->state_->diag < 0) {
    error = errno;
    return nullptr;
  }
  if (mechanism == Mechanism::kBpf) {
    int probeError = 0;
    owners->probe_ = OwnerProbe::open(probeError);
    if (!owners->probe_) why = std::string("BPF probe not loaded: ") + std::strerror(probeError);
  }
  return owners;
}

int SocketOwners::reportsFd() const { return probe_ ? probe_->sendsFd() : -1; }

void SocketOwners::collect(std::vector<Flow>& ended, std::vector<Flow>& fresh) {
  if (!probe_) return;
  State& s = *state_;
  // Reports before releases: a socket's first packet on a flow is reported
  // before its release, so a flow is never kept after its socket's release
  // was read.
  probe_->drainSends([&](const SentFlow& sent) {
    Flow flow;
    flow.tuple.protocol = sent.protocol;
    flow.tuple.v6 = sent.v6;
    std::memcpy(flow.tuple.local.data(), sent.local, 16);
    std::memcpy(flow.tuple.remote.data(), sent.remote, 16);
    flow.tuple.localPort = sent.localPort;
    flow.tuple.remotePort = sent.remotePort;
    flow.endpoint = sent.cookie;
    flow.pid = sent.pid;
    const auto known = s.flows.find(flow.tuple);
    if (known != s.flows.end()) {
      if (known->second.endpoint == sent.cookie) return;
      s.forget(flow.tuple, ended);  // another socket now sends on the flow
    }
    remember(flow, ended);
    try {
      fresh.push_back(flow);
    } catch (const std::bad_alloc&) {
    }
  });
  const bool complete = probe_->drain([&](const ReleasedSocket& r) { s.forgetSocket(r.cookie, ended); });
  if (!complete) s.forgetAll(ended);
}

void SocketOwners::remember(const Flow& flow, std::vector<Flow>& ended) {
  State& s = *state_;
  try {
    while (s.flows.size() >= kMaxFlows && !s.order.empty()) {
      s.forget(s.order.front(), ended);
      s.order.pop_front();
    }
    // The order may name flows already forgotten: trimmed when it grows
    // past the table, so it stays bounded too.
    if (s.order.size() >= 2 * kMaxFlows) {
      std::erase_if(s.order, [&s](const FlowTuple& t) { return !s.flows.contains(t); });
    }
    s.flows.emplace(flow.tuple, flow);
    s.byCookie.emplace(flow.endpoint, flow.tuple);
    s.order.push_back(flow.tuple);
  } catch (const std::bad_alloc&) {
    s.flows.erase(flow.tuple);
  }
}

SocketOwners::Found SocketOwners::find(const FlowTuple& tuple, Flow& flow, std::vector<Flow>& ended,
                                       std::vector<Flow>& fresh) {
  State& s = *state_;
  collect(ended, fresh);
  auto known = s.flows.find(tuple);
  // With the probe, a flow stays known until its socket's release is read
  // (a raw socket's cookie may be unknown: it is checked as without).
  if (probe_ && known != s.flows.end() && tuple.protocol != IPPROTO_ICMP) {
    flow = known->second;
    return Found::kKnown;
  }
  SocketFacts facts;
  const bool located =
      tuple.protocol == IPPROTO_ICMP ? lookUpRawIcmp(tuple, facts) : lookUp(s.diag, tuple, facts);
  if (!located) {
    // A raw socket closed already, or not told apart from another: the
    // flow the probe reported as its packet left, if any.
    if (probe_ && known != s.flows.end()) {
      flow = known->second;
      return Found::kKnown;
    }
    return Found::kNone;
  }
  // A raw socket's cookie is asked of the socket itself, and only for a
  // socket not known yet by its inode.
  if (facts.cookie == 0 && known != s.flows.end() && known->second.inode == facts.inode) {
    flow = known->second;
    return Found::kKnown;
  }
  uint32_t pid = 0;
  if (facts.cookie == 0 && known != s.flows.end() && known->second.inode == 0) {
    // Reported by the probe, which knows the socket by its cookie alone: the
    // same socket when the one found now has that cookie.
    int fd = -1;
    pid = scanFor(facts.inode, facts.uid, fd);
    if (pid != 0) facts.cookie = cookieOf(pid, fd);
    // Gone since /proc/net/raw listed it: the reported flow stands.
    if (pid == 0 || facts.cookie == known->second.endpoint) {
      known->second.inode = facts.inode;
      flow = known->second;
      return Found::kKnown;
    }
  }
  if (known != s.flows.end()) {
    if (known->second.endpoint == facts.cookie) {
      flow = known->second;
      return Found::kKnown;
    }
    s.forget(tuple, ended);  // another socket now sends from the same ports
  }
  if (pid == 0 && probe_ && facts.cookie != 0) pid = probe_->creator(facts.cookie);
  // A socket made before the probe was attached is found as without it.
  if (pid == 0) {
    int fd = -1;
    pid = scanFor(facts.inode, facts.uid, fd);
    if (pid != 0 && facts.cookie == 0) facts.cookie = cookieOf(pid, fd);
  }
  // A raw socket whose process ended before its cookie could be asked has
  // no owner: its flow could never be told ended.
  if (facts.cookie == 0) return Found::kNone;
  if (pid == 0) return Found::kNone;
  flow = Flow{tuple, facts.cookie, pid, facts.inode};
  remember(flow, ended);
  try {
    fresh.push_back(flow);
  } catch (const std::bad_alloc&) {
  }
  return Found::kNew;
}

size_t SocketOwners::flowCount() const { return state_->flows.size(); }

const char* mechanismName(SocketOwners::Mechanism m) {
  return m == SocketOwners::Mechanism::kBpf ? "bpf" : "socket scan";
}

}  // namespace quelvane::nfdivert
