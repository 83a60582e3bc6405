#include "divert_linux/owner_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "platform/bpf_linux.hpp"

namespace quelvane::nfdivert {
namespace {

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

// What the release program writes to the ring: 24 bytes.
struct ReleaseRecord {
  uint64_t cookie;
  uint64_t netns;
  uint32_t pid;
  uint32_t unused;
};
static_assert(sizeof(ReleaseRecord) == 24);

using namespace quelvane::bpf;

long bpf(int cmd, bpf_attr& attr) { return command(cmd, attr); }

// At socket creation, for a socket of network namespace `netns`:
// creators[cookie] = the calling thread group's id. Always lets the socket
// be made (returns 1).
std::vector<bpf_insn> createProgram(int creators, uint64_t netns) {
  Program p;
  p << movReg(r6, r1) << call(BPF_FUNC_get_netns_cookie);
  p.wide(r1, netns).jumpReg(BPF_JNE, r0, r1, "out");
  p << movReg(r1, r6) << call(BPF_FUNC_get_socket_cookie) << store(BPF_DW, r10, -8, r0)
    << call(BPF_FUNC_get_current_pid_tgid) << rshImm(r0, 32) << store(BPF_W, r10, -16, r0);
  p.map(r1, creators);
  p << movReg(r2, r10) << addImm(r2, -8) << movReg(r3, r10) << addImm(r3, -16) << movImm(r4, BPF_ANY)
    << call(BPF_FUNC_map_update_elem);
  p.label("out") << movImm(r0, 1) << exitInsn();
  return p.finish();
}

// What the send program writes to its ring, and the key and value of the
// sent map: 56 bytes.
struct SentRecord {
  uint8_t protocol;
  uint8_t v6;
  uint8_t unused[2];
  uint8_t localPort[2];  // network order
  uint8_t remotePort[2];
  uint8_t local[16];
  uint8_t remote[16];
  uint64_t cookie;  // the value from here on
  uint32_t pid;
  uint32_t unused2;
};
static_assert(sizeof(SentRecord) == 56 && offsetof(SentRecord, cookie) == 40);

// The port numbers as a 16-bit load of the packet's bytes reads them on
// this host.
int32_t wirePort(uint16_t port) { return htons(port); }

// As a packet leaves: for UDP and TCP to port 53 or 853 and ICMP echo
// requests over IPv4 sent by a socket whose creator is known (one of this
// network namespace made since the probe was attached), the first packet
// of each (flow, socket) goes to the sends ring and the sent map remembers
// it; packets of sockets that process `self` made are left out. The headers are read from fixed places: a
// packet with IPv4 options or IPv6 extension headers is left to the socket diagnostics. Always lets the
// packet go (returns 1).
std::vector<bpf_insn> sendProgram(int creators, int sent, int sends, uint32_t self) {
  constexpr int16_t rec = -56;  // the SentRecord on the stack
  constexpr int16_t key = rec, value = rec + 40;
  constexpr int16_t head = -104;  // up to 48 bytes of the packet's headers
  Program p;
  p << movReg(r6, r1);
  for (int16_t at = rec; at < 0; at += 8) p << storeImm(BPF_DW, r10, at, 0);
  p << load(BPF_W, r2, r6, offsetof(__sk_buff, protocol));
  p.jump(BPF_JEQ, r2, htons(ETH_P_IP), "v4")
      .jump(BPF_JEQ, r2, htons(ETH_P_IPV6), "v6")
      .jump(BPF_JA, 0, 0, "out");

  p.label("v4") << movReg(r1, r6) << movImm(r2, 0) << movReg(r3, r10) << addImm(r3, head) << movImm(r4, 24)
                << call(BPF_FUNC_skb_load_bytes);
  p.jump(BPF_JNE, r0, 0, "out");
  p << load(BPF_B, r1, r10, head);
  p.jump(BPF_JNE, r1, 0x45, "out");
  // Not a later fragment (which carries no ports).
  p << load(BPF_H, r1, r10, head + 6) << andImm(r1, htons(0x1fff));
  p.jump(BPF_JNE, r1, 0, "out");
  p << load(BPF_B, r2, r10, head + 9) << store(BPF_B, r10, key, r2) << load(BPF_W, r1, r10, head + 12)
    << store(BPF_W, r10, key + 8, r1) << load(BPF_W, r1, r10, head + 16) << store(BPF_W, r10, key + 24, r1)
    << load(BPF_H, r1, r10, head + 20) << load(BPF_H, r3, r10, head + 22);
  p.jump(BPF_JEQ, r2, IPPROTO_UDP, "ports").jump(BPF_JEQ, r2, IPPROTO_TCP, "ports");
  p.jump(BPF_JNE, r2, IPPROTO_ICMP, "out");
  p << load(BPF_B, r1, r10, head + 20);
  p.jump(BPF_JNE, r1, 8, "out").jump(BPF_JA, 0, 0, "socket");

  p.label("v6") << movReg(r1, r6) << movImm(r2, 0) << movReg(r3, r10) << addImm(r3, head) << movImm(r4, 44)
                << call(BPF_FUNC_skb_load_bytes);
  p.jump(BPF_JNE, r0, 0, "out");
  p << load(BPF_B, r2, r10, head + 6) << store(BPF_B, r10, key, r2) << storeImm(BPF_B, r10, key + 1, 1);
  for (int16_t at = 0; at < 32; at += 8)
    p << load(BPF_DW, r1, r10, head + 8 + at) << store(BPF_DW, r10, key + 8 + at, r1);
  p << load(BPF_H, r1, r10, head + 40) << load(BPF_H, r3, r10, head + 42);
  p.jump(BPF_JEQ, r2, IPPROTO_UDP, "ports").jump(BPF_JNE, r2, IPPROTO_TCP, "out");

  p.label("ports");
  p.jump(BPF_JEQ, r3, wirePort(53), "port").jump(BPF_JNE, r3, wirePort(853), "out");
  p.label("port") << store(BPF_H, r10, key + 4, r1) << store(BPF_H, r10, key + 6, r3);

  // The socket, known by its cookie, and its creator.
  p.label("socket") << movReg(r1, r6) << call(BPF_FUNC_get_socket_cookie);
  p.jump(BPF_JEQ, r0, 0, "out");
  p << store(BPF_DW, r10, value, r0);
  p.map(r1, creators) << movReg(r2, r10) << addImm(r2, value) << call(BPF_FUNC_map_lookup_elem);
  p.jump(BPF_JEQ, r0, 0, "out");
  p << load(BPF_W, r1, r0, 0) << store(BPF_W, r10, value + 8, r1);
  // The packets this process sends for others (a packet passed on through
  // its own socket) are theirs, not its own.
  p.jump(BPF_JEQ, r1, static_cast<int32_t>(self), "out");
  // Reported already when this socket sent last on the flow.
  p.map(r1, sent) << movReg(r2, r10) << addImm(r2, key) << call(BPF_FUNC_map_lookup_elem);
  p.jump(BPF_JEQ, r0, 0, "new");
  p << load(BPF_DW, r1, r0, 0) << load(BPF_DW, r2, r10, value);
  p.jumpReg(BPF_JEQ, r1, r2, "out");
  p.label("new");
  p.map(r1, sent) << movReg(r2, r10) << addImm(r2, key) << movReg(r3, r10) << addImm(r3, value)
                  << movImm(r4, BPF_ANY) << call(BPF_FUNC_map_update_elem);
  p.map(r1, sends) << movReg(r2, r10) << addImm(r2, rec) << movImm(r3, sizeof(SentRecord)) << movImm(r4, 0)
                   << call(BPF_FUNC_ringbuf_output);
  p.label("out") << movImm(r0, 1) << exitInsn();
  return p.finish();
}

// At socket release: a ReleaseRecord to the ring (the creator taken out of
// creators), or, should the ring be full, one more in lost[0].
std::vector<bpf_insn> releaseProgram(int creators, int releases, int lost) {
  constexpr int16_t rec = -24;  // the record on the stack
  std::vector<bpf_insn> p = {
      movReg(r6, r1),
      call(BPF_FUNC_get_socket_cookie),
      store(BPF_DW, r10, rec, r0),
      movReg(r1, r6),
      call(BPF_FUNC_get_netns_cookie),
      store(BPF_DW, r10, rec + 8, r0),
      storeImm(BPF_DW, r10, rec + 16, 0),
  };
  loadMap(p, r1, creators);
  p.insert(p.end(), {movReg(r2, r10), addImm(r2, rec), call(BPF_FUNC_map_lookup_elem), jumpIfZero(r0, 2),
                     load(BPF_W, r1, r0, 0), store(BPF_W, r10, rec + 16, r1)});
  loadMap(p, r1, creators);
  p.insert(p.end(), {movReg(r2, r10), addImm(r2, rec), call(BPF_FUNC_map_delete_elem)});
  loadMap(p, r1, releases);
  p.insert(p.end(), {movReg(r2, r10), addImm(r2, rec), movImm(r3, sizeof(ReleaseRecord)), movImm(r4, 0),
                     call(BPF_FUNC_ringbuf_output), jumpIfZero(r0, 9), storeImm(BPF_W, r10, -32, 0)});
  loadMap(p, r1, lost);
  p.insert(p.end(), {movReg(r2, r10), addImm(r2, -32), call(BPF_FUNC_map_lookup_elem), jumpIfZero(r0, 2),
                     movImm(r1, 1), atomicAdd(r0, 0, r1), movImm(r0, 1), exitInsn()});
  return p;
}

int attach(int program, int cgroup, bpf_attach_type type) {
  bpf_attr attr{};
  attr.link_create.prog_fd = static_cast<uint32_t>(program);
  attr.link_create.target_fd = static_cast<uint32_t>(cgroup);
  attr.link_create.attach_type = type;
  return static_cast<int>(bpf(BPF_LINK_CREATE, attr));
}

// Where the cgroup v2 hierarchy is mounted (/sys/fs/cgroup, or
// /sys/fs/cgroup/unified beside the v1 controllers); empty when it is not.
std::string cgroup2Root() {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, mountPoint;
    if (fields >> id >> parent >> device >> root >> mountPoint) return mountPoint;
  }
  return {};
}

}  // namespace

std::unique_ptr<OwnerProbe> OwnerProbe::open(int& error) {
  std::unique_ptr<OwnerProbe> probe(new (std::nothrow) OwnerProbe);
  if (!probe) {
    error = ENOMEM;
    return nullptr;
  }
  auto fail = [&]() -> std::unique_ptr<OwnerProbe> {
    error = errno != 0 ? errno : EINVAL;
    return nullptr;
  };
  probe->pageSize_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t len = sizeof probe->netns_;
    const bool ok = s >= 0 && getsockopt(s, SOL_SOCKET, SO_NETNS_COOKIE, &probe->netns_, &len) == 0;
    if (s >= 0) ::close(s);
    if (!ok) return fail();
  }
  const std::string root = cgroup2Root();
  if (root.empty()) {
    errno = ENOENT;
    return fail();
  }
  probe->creators_ = createMap(BPF_MAP_TYPE_LRU_HASH, 8, 4, kTrackedSockets, 0);
  const int releases = createMap(BPF_MAP_TYPE_RINGBUF, 0, 0, kReleaseRingBytes, 0);
  if (releases >= 0 && !probe->releases_.map(releases, kReleaseRingBytes, probe->pageSize_))
    ::close(releases);
  probe->lost_ = createMap(BPF_MAP_TYPE_ARRAY, 4, 8, 1, BPF_F_MMAPABLE);
  probe->sent_ = createMap(BPF_MAP_TYPE_LRU_HASH, offsetof(SentRecord, cookie), 16, kTrackedFlows, 0);
  const int sends = createMap(BPF_MAP_TYPE_RINGBUF, 0, 0, kSendRingBytes, 0);
  if (sends >= 0 && !probe->sends_.map(sends, kSendRingBytes, probe->pageSize_)) ::close(sends);
  if (probe->creators_ < 0 || probe->releases_.fd < 0 || probe->lost_ < 0 || probe->sent_ < 0 ||
      probe->sends_.fd < 0) {
    return fail();
  }
  void* lost = mmap(nullptr, probe->pageSize_, PROT_READ, MAP_SHARED, probe->lost_, 0);
  if (lost == MAP_FAILED) return fail();
  probe->lostCount_ = static_cast<const volatile uint64_t*>(lost);

  // Loaded in the order they are attached; each closed once attached (its
  // link holds it) or refused.
  const struct {
    std::vector<bpf_insn> code;
    bpf_prog_type type;
    bpf_attach_type attach;
  } programs[3] = {
      // Release first: a socket made once creation is watched has its
      // release watched too; sends last, as they name creators.
      {releaseProgram(probe->creators_, probe->releases_.fd, probe->lost_), BPF_PROG_TYPE_CGROUP_SOCK,
       BPF_CGROUP_INET_SOCK_RELEASE},
      {createProgram(probe->creators_, probe->netns_), BPF_PROG_TYPE_CGROUP_SOCK,
       BPF_CGROUP_INET_SOCK_CREATE},
      {sendProgram(probe->creators_, probe->sent_, probe->sends_.fd, static_cast<uint32_t>(getpid())),
       BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_EGRESS},
  };
  const int cgroup = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cgroup < 0) return fail();
  for (size_t i = 0; i < 3; ++i) {
    const int program = loadProgram(programs[i].code, programs[i].type, programs[i].attach);
    if (program >= 0) probe->links_[i] = attach(program, cgroup, programs[i].attach);
    const int e = errno;
    if (program >= 0) ::close(program);
    errno = e;
    if (probe->links_[i] < 0) {
      ::close(cgroup);
      errno = e;
      return fail();
    }
  }
  ::close(cgroup);
  return probe;
}

OwnerProbe::~OwnerProbe() {
  for (int& link : links_) closeFd(link);
  releases_.unmap();
  sends_.unmap();
  if (lostCount_ != nullptr) munmap(const_cast<uint64_t*>(lostCount_), pageSize_);
  closeFd(creators_);
  closeFd(lost_);
  closeFd(sent_);
}

uint32_t OwnerProbe::creator(uint64_t cookie) const {
  uint32_t pid = 0;
  bpf_attr attr{};
  attr.map_fd = static_cast<uint32_t>(creators_);
  attr.key = reinterpret_cast<uintptr_t>(&cookie);
  attr.value = reinterpret_cast<uintptr_t>(&pid);
  return bpf(BPF_MAP_LOOKUP_ELEM, attr) == 0 ? pid : 0;
}

bool OwnerProbe::readRelease(const unsigned char* p, uint32_t length, ReleasedSocket& r) const {
  ReleaseRecord record;
  if (length < sizeof record) return false;
  std::memcpy(&record, p, sizeof record);
  if (record.netns != netns_) return false;
  r.cookie = record.cookie;
  r.pid = record.pid;
  return true;
}

bool OwnerProbe::readSent(const unsigned char* p, uint32_t length, SentFlow& f) {
  SentRecord record;
  if (length < sizeof record) return false;
  std::memcpy(&record, p, sizeof record);
  f.protocol = record.protocol;
  f.v6 = record.v6 != 0;
  f.localPort = static_cast<uint16_t>(record.localPort[0] << 8 | record.localPort[1]);
  f.remotePort = static_cast<uint16_t>(record.remotePort[0] << 8 | record.remotePort[1]);
  std::memcpy(f.local, record.local, sizeof f.local);
  std::memcpy(f.remote, record.remote, sizeof f.remote);
  f.cookie = record.cookie;
  f.pid = record.pid;
  return true;
}

bool OwnerProbe::noneLost() {
  const uint64_t now = *lostCount_;
  if (now == lostKnown_) return true;
  lostKnown_ = now;
  return false;
}

}  // namespace quelvane::nfdivert
