#include "capture/packet_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quelvane {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// An IPv4 packet of `size` bytes from 192.0.2.10 to 198.51.100.7 whose header
// length nibble is `ihl` and whose bytes after the fixed header count up from
// 0x80, so that the transport fields read show where they were read from.
Bytes ipv4(uint8_t proto, size_t size, uint8_t ihl = 5) {
  Bytes p(size);
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(0x80 + i);
  const uint8_t header[20] = {static_cast<uint8_t>(0x40 | ihl), 0, 0, 0, 0, 0, 0, 0, 64, proto,
                              0, 0, 192, 0, 2, 10, 198, 51, 100, 7};
  for (size_t i = 0; i < 20 && i < size; ++i) p[i] = header[i];
  return p;
}

// `ipv4` with the four bytes at `at` set to the two ports.
Bytes ipv4Ports(uint8_t proto, size_t size, uint16_t src, uint16_t dst, size_t at = 20) {
  Bytes p = ipv4(proto, size);
  const uint8_t ports[4] = {static_cast<uint8_t>(src >> 8), static_cast<uint8_t>(src),
                            static_cast<uint8_t>(dst >> 8), static_cast<uint8_t>(dst)};
  for (size_t i = 0; i < 4 && at + i < size; ++i) p[at + i] = ports[i];
  return p;
}

// An IPv6 packet of `size` bytes from 2001:db8::1 to 2001:db8::2 whose next
// header is `next`; bytes 40 onwards are `tail`, then zeros.
Bytes ipv6(uint8_t next, size_t size, Bytes tail = {}, Bytes src = {}) {
  Bytes p(size);
  const uint8_t header[40] = {0x60, 0, 0, 0, 0, 0, next, 64,
                              0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                              0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  for (size_t i = 0; i < 40 && i < size; ++i) p[i] = header[i];
  for (size_t i = 0; i < src.size() && 8 + i < size; ++i) p[8 + i] = src[i];
  for (size_t i = 0; i < tail.size() && 40 + i < size; ++i) p[40 + i] = tail[i];
  return p;
}

// What a case expects. `filled` false means the empty event.
struct Want {
  bool relevant = false;
  bool filled = false;
  std::string protocol;
  int64_t srcPort = 0, dstPort = 0, type = 0, code = 0;
  std::string src, dst;
  // A DNS query's question: its name and type, and where the message and
  // the transport header start.
  std::string dnsName = "", dnsType = "";
  size_t dnsMessage = 0, transportHeader = 0;
};

struct Case {
  const char* name;
  Bytes packet;
  Want want;
};

Want icmpWant(int64_t type, int64_t code, std::string src = "192.0.2.10",
              std::string dst = "198.51.100.7") {
  return {true, true, "icmp", 0, 0, type, code, std::move(src), std::move(dst)};
}
Want portsWant(bool relevant, const char* proto, int64_t sp, int64_t dp,
               std::string src = "192.0.2.10", std::string dst = "198.51.100.7") {
  return {relevant, true, proto, sp, dp, 0, 0, std::move(src), std::move(dst)};
}
const Want kNothing{};

Want withQuestion(Want w, std::string name, std::string type, size_t message, size_t transport) {
  w.dnsName = std::move(name);
  w.dnsType = std::move(type);
  w.dnsMessage = message;
  w.transportHeader = transport;
  return w;
}

// The query for example.com (type A, id 0x1234, RD set) as the realDns
// packets below carry it.
const std::string kQuery = "12340100000100000000000007" "6578616d706c6503636f6d0000010001";

// A TCP segment to port 53 from 192.0.2.10 to 198.51.100.53 whose payload
// is `payloadHex`, with a TCP header of `tcpWords` 32-bit words.
Bytes tcp4(std::string_view payloadHex, uint16_t dstPort = 53, int tcpWords = 5) {
  // The header's length and checksum fields are left zero: they are not read.
  std::string hex = "450000003b3b400040060000c000020ac6336435";
  hex += "9c56";
  hex += dstPort == 53 ? "0035" : "0355";
  hex += "010203040a0b0c0d";
  hex += tcpWords == 5 ? "5018" : "6018";
  hex += "faf000000000";
  if (tcpWords == 6) hex += "02040218";  // an MSS option
  hex += payloadHex;
  return fromHex(hex);
}

// An IPv6 UDP datagram to port 53 whose payload is `payloadHex`.
Bytes udp6(std::string_view payloadHex) {
  Bytes p = ipv6(17, 48, {0x9c, 0x40, 0, 53, 0, 0, 0, 0});
  const Bytes payload = fromHex(payloadHex);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

std::string hexLength(size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[n >> 12 & 15], kDigits[n >> 8 & 15], kDigits[n >> 4 & 15], kDigits[n & 15]};
}

std::vector<Case> cases() {
  const std::string v6a = "2001:db8::1", v6b = "2001:db8::2";
  return {
      // The minimum sizes of each kind, met and missed by one byte.
      {"short19v4", ipv4(1, 19), kNothing},
      {"short19v6", ipv6(58, 19), kNothing},
      {"icmp4AtMin", ipv4(1, 22), icmpWant(0x94, 0x95)},
      {"icmp4BelowMin", ipv4(1, 21), kNothing},
      {"tcp4AtMin", ipv4Ports(6, 24, 40000, 53), portsWant(true, "tcp", 40000, 53)},
      {"tcp4CutAtH3", ipv4Ports(6, 23, 40000, 53), kNothing},
      {"udp4AtMin", ipv4Ports(17, 24, 5353, 53), portsWant(true, "udp", 5353, 53)},
      {"udp4BelowMin", ipv4Ports(17, 23, 5353, 53), kNothing},
      {"icmp6AtMin", ipv6(58, 42, {128, 3}), icmpWant(128, 3, v6a, v6b)},
      {"icmp6BelowMin", ipv6(58, 41, {128}), kNothing},
      {"tcp6AtMin", ipv6(6, 44, {0x9c, 0x40, 0x03, 0x55}), portsWant(true, "tcp", 40000, 853, v6a, v6b)},
      {"tcp6BelowMin", ipv6(6, 43, {0x9c, 0x40, 0x03}), kNothing},
      {"udp6AtMin", ipv6(17, 44, {0x9c, 0x40, 0, 53}), portsWant(true, "udp", 40000, 53, v6a, v6b)},
      {"udp6BelowMin", ipv6(17, 43, {0x9c, 0x40, 0}), kNothing},
      {"ipv6Below40", ipv6(58, 39), kNothing},

      // Which destination ports make a DNS query.
      {"udp853NotDns", ipv4Ports(17, 28, 5353, 853), portsWant(false, "udp", 5353, 853)},
      {"tcp853Dns", ipv4Ports(6, 40, 40000, 853), portsWant(true, "tcp", 40000, 853)},
      {"tcpOtherPort", ipv4Ports(6, 40, 53, 443), portsWant(false, "tcp", 53, 443)},
      {"udp6OtherPort", ipv6(17, 48, {0, 53, 0, 54}), portsWant(false, "udp", 53, 54, v6a, v6b)},

      // The header length nibble decides where the transport header is read.
      {"ipv4Options", ipv4(1, 40, 6), icmpWant(0x98, 0x99)},
      {"ihl15Short", ipv4(1, 40, 15), kNothing},
      {"ihl15AtMin", ipv4(1, 62, 15), icmpWant(0xbc, 0xbd)},
      {"ihl15TcpShort", ipv4(6, 63, 15), kNothing},
      {"ihl0ReadsFromStart", ipv4(1, 20, 0), icmpWant(0x40, 0)},

      // Protocols and versions the guard does not read.
      {"igmp", ipv4(2, 40), kNothing},
      // Extension headers are walked to the transport header (more below).
      {"ipv6HopByHop", ipv6(0, 64, {58, 0, 0, 0, 0, 0, 0, 0, 128, 0}), icmpWant(128, 0, v6a, v6b)},
      {"ipv6AtomicFragment", ipv6(44, 64, {58, 0, 0, 0, 0, 0, 0, 0, 128, 0}), icmpWant(128, 0, v6a, v6b)},
      {"version5",
       [] {
         Bytes p = ipv4(1, 40);
         p[0] = 0x55;
         return p;
       }(),
       kNothing},
      {"version0", Bytes(64), kNothing},

      {"mappedSource", ipv6(58, 48, {128, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}),
       icmpWant(128, 0, "10.0.0.1", v6b)},

      // Packets as they appear on the wire.
      {"realIcmpEcho",
       fromHex("4500003c1c46400040013236c000020ac6336407080005f600010007101112131415161718191a1b1c1d1e"
               "1f202122232425262728292a2b2c2d2e2f"),
       icmpWant(8, 0)},
      {"realDnsUdp",
       fromHex("450000392a2a400040112417c000020ac6336435c93a00350025681f1234010000010000000000000765"
               "78616d706c6503636f6d0000010001"),
       withQuestion(portsWant(true, "udp", 51514, 53, "192.0.2.10", "198.51.100.53"), "example.com", "A", 28,
                    20)},
      {"realDnsTcp",
       fromHex("450000473b3b400040061303c000020ac63364359c560035010203040a0b0c0d5018faf02fe1000000"
               "1d123401000001000000000000076578616d706c6503636f6d0000010001"),
       withQuestion(portsWant(true, "tcp", 40022, 53, "192.0.2.10", "198.51.100.53"), "example.com", "A", 42,
                    20)},

      // Where a DNS question is read, and where not.
      {"dnsUdp6", udp6(kQuery),
       withQuestion(portsWant(true, "udp", 40000, 53, v6a, v6b), "example.com", "A", 48, 40)},
      {"dnsTcpWithOption", tcp4(hexLength(29) + kQuery, 53, 6),
       withQuestion(portsWant(true, "tcp", 40022, 53, "192.0.2.10", "198.51.100.53"), "example.com", "A", 46,
                    20)},
      {"dnsTcpLongerMessage", tcp4(hexLength(400) + kQuery),
       withQuestion(portsWant(true, "tcp", 40022, 53, "192.0.2.10", "198.51.100.53"), "example.com", "A", 42,
                    20)},
      {"dnsTcpLengthCutsQuestion", tcp4(hexLength(28) + kQuery),
       portsWant(true, "tcp", 40022, 53, "192.0.2.10", "198.51.100.53")},
      {"dnsTcpWithoutLength", tcp4(kQuery), portsWant(true, "tcp", 40022, 53, "192.0.2.10", "198.51.100.53")},
      {"dnsTcpNoPayload", tcp4(""), portsWant(true, "tcp", 40022, 53, "192.0.2.10", "198.51.100.53")},
      {"dnsOverTls", tcp4(hexLength(29) + kQuery, 853),
       portsWant(true, "tcp", 40022, 853, "192.0.2.10", "198.51.100.53")},
      {"dnsResponseToPort53",
       udp6("1234818000010000000000000765"
            "78616d706c6503636f6d0000010001"),
       portsWant(true, "udp", 40000, 53, v6a, v6b)},
      // A fragment is no packet to judge alone (ReadStops below).
      {"dnsLaterFragment",
       fromHex("450000392a2a200540112417c000020ac6336435c93a00350025681f1234010000010000000000000765"
               "78616d706c6503636f6d0000010001"),
       kNothing},
      {"realIcmp6Echo",
       fromHex("6000000000103a4020010db800000000000000000000001020010db8000100000000000000000007"
               "80009252004200016162636465666768"),
       icmpWant(128, 0, "2001:db8::10", "2001:db8:1::7")},
  };
}

TEST(ParseGuardPacket, Table) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const double before = eventTimeNow();
    const ParsedPacket got = parseGuardPacket(c.packet);
    EXPECT_EQ(got.relevant, c.want.relevant);
    if (!c.want.filled) {
      EXPECT_EQ(got.event, Event{});
      continue;
    }
    const Event& e = got.event;
    EXPECT_GE(e.TS, before);
    EXPECT_LE(e.TS, eventTimeNow());
    EXPECT_EQ(e.Direction, "unknown");
    EXPECT_EQ(e.Src, c.want.src);
    EXPECT_EQ(e.Dst, c.want.dst);
    EXPECT_EQ(e.Protocol, c.want.protocol);
    EXPECT_EQ(e.SrcPort, c.want.srcPort);
    EXPECT_EQ(e.DstPort, c.want.dstPort);
    EXPECT_EQ(e.Type, c.want.type);
    EXPECT_EQ(e.Code, c.want.code);
    EXPECT_EQ(e.Action, "allow");
    EXPECT_EQ(e.Provider, "windivert");
    EXPECT_EQ(e.Rule, "");
    EXPECT_EQ(e.DnsName, c.want.dnsName);
    EXPECT_EQ(e.DnsType, c.want.dnsType);
    EXPECT_EQ(got.dnsMessage, c.want.dnsMessage);
    EXPECT_EQ(got.transportHeader, c.want.transportHeader);
    if (!e.DnsName.empty()) {
      EXPECT_EQ(got.question.id, 0x1234);
      EXPECT_TRUE(got.question.recursionDesired);
      EXPECT_EQ(got.question.end, 29u);
    }
  }
}

// Parsing into one ParsedPacket, packet after packet in both orders, gives
// what a fresh parse gives: nothing of an earlier packet stays behind.
TEST(ParseGuardPacket, InPlaceRefillsEveryField) {
  std::vector<Case> all = cases();
  std::vector<Case> reversed(all.rbegin(), all.rend());
  ParsedPacket reused;
  for (const std::vector<Case>* order : {&all, &reversed}) {
    for (const Case& c : *order) {
      SCOPED_TRACE(c.name);
      parseGuardPacket(c.packet, reused);
      ParsedPacket fresh = parseGuardPacket(c.packet);
      fresh.event.TS = reused.event.TS;
      EXPECT_EQ(reused.event, fresh.event);
      EXPECT_EQ(reused.relevant, fresh.relevant);
      EXPECT_EQ(reused.dnsMessage, fresh.dnsMessage);
      EXPECT_EQ(reused.transportHeader, fresh.transportHeader);
      EXPECT_EQ(reused.question.end, fresh.question.end);
      EXPECT_EQ(reused.question.type, fresh.question.type);
    }
  }
}

// Every cut of every packet above, with every value of the first byte:
// relevant only once the packet is long enough for what it claims, and never
// a read past the end (checked by the sanitizer builds). Each cut is copied
// to a buffer of its own size so that an over-read leaves the allocation.
TEST(ParseGuardPacket, TruncatedAndMangledPacketsStayInBounds) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    for (size_t len = 0; len <= c.packet.size(); ++len) {
      for (int first = 0; first < 256; ++first) {
        Bytes cut(c.packet.begin(), c.packet.begin() + static_cast<ptrdiff_t>(len));
        if (!cut.empty()) cut[0] = static_cast<uint8_t>(first);
        const ParsedPacket got = parseGuardPacket(cut);
        if (!got.relevant) continue;
        const size_t need = (first >> 4) == 6 ? (got.event.Protocol == "icmp" ? 42 : 44)
                                              : (first & 0x0f) * 4 + (got.event.Protocol == "icmp" ? 2 : 4);
        ASSERT_GE(len, std::max<size_t>(need, 20)) << "first byte " << first;
        if (!got.event.DnsName.empty()) {
          ASSERT_LE(got.dnsMessage + got.question.end, len) << "first byte " << first;
        }
      }
    }
  }
}

// An IPv6 UDP query to port 53 from 2001:db8::1 behind the extension
// headers `chain`, each given whole (its first byte, the next header, is set
// here), followed by `tail` (the UDP header and query when empty).
Bytes udp6Behind(std::vector<std::pair<uint8_t, Bytes>> chain, Bytes tail = {}) {
  if (tail.empty()) {
    tail = fromHex(
        "9c400035000000"
        "00" +
        kQuery);
  }
  Bytes p = ipv6(chain.empty() ? 17 : chain.front().first, 40);
  for (size_t i = 0; i < chain.size(); ++i) {
    Bytes h = chain[i].second;
    h[0] = i + 1 < chain.size() ? chain[i + 1].first : 17;
    p.insert(p.end(), h.begin(), h.end());
  }
  p.insert(p.end(), tail.begin(), tail.end());
  p[4] = static_cast<uint8_t>((p.size() - 40) >> 8);
  p[5] = static_cast<uint8_t>(p.size() - 40);
  return p;
}

const Bytes kOptions8 = {0, 0, 1, 4, 0, 0, 0, 0};  // a PadN option fills it
const Bytes kOptions16 = {0, 1, 1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kRouting = {0, 0, 4, 0, 0, 0, 0, 0};  // segments left 0
Bytes fragmentHeader(uint16_t offset, bool more, uint32_t id = 0x01020304) {
  const uint16_t v = static_cast<uint16_t>(offset | (more ? 1 : 0));
  return {0,
          0,
          static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v),
          static_cast<uint8_t>(id >> 24),
          static_cast<uint8_t>(id >> 16),
          static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id)};
}

// How far the parser reads, and why it stops: the extension-header walk, the
// fragments it leaves to reassembly, and packets cut short.
TEST(ParseGuardPacket, ReadStops) {
  struct StopCase {
    const char* name;
    Bytes packet;
    ReadStop stop;
    size_t transport = 0;  // where the UDP header was found; 0: no question read
  };
  std::vector<std::pair<uint8_t, Bytes>> eight, nine;
  for (int i = 0; i < 8; ++i) eight.push_back({60, kOptions8});
  nine = eight;
  nine.push_back({60, kOptions8});
  Bytes v4MoreFragments = ipv4Ports(17, 40, 5353, 53);
  v4MoreFragments[3] = 40;  // the IP length, which a fragment's end is read from
  v4MoreFragments[6] = 0x20;
  Bytes v4Atomic = ipv4Ports(17, 40, 5353, 53);
  v4Atomic[6] = 0x40;  // don't fragment: no fragment
  Bytes cutChain = udp6Behind({{60, kOptions16}});
  cutChain.resize(50);
  Bytes cutUdp = udp6Behind({{0, kOptions8}});
  cutUdp.resize(51);
  const std::vector<StopCase> table = {
      {"hopByHop", udp6Behind({{0, kOptions8}}), ReadStop::kNone, 48},
      {"destinationOptions", udp6Behind({{60, kOptions16}}), ReadStop::kNone, 56},
      {"routingThenOptions", udp6Behind({{0, kOptions8}, {43, kRouting}, {60, kOptions16}}), ReadStop::kNone,
       72},
      {"atomicFragment", udp6Behind({{44, fragmentHeader(0, false)}}), ReadStop::kNone, 48},
      {"optionsAfterAtomicFragment", udp6Behind({{44, fragmentHeader(0, false)}, {60, kOptions8}}),
       ReadStop::kNone, 56},
      {"eightHeaders", udp6Behind(eight), ReadStop::kNone, 104},
      {"nineHeaders", udp6Behind(nine), ReadStop::kExtensionHeaders},
      {"chainPastTheEnd", cutChain, ReadStop::kExtensionHeaders},
      {"chainEndsInAHeader", ipv6(60, 44, {17, 0, 1, 4}), ReadStop::kExtensionHeaders},
      {"firstFragment", udp6Behind({{44, fragmentHeader(0, true)}}), ReadStop::kFragment},
      {"laterFragment", udp6Behind({{44, fragmentHeader(8, false)}}), ReadStop::kFragment},
      {"transportCut", cutUdp, ReadStop::kTransport},
      {"noNextHeader", ipv6(60, 56, {59, 0, 1, 4}), ReadStop::kNone},
      {"questionUnreadable", udp6Behind({{60, kOptions8}}, fromHex("9c400035000000001234")),
       ReadStop::kQuestion},
      {"ipv4MoreFragments", v4MoreFragments, ReadStop::kFragment},
      {"ipv4DontFragment", v4Atomic, ReadStop::kQuestion},
      {"ipv4TransportCut", ipv4(17, 23), ReadStop::kTransport},
      {"tooShort", ipv4(1, 19), ReadStop::kIpHeader},
      {"version5",
       [] {
         Bytes p = ipv4(1, 40);
         p[0] = 0x55;
         return p;
       }(),
       ReadStop::kIpHeader},
  };
  for (const StopCase& c : table) {
    SCOPED_TRACE(c.name);
    const ParsedPacket got = parseGuardPacket(c.packet);
    EXPECT_EQ(got.stop, c.stop);
    EXPECT_EQ(got.transportHeader, c.transport);
    if (c.transport != 0) {
      EXPECT_TRUE(got.relevant);
      EXPECT_EQ(got.event.DnsName, "example.com");
      EXPECT_EQ(got.event.DstPort, 53);
      EXPECT_EQ(got.protocol, 17);
      EXPECT_EQ(got.dnsMessage, c.transport + 8);
    }
    if (c.stop == ReadStop::kFragment || c.stop == ReadStop::kExtensionHeaders ||
        c.stop == ReadStop::kIpHeader) {
      EXPECT_FALSE(got.relevant);
      EXPECT_EQ(got.event, Event{});
    }
  }
}

// Where a fragment's parts lie, for the reassembly.
TEST(ParseGuardPacket, FragmentViews) {
  const ParsedPacket v6 =
      parseGuardPacket(udp6Behind({{0, kOptions8}, {44, fragmentHeader(1448, true, 0xa1b2c3d4)}}));
  ASSERT_EQ(v6.stop, ReadStop::kFragment);
  EXPECT_TRUE(v6.fragment.ipv6);
  EXPECT_TRUE(v6.fragment.more);
  EXPECT_EQ(v6.fragment.protocol, 17);
  EXPECT_EQ(v6.fragment.id, 0xa1b2c3d4u);
  EXPECT_EQ(v6.fragment.offset, 1448u);
  EXPECT_EQ(v6.fragment.nextField, 40u);
  EXPECT_EQ(v6.fragment.headerEnd, 48u);
  EXPECT_EQ(v6.fragment.data, 56u);
  EXPECT_EQ(v6.fragment.end, 56u + 8 + 29);

  Bytes p = ipv4Ports(17, 60, 5353, 53);
  p[2] = 0;
  p[3] = 56;  // the IP length, short of the buffer
  p[4] = 0xbe;
  p[5] = 0xef;
  p[6] = 0x00;
  p[7] = 0x03;  // offset 24 bytes, last
  const ParsedPacket v4 = parseGuardPacket(p);
  ASSERT_EQ(v4.stop, ReadStop::kFragment);
  EXPECT_FALSE(v4.fragment.ipv6);
  EXPECT_FALSE(v4.fragment.more);
  EXPECT_EQ(v4.fragment.id, 0xbeefu);
  EXPECT_EQ(v4.fragment.offset, 24u);
  EXPECT_EQ(v4.fragment.data, 20u);
  EXPECT_EQ(v4.fragment.end, 56u);
}

}  // namespace
}  // namespace quelvane
