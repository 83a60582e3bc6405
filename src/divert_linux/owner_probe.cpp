#include "divert_linux/owner_probe.hpp"

#include <fcntl.h>
#include <linux/bpf.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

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

// The ring's record header: its length, with these two flag bits, then the
// offset of its page.
constexpr uint32_t kRecordBusy = 1U << 31;
constexpr uint32_t kRecordDiscarded = 1U << 30;
constexpr size_t kRecordHeader = 8;

long bpf(int command, bpf_attr& attr) { return syscall(__NR_bpf, command, &attr, sizeof attr); }

// The instructions the programs are made of.
constexpr bpf_insn insn(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
  bpf_insn i{};
  i.code = code;
  i.dst_reg = dst & 0xf;
  i.src_reg = src & 0xf;
  i.off = off;
  i.imm = imm;
  return i;
}
constexpr bpf_insn movReg(uint8_t dst, uint8_t src) {
  return insn(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0);
}
constexpr bpf_insn movImm(uint8_t dst, int32_t imm) {
  return insn(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm);
}
constexpr bpf_insn addImm(uint8_t dst, int32_t imm) {
  return insn(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, imm);
}
constexpr bpf_insn rshImm(uint8_t dst, int32_t imm) {
  return insn(BPF_ALU64 | BPF_RSH | BPF_K, dst, 0, 0, imm);
}
constexpr bpf_insn store(uint8_t size, uint8_t base, int16_t off, uint8_t src) {
  return insn(BPF_STX | BPF_MEM | size, base, src, off, 0);
}
constexpr bpf_insn storeImm(uint8_t size, uint8_t base, int16_t off, int32_t imm) {
  return insn(BPF_ST | BPF_MEM | size, base, 0, off, imm);
}
constexpr bpf_insn load(uint8_t size, uint8_t dst, uint8_t base, int16_t off) {
  return insn(BPF_LDX | BPF_MEM | size, dst, base, off, 0);
}
constexpr bpf_insn atomicAdd(uint8_t base, int16_t off, uint8_t src) {
  return insn(BPF_STX | BPF_ATOMIC | BPF_DW, base, src, off, BPF_ADD);
}
constexpr bpf_insn call(int32_t helper) { return insn(BPF_JMP | BPF_CALL, 0, 0, 0, helper); }
constexpr bpf_insn jumpIfZero(uint8_t reg, int16_t skip) {
  return insn(BPF_JMP | BPF_JEQ | BPF_K, reg, 0, skip, 0);
}
constexpr bpf_insn exitInsn() { return insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }
// A map's file descriptor into `dst`: two instruction slots.
void loadMap(std::vector<bpf_insn>& p, uint8_t dst, int fd) {
  p.push_back(insn(BPF_LD | BPF_DW | BPF_IMM, dst, BPF_PSEUDO_MAP_FD, 0, fd));
  p.push_back(insn(0, 0, 0, 0, 0));
}

constexpr uint8_t r0 = 0, r1 = 1, r2 = 2, r3 = 3, r4 = 4, r6 = 6, r10 = 10;

// At socket creation: creators[cookie] = the calling thread group's id.
// Always lets the socket be made (returns 1).
std::vector<bpf_insn> createProgram(int creators) {
  std::vector<bpf_insn> p = {
      movReg(r6, r1),
      call(BPF_FUNC_get_socket_cookie),
      store(BPF_DW, r10, -8, r0),
      call(BPF_FUNC_get_current_pid_tgid),
      rshImm(r0, 32),
      store(BPF_W, r10, -16, r0),
  };
  loadMap(p, r1, creators);
  p.insert(p.end(), {movReg(r2, r10), addImm(r2, -8), movReg(r3, r10), addImm(r3, -16), movImm(r4, BPF_ANY),
                     call(BPF_FUNC_map_update_elem), movImm(r0, 1), exitInsn()});
  return p;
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

int createMap(bpf_map_type type, uint32_t key, uint32_t value, uint32_t entries, uint32_t flags) {
  bpf_attr attr{};
  attr.map_type = type;
  attr.key_size = key;
  attr.value_size = value;
  attr.max_entries = entries;
  attr.map_flags = flags;
  return static_cast<int>(bpf(BPF_MAP_CREATE, attr));
}

int loadProgram(const std::vector<bpf_insn>& p, bpf_attach_type attach) {
  static const char kLicense[] = "Dual MIT/GPL";
  bpf_attr attr{};
  attr.prog_type = BPF_PROG_TYPE_CGROUP_SOCK;
  attr.expected_attach_type = attach;
  attr.insns = reinterpret_cast<uintptr_t>(p.data());
  attr.insn_cnt = static_cast<uint32_t>(p.size());
  attr.license = reinterpret_cast<uintptr_t>(kLicense);
  return static_cast<int>(bpf(BPF_PROG_LOAD, attr));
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

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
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
  probe->releases_ = createMap(BPF_MAP_TYPE_RINGBUF, 0, 0, kReleaseRingBytes, 0);
  probe->lost_ = createMap(BPF_MAP_TYPE_ARRAY, 4, 8, 1, BPF_F_MMAPABLE);
  if (probe->creators_ < 0 || probe->releases_ < 0 || probe->lost_ < 0) return fail();

  void* consumer = mmap(nullptr, probe->pageSize_, PROT_READ | PROT_WRITE, MAP_SHARED, probe->releases_, 0);
  if (consumer == MAP_FAILED) return fail();
  probe->consumer_ = static_cast<unsigned char*>(consumer);
  void* producer = mmap(nullptr, probe->pageSize_ + 2 * kReleaseRingBytes, PROT_READ, MAP_SHARED,
                        probe->releases_, static_cast<off_t>(probe->pageSize_));
  if (producer == MAP_FAILED) return fail();
  probe->producer_ = static_cast<unsigned char*>(producer);
  void* lost = mmap(nullptr, probe->pageSize_, PROT_READ, MAP_SHARED, probe->lost_, 0);
  if (lost == MAP_FAILED) return fail();
  probe->lostCount_ = static_cast<const volatile uint64_t*>(lost);

  int create = loadProgram(createProgram(probe->creators_), BPF_CGROUP_INET_SOCK_CREATE);
  if (create < 0) return fail();
  int release = loadProgram(releaseProgram(probe->creators_, probe->releases_, probe->lost_),
                            BPF_CGROUP_INET_SOCK_RELEASE);
  if (release < 0) {
    const int e = errno;
    ::close(create);
    errno = e;
    return fail();
  }
  int cgroup = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cgroup >= 0) {
    // Release first: a socket made once creation is watched has its release
    // watched too.
    probe->links_[1] = attach(release, cgroup, BPF_CGROUP_INET_SOCK_RELEASE);
    if (probe->links_[1] >= 0) probe->links_[0] = attach(create, cgroup, BPF_CGROUP_INET_SOCK_CREATE);
  }
  const int e = errno;
  if (cgroup >= 0) ::close(cgroup);
  ::close(create);
  ::close(release);
  errno = e;
  if (probe->links_[0] < 0) return fail();
  return probe;
}

OwnerProbe::~OwnerProbe() {
  for (int& link : links_) closeFd(link);
  if (consumer_ != nullptr) munmap(consumer_, pageSize_);
  if (producer_ != nullptr) munmap(producer_, pageSize_ + 2 * kReleaseRingBytes);
  if (lostCount_ != nullptr) munmap(const_cast<uint64_t*>(lostCount_), pageSize_);
  closeFd(creators_);
  closeFd(releases_);
  closeFd(lost_);
}

uint32_t OwnerProbe::creator(uint64_t cookie) const {
  uint32_t pid = 0;
  bpf_attr attr{};
  attr.map_fd = static_cast<uint32_t>(creators_);
  attr.key = reinterpret_cast<uintptr_t>(&cookie);
  attr.value = reinterpret_cast<uintptr_t>(&pid);
  return bpf(BPF_MAP_LOOKUP_ELEM, attr) == 0 ? pid : 0;
}

bool OwnerProbe::nextRelease(ReleasedSocket& r) {
  auto* consumerPos = reinterpret_cast<uint64_t*>(consumer_);
  auto* producerPos = reinterpret_cast<uint64_t*>(producer_);
  const unsigned char* data = producer_ + pageSize_;
  const uint64_t mask = kReleaseRingBytes - 1;
  for (;;) {
    uint64_t consumed = std::atomic_ref<uint64_t>(*consumerPos).load(std::memory_order_acquire);
    const uint64_t produced = std::atomic_ref<uint64_t>(*producerPos).load(std::memory_order_acquire);
    if (consumed >= produced) return false;
    auto* header = const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(data + (consumed & mask)));
    const uint32_t length = std::atomic_ref<uint32_t>(*header).load(std::memory_order_acquire);
    if ((length & kRecordBusy) != 0) return false;  // still being written
    const uint32_t bytes = length & ~(kRecordBusy | kRecordDiscarded);
    ReleaseRecord record{};
    const bool wanted = (length & kRecordDiscarded) == 0 && bytes >= sizeof record;
    if (wanted)
      std::memcpy(&record, reinterpret_cast<const unsigned char*>(header) + kRecordHeader, sizeof record);
    consumed += (bytes + kRecordHeader + 7) & ~uint64_t{7};
    std::atomic_ref<uint64_t>(*consumerPos).store(consumed, std::memory_order_release);
    if (wanted && record.netns == netns_) {
      r.cookie = record.cookie;
      r.pid = record.pid;
      return true;
    }
  }
}

bool OwnerProbe::noneLost() {
  const uint64_t now = *lostCount_;
  if (now == lostKnown_) return true;
  lostKnown_ = now;
  return false;
}

}  // namespace quelvane::nfdivert
