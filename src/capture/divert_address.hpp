// The fields of the packet-divert library's address record that the agent
// and the Linux layer read or write, at the places the driver's documentation
// gives them (its network-layer record):
//   offset 0   Timestamp, 64 bits
//   offset 8   Layer, 8 bits; offset 9 Event, 8 bits
//   offset 10  one bit each, from the lowest: Sniffed, Outbound, Loopback,
//              Impostor, IPv6, IPChecksum, TCPChecksum, UDPChecksum
//   offset 16  Network.IfIdx, 32 bits: the interface the packet arrived on
//              (inbound) or leaves by (outbound)
//   offset 20  Network.SubIfIdx, 32 bits
// and of its flow-layer record (Event 1: flow established, 2: flow deleted):
//   offset 16  Flow.EndpointId, 64 bits
//   offset 24  Flow.ParentEndpointId, 64 bits
//   offset 32  Flow.ProcessId, 32 bits
//   offset 36  Flow.LocalAddr, 4 x 32 bits; offset 52 Flow.RemoteAddr, the
//              same: an IPv6 address, IPv4 as ::ffff:a.b.c.d, each 32-bit
//              word in host order and the lowest word first (word 0 holds
//              the last four bytes of the address)
//   offset 68  Flow.LocalPort, 16 bits; offset 70 Flow.RemotePort, 16 bits
//   offset 72  Flow.Protocol, 8 bits (IP protocol number)
// Integers are little-endian, as on every target of the driver. Every other
// byte of the record is left as the library wrote it.
#pragma once

#include <cstdint>
#include <cstring>

#include "capture/divert_interface.hpp"

namespace quelvane::divert {

inline constexpr size_t kAddressFlagsOffset = 10;
inline constexpr size_t kAddressIfIdxOffset = 16;
inline constexpr size_t kAddressSubIfIdxOffset = 20;
inline constexpr size_t kAddressLayerOffset = 8;
inline constexpr size_t kAddressEventOffset = 9;
inline constexpr size_t kFlowEndpointIdOffset = 16;
inline constexpr size_t kFlowParentEndpointIdOffset = 24;
inline constexpr size_t kFlowProcessIdOffset = 32;
inline constexpr size_t kFlowLocalAddrOffset = 36;
inline constexpr size_t kFlowRemoteAddrOffset = 52;
inline constexpr size_t kFlowLocalPortOffset = 68;
inline constexpr size_t kFlowRemotePortOffset = 70;
inline constexpr size_t kFlowProtocolOffset = 72;

// The Event byte of a record: a packet at the network layer, or at the flow
// layer a flow that began or ended.
enum AddressEvent : uint8_t { kEventPacket = 0, kEventFlowEstablished = 1, kEventFlowDeleted = 2 };

enum AddressFlag : uint8_t {
  kAddressSniffed = 1 << 0,
  kAddressOutbound = 1 << 1,
  kAddressLoopback = 1 << 2,
  kAddressImpostor = 1 << 3,
  kAddressIPv6 = 1 << 4,
  kAddressIPChecksum = 1 << 5,
  kAddressTCPChecksum = 1 << 6,
  kAddressUDPChecksum = 1 << 7,
};

inline bool addressFlag(const DivertAddress& a, AddressFlag flag) {
  return (a.bytes[kAddressFlagsOffset] & flag) != 0;
}
inline void setAddressFlag(DivertAddress& a, AddressFlag flag, bool on) {
  a.bytes[kAddressFlagsOffset] =
      static_cast<unsigned char>(on ? a.bytes[kAddressFlagsOffset] | flag : a.bytes[kAddressFlagsOffset] & ~flag);
}

inline uint32_t addressWord(const DivertAddress& a, size_t offset) {
  const unsigned char* p = a.bytes + offset;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void setAddressWord(DivertAddress& a, size_t offset, uint32_t value) {
  unsigned char* p = a.bytes + offset;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// True when the packet was sent by a program of this host: outbound, or
// between two of its own addresses (the driver flags those Loopback, and
// outbound too). Only such a query is answered; a query from another host
// gets no answer, so that nobody on the network can read the block list
// from the agent's answers or have them sent to an address a query only
// claims.
inline bool sentByThisHost(const DivertAddress& a) {
  return addressFlag(a, kAddressOutbound) || addressFlag(a, kAddressLoopback);
}

// The record for a packet the agent sends back to where `query` came from:
// the query's record (its interface indexes among the rest) turned inbound,
// flagged as carrying valid checksums, since the agent computed them.
inline DivertAddress inboundReplyAddress(const DivertAddress& query) {
  DivertAddress reply = query;
  setAddressFlag(reply, kAddressOutbound, false);
  setAddressFlag(reply, kAddressSniffed, false);
  setAddressFlag(reply, kAddressIPChecksum, true);
  setAddressFlag(reply, kAddressTCPChecksum, true);
  setAddressFlag(reply, kAddressUDPChecksum, true);
  return reply;
}

}  // namespace quelvane::divert
