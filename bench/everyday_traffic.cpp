/*
 * Builds the benchmark inputs: a packet mix assembled byte by byte, the host's address texts, a
 * ten-rule policy, a State already fed with that mix, and single synthetic events. Packets are
 * built from the inside out: a payload (ICMP message, DNS query, TLS or HTTP bytes) is wrapped by
 * udp or tcp, then by ipv4 or ipv6, and each wrapper returns a new vector with its header in front
 * by way of concat. everydayState runs every packet through parseGuardPacket and hands only the
 * relevant events to State::processEvent.
 */
#include "everyday_traffic.hpp"

#include <boost/json/parse.hpp>

#include "capture/packet_parser.hpp"

namespace quelvane::bench {
namespace {

using Addr4 = std::array<uint8_t, 4>;
using Addr6 = std::array<uint8_t, 16>;

constexpr Addr4 kHost4{192, 0, 2, 10};
constexpr Addr4 kLoopback4{127, 0, 0, 1};
constexpr Addr4 kGateway4{192, 0, 2, 1};
constexpr Addr4 kResolver4{192, 0, 2, 53};
constexpr Addr4 kRemote4{198, 51, 100, 20};
constexpr Addr4 kWeb4{203, 0, 113, 80};
constexpr Addr6 kHost6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0x1c, 0x2d, 0x3e, 0xff, 0xfe, 0x4f, 0x5a, 0x6b};
constexpr Addr6 kResolver6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};

// Writes `v` big-endian into bytes at and at+1, which must already exist in `p`.
void put16(Packet& p, size_t at, uint16_t v) {
  p[at] = static_cast<uint8_t>(v >> 8);
  p[at + 1] = static_cast<uint8_t>(v);
}

// `head` followed by `tail`. (Written with resize and copy: g++ 12 at -O3
// warns falsely about vector::insert at the end of a vector.)
Packet concat(Packet head, const Packet& tail) {
  const size_t at = head.size();
  head.resize(at + tail.size());
  std::copy(tail.begin(), tail.end(), head.begin() + static_cast<ptrdiff_t>(at));
  return head;
}

// Internet checksum: big-endian 16-bit words summed, a trailing odd byte counted as the high byte
// of a word, carries folded back in, then complemented. For example, a sum of 0x12345 folds to
// 0x2346 and gives 0xDCB9.
uint16_t checksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (len % 2) sum += static_cast<uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

Packet ipv4(Addr4 src, Addr4 dst, uint8_t proto, const Packet& payload) {
  // A 20-byte header with no options; the vector starts zeroed, so the checksum field is still 0
  // when the checksum is taken at the end.
  Packet p(20);
  p[0] = 0x45;
  // Total length counts this header plus the payload.
  put16(p, 2, static_cast<uint16_t>(20 + payload.size()));
  put16(p, 4, 0x3c1d);  // identification
  p[6] = 0x40;          // don't fragment
  p[8] = 64;            // TTL
  p[9] = proto;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  put16(p, 10, checksum(p.data(), 20));
  return concat(std::move(p), payload);
}

Packet ipv6(Addr6 src, Addr6 dst, uint8_t next, const Packet& payload) {
  Packet p(40);
  p[0] = 0x60;
  // Unlike the IPv4 total length, the IPv6 payload length leaves out the 40-byte fixed header.
  put16(p, 4, static_cast<uint16_t>(payload.size()));
  p[6] = next;
  p[7] = 64;  // hop limit
  std::copy(src.begin(), src.end(), p.begin() + 8);
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  return concat(std::move(p), payload);
}

// ICMP echo request (8) or reply (0) with the 56 bytes of data ping sends.
Packet icmpEcho(uint8_t type, uint16_t seq) {
  Packet p(8 + 56);
  p[0] = type;
  put16(p, 4, 0x1f2e);  // identifier
  put16(p, 6, seq);
  // The data bytes carry their own offsets (8 to 63), and the checksum is taken last, over the
  // whole message.
  for (size_t i = 8; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
  put16(p, 2, checksum(p.data(), p.size()));
  return p;
}

Packet icmpUnreachable(uint8_t code) {
  // Type 3 is destination unreachable. Of the quoted header only its first byte (version 4, 20
  // bytes long) is set; everything else stays zero.
  Packet p(8 + 28, 0);  // the header, then the offending IP header and 8 bytes
  p[0] = 3;
  p[1] = code;
  p[8] = 0x45;
  put16(p, 2, checksum(p.data(), p.size()));
  return p;
}

// A DNS query for `name` (dotted), type A or AAAA.
Packet dnsQuery(uint16_t id, const char* name, uint16_t qtype) {
  // Header: ID, flags with only recursion desired, and a question count of 1 at offset 4; the
  // other counts stay zero.
  Packet p(12, 0);
  put16(p, 0, id);
  p[2] = 0x01;  // recursion desired
  put16(p, 4, 1);
  for (const char* label = name; *label;) {
    const char* end = label;
    while (*end && *end != '.') ++end;
    p.push_back(static_cast<uint8_t>(end - label));
    p.insert(p.end(), label, end);
    label = *end ? end + 1 : end;
  }
  p.push_back(0);
  // The qtype high byte is always 0, so only types below 256 come out right (1 is A, 28 is AAAA).
  p.push_back(0);
  p.push_back(static_cast<uint8_t>(qtype));
  p.push_back(0);
  p.push_back(1);  // class IN
  return p;
}

Packet udp(uint16_t srcPort, uint16_t dstPort, const Packet& payload) {
  Packet p(8);
  put16(p, 0, srcPort);
  put16(p, 2, dstPort);
  // The UDP length covers the 8-byte header plus the payload; the checksum bytes are left 0.
  put16(p, 4, static_cast<uint16_t>(8 + payload.size()));
  return concat(std::move(p), payload);
}

// A TCP segment with PSH+ACK; a DNS message over TCP carries its length first.
Packet tcp(uint16_t srcPort, uint16_t dstPort, const Packet& payload) {
  Packet p(20);
  put16(p, 0, srcPort);
  put16(p, 2, dstPort);
  // Byte 7 is the low byte of the big-endian sequence number, so the sequence number is 1.
  p[7] = 1;  // sequence number
  // A data offset of 5 words puts the payload right after these 20 bytes; 0x18 sets PSH and ACK,
  // and 502 is the window.
  p[12] = 0x50;
  p[13] = 0x18;
  put16(p, 14, 502);
  return concat(std::move(p), payload);
}

Packet lengthPrefixed(const Packet& message) {
  Packet p(2);
  // For example, the "example.org" query is 12 + 13 + 4 = 29 bytes, so it is prefixed with 0x001d.
  put16(p, 0, static_cast<uint16_t>(message.size()));
  return concat(std::move(p), message);
}

}  // namespace

std::vector<Packet> everydayPackets() {
  // 517 bytes, all 0x16: nothing inside a TLS payload is read, only its ports.
  const Packet tlsRecord(517, 0x16);
  const Packet httpGet = [] {
    const std::string r = "GET / HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n";
    return Packet(r.begin(), r.end());
  }();
  // The IP protocol numbers here are 1 for ICMP, 6 for TCP and 17 for UDP. Ports 53 and 853 carry
  // the DNS traffic; the other TCP packets are present so that the parser has something to skip.
  return {
      ipv4(kHost4, kRemote4, 1, icmpEcho(8, 1)),                                // outbound ping
      ipv4(kHost4, kResolver4, 17, udp(51514, 53, dnsQuery(0x1a2b, "www.example.com", 1))),
      ipv4(kRemote4, kHost4, 1, icmpEcho(0, 1)),                                // its reply
      ipv4(kHost4, kWeb4, 6, tcp(50112, 443, tlsRecord)),                       // ignored
      ipv6(kHost6, kResolver6, 17, udp(40022, 53, dnsQuery(0x3c4d, "www.example.com", 28))),
      ipv4(kHost4, kResolver4, 6, tcp(50200, 53, lengthPrefixed(dnsQuery(0x5e6f, "example.org", 1)))),
      ipv4(kGateway4, kHost4, 1, icmpUnreachable(3)),                           // port unreachable
      ipv4(kHost4, kWeb4, 6, tcp(50113, 80, httpGet)),                          // ignored
      ipv4(kHost4, kResolver4, 6, tcp(50201, 853, tlsRecord)),                  // DNS over TLS
      ipv4(kLoopback4, kLoopback4, 1, icmpEcho(8, 2)),                          // local ping
      ipv4(kHost4, kResolver4, 17, udp(51515, 53, dnsQuery(0x1a2c, "mail.example.net", 1))),
      ipv4(kRemote4, kHost4, 1, icmpEcho(8, 7)),                                // inbound ping
      ipv6(kHost6, kResolver6, 17, udp(40023, 53, dnsQuery(0x3c4e, "mail.example.net", 28))),
      ipv4(kWeb4, kHost4, 6, tcp(443, 50112, tlsRecord)),                       // ignored
      ipv4(kHost4, kRemote4, 1, icmpEcho(8, 2)),
      ipv4(kRemote4, kHost4, 1, icmpEcho(0, 2)),
  };
}

AddressSet hostAddresses() {
  // Includes the text forms of kHost4 and kHost6, the addresses the mix uses for this host.
  return {"127.0.0.1", "::1", "192.0.2.10", "2001:db8::1c2d:3eff:fe4f:5a6b", "fe80::1c2d:3eff:fe4f:5a6b",
          "172.17.0.1"};
}

Policy tenRulePolicy() {
  // boost::json throws if the text is not an array of objects. The mixed spellings ("UDP", "8", "
  // Log ") go to the Policy rule constructor exactly as written.
  const boost::json::value rules = boost::json::parse(R"([
    {"name": "no-rogue-resolver", "dst": "203.0.113.53", "dst_port": 53, "action": "block"},
    {"name": "no-dns-over-tls", "protocol": "tcp", "dst_port": 853, "action": "block"},
    {"name": "no-timestamps", "protocol": "icmp", "icmp_type": 13, "action": "block"},
    {"name": "no-redirects", "direction": "inbound", "protocol": "icmp", "icmp_type": 5, "action": "block"},
    {"src": "198.51.100.66", "action": "block"},
    {"dst": "198.51.100.66", "action": "block"},
    {"name": "log-v6-dns", "dst": "2001:db8::53", "protocol": "UDP", "action": "log"},
    {"name": "fragmentation-needed", "protocol": "icmp", "icmp_type": 3, "icmp_code": 4, "action": "log"},
    {"name": "old-rule", "enabled": false, "src": "*", "action": "block"},
    {"name": "pings-in", "direction": "inbound", "protocol": "icmp", "icmp_type": "8", "action": " Log "}
  ])");
  // Mode "block", default action "allow", no rules yet; the rules are added below in the order
  // they are listed.
  Policy policy{"block", "allow", {}};
  for (const auto& rule : rules.as_array()) policy.Rules.emplace_back(rule.as_object());
  return policy;
}

std::unique_ptr<State> everydayState(bool countFigures) {
  auto state = std::make_unique<State>("block", "127.0.0.1:24873", StartTime::now(), hostAddresses(), nullptr,
                                       countFigures);
  state->setPolicy(tenRulePolicy());
  const std::vector<Packet> packets = everydayPackets();
  // Every pass over the mix records at least one event.
  for (size_t pass = 0; pass < State::kMaxEvents; ++pass) {
    for (const Packet& packet : packets) {
      // Packets the parser marks as not relevant are dropped before they reach the State.
      ParsedPacket parsed = parseGuardPacket(packet);
      if (parsed.relevant) state->processEvent(std::move(parsed.event));
    }
  }
  return state;
}

Event judgedPing() {
  Event e;
  e.TS = eventTimeNow();
  e.Direction = "outbound";
  e.Src = "192.0.2.10";
  e.Dst = "198.51.100.20";
  e.Protocol = "icmp";
  e.Type = 8;
  e.Action = "log";
  e.Provider = "windivert";
  e.Rule = "pings-out";
  return e;
}

std::string blocklistName(int64_t i) {
  static const char* const kSites[] = {"tracker", "adserver", "metrics", "adnet", "pixel", "beacon", "telemetry"};
  static const char* const kTops[] = {"com", "net", "io", "de", "info"};
  // A label that spells i in letters: the part that makes each name distinct.
  std::string label;
  // Writes i in base 26 with the least significant letter first. For example, i = 27 gives 'b' for
  // 27 % 26, then 'b' for the 1 that remains, so the label is "bb"; i = 0 gives "a".
  for (uint64_t n = static_cast<uint64_t>(i);; n /= 26) {
    label.push_back(static_cast<char>('a' + n % 26));
    if (n < 26) break;
  }
  // Built by appending: GCC 12 warns wrongly about "x" + std::string.
  std::string name;
  // i % 3 picks the shape, and i % 7 and i % 5 pick the site and the top-level name. For example,
  // 27 gives "bb-ads.io", 1 gives "b.adserver.net" and 2 gives "xc.eu.metrics.de".
  switch (i % 3) {
    case 0:
      name += label;
      name += "-ads.";
      break;
    case 1:
      name += label;
      name += '.';
      name += kSites[i % 7];
      name += '.';
      break;
    default:
      name += 'x';
      name += label;
      name += ".eu.";
      name += kSites[i % 7];
      name += '.';
      break;
  }
  name += kTops[i % 5];
  return name;
}

// Shares its name with the packet builder above; the argument types tell the two apart.
Event dnsQuery(std::string name) {
  Event e;
  e.TS = eventTimeNow();
  e.Direction = "outbound";
  e.Src = "192.0.2.10";
  e.Dst = "198.51.100.53";
  e.Protocol = "udp";
  e.SrcPort = 51514;
  e.DstPort = 53;
  e.Action = "allow";
  e.Provider = "windivert";
  e.DnsName = std::move(name);
  e.DnsType.push_back('A');  // (not = "A": GCC 12 warns wrongly about that assignment)
  return e;
}

}  // namespace quelvane::bench
