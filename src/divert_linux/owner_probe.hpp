// Three small BPF programs on the root of the cgroup v2 hierarchy that tell
// the process behind a socket: at socket creation they record the socket's
// cookie with the process (thread group) that made it, at its release they
// hand the cookie to a ring buffer that this side reads without a system
// call, and as a packet the guard captures leaves (UDP and TCP to port 53 or
// 853, ICMP echo requests; the host's other packets pass after a few
// instructions) they hand its flow, socket and creator to a second ring the
// first time that socket sends on that flow. The flow is thus known even
// when the program closed its socket or ended before its packet's copy was
// read (monitor mode), and a reader waiting on sendsFd() learns of it at
// once. Only sockets of this network namespace are recorded. The programs
// are written out as instructions here, so the layer needs neither a
// compiler nor a loader library at build or run time.
//
// Attached through BPF links: the kernel detaches them when the last file
// descriptor closes, however the process ends. Requires kernel >= 5.9 (the
// release hook) and the right to load BPF programs (CAP_BPF or root).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/bpf_linux.hpp"

namespace quelvane::nfdivert {

// A socket that was released: its cookie and the process that made it (0
// when it was made before the probe was attached).
struct ReleasedSocket {
  uint64_t cookie = 0;
  uint32_t pid = 0;
};

// A socket that sent on a flow for the first time, as the packet showed it.
struct SentFlow {
  uint8_t protocol = 0;
  bool v6 = false;
  uint16_t localPort = 0;  // host order; 0 for ICMP
  uint16_t remotePort = 0;
  uint8_t local[16] = {};  // network order; IPv4 in the first four bytes
  uint8_t remote[16] = {};
  uint64_t cookie = 0;
  uint32_t pid = 0;  // the process that made the socket
};

class OwnerProbe {
 public:
  // The number of sockets whose creator the kernel keeps (least recently
  // used first out): 16 bytes each.
  static constexpr uint32_t kTrackedSockets = 65536;
  // The ring buffer that carries releases to this side.
  static constexpr uint32_t kReleaseRingBytes = 256 * 1024;
  // The flows whose socket the kernel remembers, so that a socket's packets
  // are reported once per flow (least recently used first out): 56 bytes
  // each, and a ring of 4,096 reports (64 bytes each) that carries them.
  static constexpr uint32_t kTrackedFlows = 16384;
  static constexpr uint32_t kSendRingBytes = 256 * 1024;

  // Loads and attaches the programs. Returns null with `error` set to an
  // errno value when the kernel refuses or lacks something they need.
  static std::unique_ptr<OwnerProbe> open(int& error);

  ~OwnerProbe();
  OwnerProbe(const OwnerProbe&) = delete;
  OwnerProbe& operator=(const OwnerProbe&) = delete;

  // The process that created the socket with `cookie`; 0 when unknown.
  uint32_t creator(uint64_t cookie) const;

  // Hands every release recorded since the last call, of sockets of this
  // network namespace, to `take`. Returns false when releases were lost (the
  // ring was full): the caller must then forget every socket it knows.
  // REQUIRES: one caller at a time.
  template <typename F>
  bool drain(F&& take) {
    ReleasedSocket r;
    while (releases_.next(r, [this](const unsigned char* p, uint32_t n, ReleasedSocket& out) {
      return readRelease(p, n, out);
    }))
      take(r);
    return noneLost();
  }

  // Hands every flow reported since the last call to `take`. Reports lost
  // to a full ring are not told: their packets are found as without them.
  // REQUIRES: one caller at a time.
  template <typename F>
  void drainSends(F&& take) {
    SentFlow f;
    while (
        sends_.next(f, [](const unsigned char* p, uint32_t n, SentFlow& out) { return readSent(p, n, out); }))
      take(f);
  }

  // Readable (poll) when flows were reported since the ring was last drained.
  int sendsFd() const { return sends_.fd; }

 private:
  using Ring = bpf::Ring;

  OwnerProbe() = default;
  bool readRelease(const unsigned char* record, uint32_t length, ReleasedSocket& r) const;
  static bool readSent(const unsigned char* record, uint32_t length, SentFlow& f);
  bool noneLost();

  int creators_ = -1;  // map: socket cookie -> creating process
  int lost_ = -1;      // array map: releases that found the ring full
  int sent_ = -1;      // map: flow -> the socket that last sent on it
  int links_[3] = {-1, -1, -1};
  uint64_t netns_ = 0;  // this network namespace's cookie
  Ring releases_;
  Ring sends_;
  const volatile uint64_t* lostCount_ = nullptr;
  uint64_t lostKnown_ = 0;
  size_t pageSize_ = 0;
};

}  // namespace quelvane::nfdivert
