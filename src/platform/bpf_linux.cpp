/*
 * Builds BPF programs as raw instructions, creates maps, loads programs through the bpf system
 * call, and reads records from a BPF ring buffer mapped into the process. A Program collects
 * instructions and named jumps; finish() turns each jump into a relative offset. A Ring is filled
 * by map(), then read by calling nextRecord() and consumed() in turn, and released by unmap().
 */
#include "platform/bpf_linux.hpp"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quelvane::bpf {
namespace {

// The ring's record header: its length, with these two flag bits, then the
// offset of its page.
constexpr uint32_t kRecordBusy = 1U << 31;
constexpr uint32_t kRecordDiscarded = 1U << 30;
// Record data starts this many bytes past its header: the length word, then the page-offset word.
constexpr size_t kRecordHeader = 8;

}  // namespace

long command(int cmd, bpf_attr& attr) { return syscall(__NR_bpf, cmd, &attr, sizeof attr); }

void loadMap(std::vector<bpf_insn>& p, uint8_t dst, int fd) {
  // BPF_PSEUDO_MAP_FD tells the kernel that imm holds a map descriptor; the zero second slot is
  // the upper half of the 64-bit load.
  p.push_back(insn(BPF_LD | BPF_DW | BPF_IMM, dst, BPF_PSEUDO_MAP_FD, 0, fd));
  p.push_back(insn(0, 0, 0, 0, 0));
}

Program& Program::jump(uint8_t op, uint8_t reg, int32_t imm, const char* label) {
  // The slot index is recorded before the push, so it is the jump's own position.
  jumps_.emplace_back(p_.size(), label);
  p_.push_back(insn(BPF_JMP | op | BPF_K, reg, 0, 0, imm));
  return *this;
}

Program& Program::jumpReg(uint8_t op, uint8_t reg, uint8_t other, const char* label) {
  jumps_.emplace_back(p_.size(), label);
  p_.push_back(insn(BPF_JMP | op | BPF_X, reg, other, 0, 0));
  return *this;
}

Program& Program::label(const char* name) {
  // A label names the index of the next instruction pushed; defining a name again overwrites it.
  labels_[name] = p_.size();
  return *this;
}

Program& Program::map(uint8_t dst, int fd) {
  loadMap(p_, dst, fd);
  return *this;
}

Program& Program::wide(uint8_t dst, uint64_t value) {
  // The low 32 bits go in the first slot, the high 32 bits in the second.
  p_.push_back(insn(BPF_LD | BPF_DW | BPF_IMM, dst, 0, 0, static_cast<int32_t>(value)));
  p_.push_back(insn(0, 0, 0, 0, static_cast<int32_t>(value >> 32)));
  return *this;
}

std::vector<bpf_insn> Program::finish() {
  // Offsets count from the instruction after the jump: a jump at 5 to a label at 9 gets 3. An
  // undefined label makes labels_.at throw std::out_of_range.
  for (const auto& [at, name] : jumps_) p_[at].off = static_cast<int16_t>(labels_.at(name) - at - 1);
  return std::move(p_);
}

int createMap(bpf_map_type type, uint32_t key, uint32_t value, uint32_t entries, uint32_t flags) {
  bpf_attr attr{};
  attr.map_type = type;
  attr.key_size = key;
  attr.value_size = value;
  attr.max_entries = entries;
  attr.map_flags = flags;
  return static_cast<int>(command(BPF_MAP_CREATE, attr));
}

int loadProgram(const std::vector<bpf_insn>& p, bpf_prog_type type, bpf_attach_type attach) {
  static const char kLicense[] = "Dual MIT/GPL";
  bpf_attr attr{};
  attr.prog_type = type;
  attr.expected_attach_type = attach;
  attr.insns = reinterpret_cast<uintptr_t>(p.data());
  attr.insn_cnt = static_cast<uint32_t>(p.size());
  attr.license = reinterpret_cast<uintptr_t>(kLicense);
  const int fd = static_cast<int>(command(BPF_PROG_LOAD, attr));
  // The verifier's reasons, for whoever changes a program: set
  // QUELVANE_BPF_LOG to have them on standard error.
  if (fd < 0 && std::getenv("QUELVANE_BPF_LOG") != nullptr) {
    // The first load's errno is saved, because the logged retry and fprintf may overwrite it. It
    // is restored so the caller sees the original failure.
    const int e = errno;
    std::vector<char> log(1 << 20);
    attr.log_buf = reinterpret_cast<uintptr_t>(log.data());
    attr.log_size = static_cast<uint32_t>(log.size());
    attr.log_level = 1;
    command(BPF_PROG_LOAD, attr);
    std::fprintf(stderr, "BPF program refused: %s\n%s\n", std::strerror(e), log.data());
    errno = e;
  }
  return fd;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool Ring::map(int ringFd, uint32_t ringBytes, size_t page) {
  // The consumer page is writable because consumed() stores the read position there. The data is
  // mapped twice, so a record that wraps past the end can be read in one piece.
  void* c = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, ringFd, 0);
  if (c == MAP_FAILED) return false;
  void* p =
      mmap(nullptr, page + 2 * size_t{ringBytes}, PROT_READ, MAP_SHARED, ringFd, static_cast<off_t>(page));
  if (p == MAP_FAILED) {
    // On failure nothing stays mapped and the Ring does not take ringFd.
    munmap(c, page);
    return false;
  }
  fd = ringFd;
  bytes = ringBytes;
  pageSize = page;
  consumer = static_cast<unsigned char*>(c);
  producer = static_cast<unsigned char*>(p);
  return true;
}

void Ring::unmap() {
  if (consumer != nullptr) munmap(consumer, pageSize);
  if (producer != nullptr) munmap(producer, pageSize + 2 * size_t{bytes});
  consumer = producer = nullptr;
  closeFd(fd);
}

const unsigned char* Ring::nextRecord(uint32_t& length) {
  auto* consumerPos = reinterpret_cast<uint64_t*>(consumer);
  auto* producerPos = reinterpret_cast<uint64_t*>(producer);
  const unsigned char* data = producer + pageSize;
  // The mask only works when the ring size is a power of two.
  const uint64_t mask = bytes - 1;
  for (;;) {
    const uint64_t at = std::atomic_ref<uint64_t>(*consumerPos).load(std::memory_order_acquire);
    const uint64_t produced = std::atomic_ref<uint64_t>(*producerPos).load(std::memory_order_acquire);
    if (at >= produced) return nullptr;
    auto* header = const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(data + (at & mask)));
    const uint32_t word = std::atomic_ref<uint32_t>(*header).load(std::memory_order_acquire);
    // A busy record leaves the read position unchanged, so the next call tries the same record
    // again.
    if ((word & kRecordBusy) != 0) return nullptr;  // still being written
    length = word & ~(kRecordBusy | kRecordDiscarded);
    // Header plus length is rounded up to 8: a length of 13 gives 21, which rounds to 24.
    end = at + ((length + kRecordHeader + 7) & ~uint64_t{7});
    if ((word & kRecordDiscarded) == 0) return reinterpret_cast<const unsigned char*>(header) + kRecordHeader;
    // A discarded record is passed over by committing its end, then the loop looks at the next
    // one.
    consumed();
  }
}

void Ring::consumed() {
  // The release store lets the kernel reuse the space; it must come only after the record's bytes
  // have been read.
  std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(consumer)).store(end, std::memory_order_release);
}

}  // namespace quelvane::bpf
