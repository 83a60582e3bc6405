// Turns the bytes of one captured IP packet into an event and says whether it
// is one the guard judges: any ICMP packet, and DNS queries (UDP to port 53,
// TCP to port 53 or 853). For a query to port 53 it reads the first
// question too: over UDP the message follows the UDP header, over TCP its
// two-byte length, and a segment must hold the header and the whole first
// question. Port 853 carries DNS over TLS, which cannot be read.
#pragma once

#include <cstdint>
#include <span>

#include "capture/dns_question.hpp"
#include "guard/records.hpp"

namespace quelvane {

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
  // For a TCP segment (the first fragment, if fragmented), to any port: the
  // offset of its TCP header; 0 otherwise.
  size_t tcpHeader = 0;
};

// `packet` starts with the IPv4 or IPv6 header and runs to the end of the
// packet. Reads fixed header positions only, in place: no checksums, no IPv6
// extension headers, no IPv4 fragment handling. Never reads outside `packet`,
// whatever its bytes say. Returns an empty event and false for anything it
// cannot read.
ParsedPacket parseGuardPacket(std::span<const uint8_t> packet);

// The same, written into `out`: every field is set as above, and its
// strings keep their capacity, so that a caller that parses packet after
// packet into one ParsedPacket allocates nothing once they are large enough.
void parseGuardPacket(std::span<const uint8_t> packet, ParsedPacket& out);

}  // namespace quelvane
