// What the agent's BPF programs are made of, shared by the packet-divert
// layer's socket probe and the process start tracker: instructions written
// out here (no compiler or loader library at build or run time), maps,
// program loading, and the reading of a BPF ring buffer mapped into this
// process. Linux only.
#pragma once

#include <linux/bpf.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quelvane::bpf {

// The bpf system call; -1 with errno set on failure.
long command(int cmd, bpf_attr& attr);

constexpr uint8_t r0 = 0, r1 = 1, r2 = 2, r3 = 3, r4 = 4, r6 = 6, r10 = 10;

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
constexpr bpf_insn andImm(uint8_t dst, int32_t imm) {
  return insn(BPF_ALU64 | BPF_AND | BPF_K, dst, 0, 0, imm);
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
void loadMap(std::vector<bpf_insn>& p, uint8_t dst, int fd);

// A program with jumps to named places, resolved by finish().
class Program {
 public:
  Program& operator<<(const bpf_insn& i) {
    p_.push_back(i);
    return *this;
  }
  // Jumps to `label` when `reg` compared by `op` (BPF_JEQ, BPF_JNE) with
  // `imm` holds; BPF_JA jumps always.
  Program& jump(uint8_t op, uint8_t reg, int32_t imm, const char* label);
  // The same with a register in place of the number.
  Program& jumpReg(uint8_t op, uint8_t reg, uint8_t other, const char* label);
  Program& label(const char* name);
  Program& map(uint8_t dst, int fd);
  // A 64-bit number into `dst`: two instruction slots.
  Program& wide(uint8_t dst, uint64_t value);
  std::vector<bpf_insn> finish();

 private:
  std::vector<bpf_insn> p_;
  std::vector<std::pair<size_t, std::string>> jumps_;
  std::map<std::string, size_t> labels_;
};

// A map, or -1 with errno set.
int createMap(bpf_map_type type, uint32_t key, uint32_t value, uint32_t entries, uint32_t flags);

// A loaded program, or -1 with errno set. With QUELVANE_BPF_LOG set in the
// environment, the verifier's reasons for a refusal go to standard error.
int loadProgram(const std::vector<bpf_insn>& p, bpf_prog_type type, bpf_attach_type attach);

// A BPF ring buffer mapped into this process.
struct Ring {
  int fd = -1;
  uint32_t bytes = 0;
  size_t pageSize = 0;
  unsigned char* consumer = nullptr;  // the consumer page
  unsigned char* producer = nullptr;  // the producer page, then the data twice

  // Maps the ring `ringFd` (of `ringBytes`), which it then owns.
  bool map(int ringFd, uint32_t ringBytes, size_t page);
  // Unmaps it and closes its descriptor.
  void unmap();
  // The next record that `read` accepts (given the record's bytes and
  // their count); false when none is left.
  template <typename T, typename Read>
  bool next(T& out, Read&& read) {
    const unsigned char* p;
    uint32_t length;
    while ((p = nextRecord(length)) != nullptr) {
      const bool taken = read(p, length, out);
      consumed();
      if (taken) return true;
    }
    return false;
  }
  // The next complete record, or null; consumed() then passes it.
  const unsigned char* nextRecord(uint32_t& length);
  void consumed();
  uint64_t end = 0;  // where the record nextRecord returned ends
};

// Closes `fd` when open and sets it to -1.
void closeFd(int& fd);

}  // namespace quelvane::bpf
