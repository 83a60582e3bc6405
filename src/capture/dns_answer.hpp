// Builds the packet that answers a blocked DNS query at once, so that the
// asking program need not wait out its resolver's timeout: over UDP a whole
// IP packet carrying a DNS response from the server the query was sent to,
// over TCP a reset of the asker's connection. The packet is written into a
// fixed buffer the caller owns: nothing is allocated on the capture thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "capture/packet_parser.hpp"
#include "guard/policy.hpp"

namespace quelvane {

// The largest answer: an IPv6 header, a UDP header and a DNS message of the
// classic UDP limit of 512 bytes. (A reset is far smaller.)
inline constexpr size_t kDnsAnswerCapacity = 40 + 8 + 512;

// The answer's fixed parts, plainly synthetic: the SOA record of a negative
// answer names a primary and a mailbox under the reserved ".invalid" domain.
inline constexpr uint32_t kDnsAnswerTtl = 60;
inline constexpr char kDnsAnswerPrimary[] = "quelvane.invalid";
inline constexpr char kDnsAnswerMailbox[] = "blocked.quelvane.invalid";

struct DnsAnswerPacket {
  std::array<uint8_t, kDnsAnswerCapacity> bytes;
  size_t size = 0;
  bool reset = false;  // a TCP reset rather than a DNS response
  std::span<const uint8_t> view() const { return {bytes.data(), size}; }
};

// Builds in `out` the answer to the query `packet` (the captured IP packet)
// as `answer` says, from what parseGuardPacket read of it (`parsed`):
//   over UDP, a packet from the query's destination address and port to its
//   source, with correct IP and UDP checksums, carrying a DNS response with
//   the query's id, its RD bit and its first question, QR = 1, RA = 1, and
//     kNxdomain: RCODE 3, one SOA record for the asked name in the authority
//       section (TTL and minimum kDnsAnswerTtl);
//     kNull: RCODE 0 and one answer of TTL kDnsAnswerTtl, 0.0.0.0 for an A
//       question and :: for AAAA; for any other type no answer and the SOA
//       of kNxdomain (no data);
//     kRefused: RCODE 5 and no records;
//   over TCP, for every kind, a reset from the server's side of the
//   connection, numbered from the query segment so that the asker's stack
//   takes it.
// Returns false, `out.size` 0, when there is nothing to build: kDrop, a
// packet without a question read, or offsets that do not fit the packet.
// REQUIRES: `parsed` was read from `packet`.
bool buildDnsAnswer(std::span<const uint8_t> packet, const ParsedPacket& parsed, DnsAnswer answer,
                    DnsAnswerPacket& out);

// Builds in `out` a TCP reset (RST and ACK, no data) from `from`:`fromPort`
// to `to`:`toPort`, numbered `seq` and acknowledging `ack`, with correct IP
// and TCP checksums: how the agent ends a followed connection on either
// side. The addresses are both of 4 or both of 16 bytes; returns false,
// `out.size` 0, otherwise.
bool buildTcpReset(std::span<const uint8_t> from, uint16_t fromPort, std::span<const uint8_t> to,
                   uint16_t toPort, uint32_t seq, uint32_t ack, DnsAnswerPacket& out);

}  // namespace quelvane
