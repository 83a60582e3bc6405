// Turns the bytes of one captured IP packet into an event and says whether it
// is one the guard judges: any ICMP packet, and DNS queries (UDP to port 53,
// TCP to port 53 or 853). For a query to port 53 it reads the first
// question too: over UDP the message follows the UDP header, over TCP its
// two-byte length, and a segment must hold the header and the whole first
// question. Port 853 carries DNS over TLS, which cannot be read.
//
// It reads as the receiving host will: over IPv6 it walks the extension
// headers (hop-by-hop, routing, destination options, fragment) to the
// transport header. A fragment of a larger datagram cannot be judged alone:
// the parser says so and where its parts lie, and the caller puts the
// datagram together (ip_reassembly.hpp). Where the parser stops short of
// what it would read, it says why (ReadStop), so that the caller can refuse
// to pass what it could not judge.
#pragma once

#include <cstdint>
#include <span>

#include "capture/dns_question.hpp"
#include "guard/records.hpp"

namespace quelvane {

// Why the parser stopped before the fields the guard reads; kNone when it
// read all of them, or when the packet is none the guard judges.
enum class ReadStop : uint8_t {
  kNone,
  kIpHeader,          // no IPv4 or IPv6 header
  kExtensionHeaders,  // the IPv6 header chain ends, or goes on past 8 headers
  kFragment,          // a fragment of a datagram: see ParsedPacket::fragment
  kTransport,         // the transport header is cut short
  kQuestion,          // a UDP message to port 53 whose question cannot be read
};
inline constexpr size_t kReadStops = 6;

// Where the parts of a fragment lie in its packet.
struct FragmentView {
  bool ipv6 = false;
  bool more = false;     // more fragments follow
  uint8_t protocol = 0;  // of the datagram (IPv6: the fragment header's next header)
  uint32_t id = 0;       // the datagram's identification
  uint32_t offset = 0;   // of this fragment's data in the datagram, in bytes
  size_t headerEnd = 0;  // IPv4: the header's end; IPv6: the fragment header's start
  size_t nextField = 0;  // IPv6: the byte that names the fragment header
  size_t data = 0;       // where this fragment's data starts
  size_t end = 0;        // where it ends (the IP length, within the packet)
};

// The most IPv6 extension headers read before a transport header.
inline constexpr int kMaxExtensionHeaders = 8;

struct ParsedPacket {
  Event event;            // meaningful only when `relevant`
  bool relevant = false;  // an ICMP packet or a DNS query
  // For a DNS query whose first question was read (event.DnsName set): the
  // offset of the DNS message in the packet (past the UDP header, or past
  // the TCP header and the two-byte length), the transport header's offset,
  // and the question.
  size_t dnsMessage = 0;
  size_t transportHeader = 0;
  DnsQuestion question{};
  // For a whole TCP segment, to any port: the offset of its TCP header; 0
  // otherwise.
  size_t tcpHeader = 0;
  // The transport protocol's number when the event is filled (1, 6, 17, 58).
  uint8_t protocol = 0;
  ReadStop stop = ReadStop::kNone;
  FragmentView fragment{};  // meaningful only when stop is kFragment
};

// `packet` starts with the IPv4 or IPv6 header and runs to the end of the
// packet. Reads in place, allocating nothing: no checksums; at most
// kMaxExtensionHeaders IPv6 extension headers. Never reads outside
// `packet`, whatever its bytes say. Returns an empty event and false for a
// fragment and for anything it cannot read far enough to know the
// transport header; `stop` says which.
ParsedPacket parseGuardPacket(std::span<const uint8_t> packet);

// The same, written into `out`: every field is set as above, and its
// strings keep their capacity, so that a caller that parses packet after
// packet into one ParsedPacket allocates nothing once they are large enough.
void parseGuardPacket(std::span<const uint8_t> packet, ParsedPacket& out);

}  // namespace quelvane
