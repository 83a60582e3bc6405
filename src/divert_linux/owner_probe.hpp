// Two small BPF programs on the root of the cgroup v2 hierarchy that tell the
// process behind a socket: at socket creation they record the socket's
// cookie with the process (thread group) that made it, and at its release
// they hand the cookie to a ring buffer that this side reads without a
// system call. The programs are written out as instructions here, so the
// layer needs neither a compiler nor a loader library at build or run time.
//
// Attached through BPF links: the kernel detaches them when the last file
// descriptor closes, however the process ends. Requires kernel >= 5.9 (the
// release hook) and the right to load BPF programs (CAP_BPF or root).
#pragma once

#include <cstdint>
#include <memory>

namespace quelvane::nfdivert {

// A socket that was released: its cookie and the process that made it (0
// when it was made before the probe was attached).
struct ReleasedSocket {
  uint64_t cookie = 0;
  uint32_t pid = 0;
};

class OwnerProbe {
 public:
  // The number of sockets whose creator the kernel keeps (least recently
  // used first out): 16 bytes each.
  static constexpr uint32_t kTrackedSockets = 65536;
  // The ring buffer that carries releases to this side.
  static constexpr uint32_t kReleaseRingBytes = 256 * 1024;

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
    while (nextRelease(r)) take(r);
    return noneLost();
  }

 private:
  OwnerProbe() = default;
  bool nextRelease(ReleasedSocket& r);
  bool noneLost();

  int creators_ = -1;  // map: socket cookie -> creating process
  int releases_ = -1;  // ring buffer of releases
  int lost_ = -1;      // array map: releases that found the ring full
  int links_[2] = {-1, -1};
  uint64_t netns_ = 0;                 // this network namespace's cookie
  unsigned char* consumer_ = nullptr;  // the ring's consumer page
  unsigned char* producer_ = nullptr;  // its producer page, then the data twice
  const volatile uint64_t* lostCount_ = nullptr;
  uint64_t lostKnown_ = 0;
  size_t pageSize_ = 0;
};

}  // namespace quelvane::nfdivert
