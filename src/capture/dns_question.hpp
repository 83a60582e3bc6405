// Reads the first question of a DNS query in place: the name in
// presentation form and the type. Runs on the capture thread for every DNS
// query, so it allocates nothing beyond the capacity of the caller's string
// and never reads outside the message, whatever its bytes say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quelvane {

// Where a query's first question lies in its message, and what it asks.
struct DnsQuestion {
  uint16_t id = 0;
  bool recursionDesired = false;  // the RD bit of the query's flags
  uint16_t type = 0;
  uint16_t qclass = 0;
  // Offset just past QCLASS: the header and the first question are
  // message[0, end).
  size_t end = 0;
};

// `message` is a DNS message: a UDP payload, or a TCP payload without its
// two-byte length. Reads only queries (QR 0, opcode 0, QDCOUNT >= 1). On
// success fills `question` and writes the name into `name` (lower-cased
// ASCII labels joined by ".", no final dot, "." for the root; a byte that is
// not a letter, digit, "-" or "_" as \DDD, a "." inside a label as "\.").
// Returns false, `name` left empty, for anything else: a response, another
// opcode, no question, a compression pointer in the name, a label over 63
// bytes, a name over 255 bytes, a message cut short.
bool readDnsQuestion(std::span<const uint8_t> message, DnsQuestion& question, std::string& name);

// The type's mnemonic (A, NS, CNAME, ..., HTTPS, CAA, ANY) or TYPE<n> for
// the others (RFC 3597), written into `buffer`.
std::string_view dnsTypeText(uint16_t type, char (&buffer)[16]);

}  // namespace quelvane
