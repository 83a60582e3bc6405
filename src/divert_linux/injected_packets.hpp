// The packets the layer injected that its own rules may take again. A raw
// socket's packet runs through the output hook like any other, so one that
// the guard's rules match (TCP to port 53, say a reset toward a server)
// comes back into the queue. Rather than letting a mark carry it past the
// rules, which any program with CAP_NET_RAW can set on its own sockets, the
// layer remembers exactly what it sent and passes the first queued packet
// with those bytes at once, without handing it to the caller. Nothing that
// another program sends can pass this way unless it is, byte for byte, a
// packet the layer has just sent itself; that needs no privilege beyond the
// layer's own and leaves no secret to guess.
//
// The send never waits on the queue: the output hook runs inside it, and the
// kernel queues the packet (or lets it through when the queue is full, the
// queue being fail-open) and returns. Queued, the packet keeps its place:
// the packets before it get their verdicts first, those after it later.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

namespace quelvane::nfdivert {

class InjectedPackets {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a packet is waited for: it comes back as soon as the reader
  // gets through the packets queued before it; one that never comes back
  // (passed by a full queue, changed by the host's address translation)
  // is forgotten then, and would be judged like any other.
  static constexpr std::chrono::seconds kLifetime{5};
  // Bounds of what is remembered; past them the oldest is forgotten first.
  static constexpr size_t kMaxPackets = 1024;
  static constexpr size_t kMaxBytes = 1 << 20;

  // True when the guard's rules may take `packet` (a whole IP packet) on
  // the output hook: what guard_rules.hpp matches, and anything whose
  // transport header cannot be told here.
  static bool mayComeBack(const uint8_t* packet, uint32_t length);

  // Remembers a packet about to be sent.
  void add(const uint8_t* packet, uint32_t length, Clock::time_point now);

  // True when `packet`, as the queue delivered it, is one remembered (the
  // kernel fills in an IPv4 header's total length, identification and
  // checksum of a raw packet: these are not compared); it is forgotten then.
  // Also forgets a packet whose send failed.
  bool take(const uint8_t* packet, uint32_t length, Clock::time_point now);

  bool empty() const { return packets_.empty(); }

 private:
  struct Entry {
    Clock::time_point added;
    std::vector<uint8_t> bytes;
  };
  void expire(Clock::time_point now);

  std::deque<Entry> packets_;  // oldest first
  size_t bytes_ = 0;
};

}  // namespace quelvane::nfdivert
