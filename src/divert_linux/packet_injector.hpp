// Puts packets of the caller's making on the wire as new packets: raw
// sockets that take the IP header as written (IPv4 with IP_HDRINCL, IPv6
// with IPPROTO_RAW), the kernel routing each by its destination. A packet
// for one of the host's own addresses is delivered to it as if it had
// arrived. Every packet carries the mark kInjectMark, which the guard's
// rules let pass untouched, so that nothing sent here comes back into the
// guard's own queue.
#pragma once

#include <cstdint>
#include <memory>

namespace quelvane::nfdivert {

class PacketInjector {
 public:
  // Opens both sockets. Returns null with `error` set to an errno value.
  static std::unique_ptr<PacketInjector> open(int& error);
  ~PacketInjector();
  PacketInjector(const PacketInjector&) = delete;
  PacketInjector& operator=(const PacketInjector&) = delete;

  // Sends one whole IP packet (version by its first byte). `interface`
  // scopes an IPv6 link-local destination. Returns 0 or an errno value.
  // Safe to call from any thread.
  int send(const uint8_t* packet, uint32_t length, uint32_t interface) const;

 private:
  PacketInjector(int v4, int v6) : v4_(v4), v6_(v6) {}
  const int v4_;
  const int v6_;
};

}  // namespace quelvane::nfdivert
