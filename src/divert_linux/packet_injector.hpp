// Puts packets of the caller's making on the wire as new packets: raw
// sockets that take the IP header as written (IPv4 with IP_HDRINCL, IPv6
// with IPPROTO_RAW), the kernel routing each by its destination. A packet
// for one of the host's own addresses is delivered to it as if it had
// arrived. The packets carry no mark: any program with CAP_NET_RAW may set
// one, so none opens the guard's rules. One that the rules take comes back
// into the queue like any other, where the layer knows it again
// (injected_packets.hpp).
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
