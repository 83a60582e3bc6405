// The answers to blocked DNS queries, read back by a decoder of the test's
// own: every checksum verified, every field of the IP, UDP, TCP and DNS
// headers and records compared with what the query asked.
#include "capture/dns_answer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quelvane {
namespace {

using Bytes = std::vector<uint8_t>;

// The client side of every query: the answers must come back with the client as destination and
// the server as source, for both address families.
constexpr uint8_t kClientV4[4] = {192, 0, 2, 10};
constexpr uint8_t kServerV4[4] = {198, 51, 100, 53};
constexpr uint8_t kClientV6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
constexpr uint8_t kServerV6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
constexpr uint16_t kClientPort = 40001;
// The query ID, which the answer header must echo.
constexpr uint16_t kId = 0xBEEF;

// Reads through at(), so a read past the end throws instead of reading outside the buffer.
uint16_t be16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) << 8 | b.at(at + 1)); }
uint32_t be32(const Bytes& b, size_t at) { return uint32_t{be16(b, at)} << 16 | be16(b, at + 2); }
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

// The plain sum of 16-bit words with end-around carry: a valid header or
// segment (with its pseudo-header) sums to 0xFFFF.
uint32_t addWords(const uint8_t* p, size_t n, uint32_t sum = 0) {
  // Pairs bytes into big-endian words; an odd last byte counts as the high byte of a zero-padded
  // word, e.g. {0x12, 0x34, 0x56} sums to 0x1234 + 0x5600 = 0x6834.
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
  return sum;
}
// Adds the carries back until 16 bits remain, e.g. 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF.
uint16_t fold(uint32_t sum) {
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// A query message: `name` asked for `type`, RD as given, and an EDNS OPT
// record in the additional section that the answer leaves out.
Bytes dnsQuery(const std::string& name, uint16_t type, bool rd) {
  Bytes m;
  // Header: ID, flags with only the RD bit as asked, one question, no answer or authority records,
  // and one additional record for the OPT record appended below.
  put16(m, kId);
  put16(m, rd ? 0x0100 : 0x0000);
  put16(m, 1);
  put16(m, 0);
  put16(m, 0);
  put16(m, 1);
  // Writes each dot-separated part as a length byte and its bytes, e.g. "ads.example.org" becomes
  // 3 "ads" 7 "example" 3 "org"; the last part has no dot, so find gives npos and min clamps it to
  // the name's end.
  size_t start = 0;
  while (start < name.size()) {
    const size_t dot = std::min(name.find('.', start), name.size());
    m.push_back(static_cast<uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  // The root label ends the name; QTYPE follows, then QCLASS 1.
  m.push_back(0);
  put16(m, type);
  put16(m, 1);
  // An 11-byte OPT record; makeQuery subtracts these 11 bytes to find where the question ends.
  const uint8_t opt[] = {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0};
  m.insert(m.end(), std::begin(opt), std::end(opt));
  return m;
}

struct Query {
  Bytes packet;
  ParsedPacket parsed;
  size_t questionEnd = 0;  // header and question: message[0, questionEnd)
};

// The query over UDP or TCP (payload framed with its length), in an IPv4 or
// IPv6 packet from the client to the server, and what the packet parser
// reads of it.
Query makeQuery(bool v6, bool tcp, const std::string& name, uint16_t type, bool rd = true,
                uint32_t seq = 1000, uint32_t ack = 5000, uint8_t tcpFlags = 0x18) {
  const Bytes message = dnsQuery(name, type, rd);
  Bytes transport;
  size_t dnsOffset;
  // TCP header: ports, the given sequence and acknowledgment numbers, data offset, flags, window
  // 512, then checksum and urgent pointer both zero from one put32.
  if (tcp) {
    put16(transport, kClientPort);
    put16(transport, 53);
    put32(transport, seq);
    put32(transport, ack);
    transport.push_back(0x80);  // 32-byte header: 12 bytes of options
    transport.push_back(tcpFlags);
    put16(transport, 512);
    put32(transport, 0);
    for (int i = 0; i < 12; ++i) transport.push_back(1);  // no-op options
    put16(transport, static_cast<uint16_t>(message.size()));
    // The DNS message starts after the 32-byte header and the 2-byte length prefix.
    dnsOffset = 32 + 2;
  } else {
    put16(transport, kClientPort);
    put16(transport, 53);
    // The UDP length covers its own 8-byte header plus the message; the checksum stays zero.
    put16(transport, static_cast<uint16_t>(8 + message.size()));
    put16(transport, 0);
    dnsOffset = 8;
  }
  transport.insert(transport.end(), message.begin(), message.end());

  Query q;
  Bytes& p = q.packet;
  const uint8_t protocol = tcp ? 6 : 17;
  if (v6) {
    // IPv6 header: version 6 with zero traffic class and flow label, payload length, next header,
    // and hop limit 64.
    put32(p, 0x60000000);
    put16(p, static_cast<uint16_t>(transport.size()));
    p.push_back(protocol);
    p.push_back(64);
    p.insert(p.end(), std::begin(kClientV6), std::end(kClientV6));
    p.insert(p.end(), std::begin(kServerV6), std::end(kServerV6));
  } else {
    // IPv4 header with a 20-byte header length, TTL 64 and a zero checksum; the total length is
    // filled in once the transport size is known.
    p = {0x45, 0, 0, 0, 0x12, 0x34, 0, 0, 64, protocol, 0, 0};
    p.insert(p.end(), std::begin(kClientV4), std::end(kClientV4));
    p.insert(p.end(), std::begin(kServerV4), std::end(kServerV4));
    p[2] = static_cast<uint8_t>((20 + transport.size()) >> 8);
    p[3] = static_cast<uint8_t>(20 + transport.size());
  }
  const size_t transportAt = p.size();
  p.insert(p.end(), transport.begin(), transport.end());

  // Header and question end where the OPT record starts; for "ads.example.org" that is 12 + 17 + 4
  // = 33 of the 44 message bytes.
  q.questionEnd = message.size() - 11;
  q.parsed = parseGuardPacket(q.packet);
  // The parser's offsets are checked here, so every test that builds an answer from `parsed`
  // starts from offsets known to match the bytes.
  EXPECT_EQ(q.parsed.event.DnsName, name);
  EXPECT_EQ(q.parsed.transportHeader, transportAt);
  EXPECT_EQ(q.parsed.dnsMessage, transportAt + dnsOffset);
  EXPECT_EQ(q.parsed.question.end, q.questionEnd);
  return q;
}

// What the decoder reads of an answer packet.
struct Decoded {
  bool v6 = false;
  Bytes src, dst;
  uint8_t protocol = 0;
  uint16_t srcPort = 0, dstPort = 0;
  Bytes payload;  // past the transport header
  Bytes segment;  // the transport header and payload
};

// Decodes the IP and transport headers, checking lengths and checksums.
Decoded decodeIp(const Bytes& p) {
  Decoded d;
  EXPECT_GE(p.size(), 20u);
  size_t header;
  // The version nibble picks the header layout.
  if ((p[0] >> 4) == 6) {
    d.v6 = true;
    header = 40;
    // The IPv6 payload length excludes the fixed 40-byte header.
    EXPECT_EQ(be16(p, 4), p.size() - 40) << "IPv6 payload length";
    d.protocol = p[6];
    EXPECT_GT(p[7], 1) << "hop limit";
    d.src.assign(p.begin() + 8, p.begin() + 24);
    d.dst.assign(p.begin() + 24, p.begin() + 40);
  } else {
    EXPECT_EQ(p[0], 0x45);
    header = 20;
    EXPECT_EQ(be16(p, 2), p.size()) << "IPv4 total length";
    // Masks the more-fragments flag and the fragment offset; don't-fragment may be set.
    EXPECT_EQ(be16(p, 6) & 0x3FFF, 0) << "not a fragment";
    EXPECT_GT(p[8], 1) << "TTL";
    EXPECT_EQ(fold(addWords(p.data(), 20)), 0xFFFF) << "IPv4 header checksum";
    d.protocol = p[9];
    d.src.assign(p.begin() + 12, p.begin() + 16);
    d.dst.assign(p.begin() + 16, p.begin() + 20);
  }
  d.segment.assign(p.begin() + static_cast<long>(header), p.end());
  // One pseudo-header sum serves both families: for IPv6 the upper half of the 32-bit length and
  // the zero padding before the next header add nothing, as long as the segment is under 65536
  // bytes.
  uint32_t pseudo = addWords(d.src.data(), d.src.size());
  pseudo = addWords(d.dst.data(), d.dst.size(), pseudo);
  pseudo += d.protocol + static_cast<uint32_t>(d.segment.size());
  EXPECT_EQ(fold(addWords(d.segment.data(), d.segment.size(), pseudo)), 0xFFFF) << "transport checksum";
  d.srcPort = be16(d.segment, 0);
  d.dstPort = be16(d.segment, 2);
  // Only UDP fills `payload`; a TCP segment is read from `segment` by the tests.
  if (d.protocol == 17) {
    EXPECT_EQ(be16(d.segment, 4), d.segment.size()) << "UDP length";
    EXPECT_NE(be16(d.segment, 6), 0) << "UDP checksum present";
    d.payload.assign(d.segment.begin() + 8, d.segment.end());
  }
  return d;
}

// A name at `at` of `m`, following pointers (only backwards, at most a few);
// `at` moves past the name as written in place.
std::string readName(const Bytes& m, size_t& at) {
  std::string name;
  size_t pos = at;
  bool jumped = false;
  // Only pointer jumps count toward the limit of 10; plain labels do not.
  for (int hops = 0; hops < 10;) {
    const uint8_t len = m.at(pos);
    // A length byte with both top bits set is a compression pointer whose 14-bit target is the low
    // six bits and the next byte.
    if ((len & 0xC0) == 0xC0) {
      const size_t to = (len & 0x3F) << 8 | m.at(pos + 1);
      EXPECT_LT(to, pos) << "pointer forwards";
      // The caller's position moves past the first pointer's two bytes only; later jumps happen in
      // earlier bytes and must not move it.
      if (!jumped) at = pos + 2;
      jumped = true;
      pos = to;
      ++hops;
      continue;
    }
    if (len == 0) {
      if (!jumped) at = pos + 1;
      return name;
    }
    if (!name.empty()) name += '.';
    name.append(m.begin() + static_cast<long>(pos + 1), m.begin() + static_cast<long>(pos + 1 + len));
    pos += 1 + len;
  }
  ADD_FAILURE() << "pointer loop";
  return name;
}

struct Record {
  std::string owner;
  uint16_t type = 0, rclass = 0;
  uint32_t ttl = 0;
  Bytes rdata;
  size_t rdataAt = 0;
};

// After the owner name come type, class, TTL and the RDATA length (10 bytes); rdataAt is kept so
// names inside the RDATA can be read with their pointers resolved against the whole message.
Record readRecord(const Bytes& m, size_t& at) {
  Record r;
  r.owner = readName(m, at);
  r.type = be16(m, at);
  r.rclass = be16(m, at + 2);
  r.ttl = be32(m, at + 4);
  const uint16_t len = be16(m, at + 8);
  r.rdataAt = at + 10;
  r.rdata.assign(m.begin() + static_cast<long>(at + 10), m.begin() + static_cast<long>(at + 10 + len));
  at += 10 + len;
  return r;
}

struct AnswerCase {
  bool v6;
  DnsAnswer answer;
  uint16_t type;
  uint8_t rcode;
  int answers;      // A or AAAA records
  int authorities;  // SOA records
};

std::string describe(const AnswerCase& c) {
  return std::string(c.v6 ? "IPv6" : "IPv4") + " answer " + std::to_string(static_cast<int>(c.answer)) + " type " +
         std::to_string(c.type);
}

TEST(DnsAnswerTest, UdpResponsesCarryTheQuestionTheRcodeAndTheRecordsOfEachKind) {
  // NXDOMAIN gives RCODE 3 and one SOA; kNull answers A and AAAA with one all-zero address and
  // other types with NOERROR and one SOA; REFUSED gives RCODE 5 and no records.
  const AnswerCase cases[] = {
      {false, DnsAnswer::kNxdomain, 1, 3, 0, 1},  {true, DnsAnswer::kNxdomain, 28, 3, 0, 1},
      {false, DnsAnswer::kNxdomain, 15, 3, 0, 1}, {false, DnsAnswer::kNull, 1, 0, 1, 0},
      {true, DnsAnswer::kNull, 1, 0, 1, 0},       {false, DnsAnswer::kNull, 28, 0, 1, 0},
      {true, DnsAnswer::kNull, 28, 0, 1, 0},      {false, DnsAnswer::kNull, 65, 0, 0, 1},
      {true, DnsAnswer::kNull, 16, 0, 0, 1},      {false, DnsAnswer::kRefused, 1, 5, 0, 0},
      {true, DnsAnswer::kRefused, 28, 5, 0, 0},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(describe(c));
    // Each case runs with RD set and clear, since the answer must copy the query's RD bit.
    for (const bool rd : {true, false}) {
      const Query q = makeQuery(c.v6, false, "ads.example.org", c.type, rd);
      DnsAnswerPacket out;
      ASSERT_TRUE(buildDnsAnswer(q.packet, q.parsed, c.answer, out));
      EXPECT_FALSE(out.reset);
      const Bytes packet(out.view().begin(), out.view().end());
      const Decoded d = decodeIp(packet);
      ASSERT_EQ(d.protocol, 17);
      EXPECT_EQ(d.v6, c.v6);
      EXPECT_EQ(d.src, c.v6 ? Bytes(std::begin(kServerV6), std::end(kServerV6))
                            : Bytes(std::begin(kServerV4), std::end(kServerV4)));
      EXPECT_EQ(d.dst, c.v6 ? Bytes(std::begin(kClientV6), std::end(kClientV6))
                            : Bytes(std::begin(kClientV4), std::end(kClientV4)));
      EXPECT_EQ(d.srcPort, 53);
      EXPECT_EQ(d.dstPort, kClientPort);

      const Bytes& m = d.payload;
      ASSERT_GE(m.size(), 12u);
      // 512 bytes is the plain DNS-over-UDP limit, which holds even without the query's EDNS
      // record.
      EXPECT_LE(m.size(), 512u);
      EXPECT_EQ(be16(m, 0), kId);
      // 0x81 is QR plus RD; 0x80 is QR alone.
      EXPECT_EQ(m[2], rd ? 0x81 : 0x80) << "QR, opcode 0, no AA or TC, RD as asked";
      EXPECT_EQ(m[3], 0x80 | c.rcode) << "RA and the RCODE";
      EXPECT_EQ(be16(m, 4), 1);
      EXPECT_EQ(be16(m, 6), c.answers);
      EXPECT_EQ(be16(m, 8), c.authorities);
      EXPECT_EQ(be16(m, 10), 0) << "the query's EDNS record is not echoed";
      // The question, byte for byte.
      const size_t message = q.parsed.dnsMessage;
      ASSERT_GE(m.size(), q.questionEnd);
      // Compares from offset 12, past the header, to the question's end.
      EXPECT_EQ(Bytes(m.begin() + 12, m.begin() + static_cast<long>(q.questionEnd)),
                Bytes(q.packet.begin() + static_cast<long>(message + 12),
                      q.packet.begin() + static_cast<long>(message + q.questionEnd)));
      // Records start right after the copied question.
      size_t at = q.questionEnd;
      for (int i = 0; i < c.answers; ++i) {
        const Record r = readRecord(m, at);
        EXPECT_EQ(r.owner, "ads.example.org");
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.rclass, 1);
        EXPECT_EQ(r.ttl, 60u);
        // Four zero bytes for A (type 1), sixteen for AAAA.
        EXPECT_EQ(r.rdata, Bytes(c.type == 1 ? 4 : 16, 0)) << "0.0.0.0 or ::";
      }
      for (int i = 0; i < c.authorities; ++i) {
        const Record r = readRecord(m, at);
        EXPECT_EQ(r.owner, "ads.example.org");
        EXPECT_EQ(r.type, 6);
        EXPECT_EQ(r.rclass, 1);
        EXPECT_EQ(r.ttl, 60u);
        // SOA RDATA holds two names, then serial, refresh, retry, expire and minimum of four bytes
        // each; minimum is the last, at 16 bytes past the names.
        size_t field = r.rdataAt;
        EXPECT_EQ(readName(m, field), "quelvane.invalid");
        EXPECT_EQ(readName(m, field), "blocked.quelvane.invalid");
        ASSERT_EQ(field + 20, r.rdataAt + r.rdata.size()) << "five numbers after the names";
        EXPECT_EQ(be32(m, field + 16), 60u) << "minimum";
        // No larger than the query's own message plus this record.
        EXPECT_LE(m.size(), q.packet.size() - message + r.rdata.size() + 12);
      }
      // Checks that the record counts in the header describe every byte of the message.
      EXPECT_EQ(at, m.size()) << "nothing after the records";
    }
  }
}

TEST(DnsAnswerTest, TcpQueriesAreAnsweredByAResetTheAskerTakes) {
  // The reset's sequence number is the query's acknowledgment number when ACK is set, otherwise 0;
  // its acknowledgment number is the query's sequence number plus the payload, plus one for SYN or
  // FIN.
  const struct {
    bool v6;
    uint8_t flags;
    uint32_t seq, ack;
    uint32_t wantSeq, wantAckAdd;  // wantAckAdd: beyond seq + payload
  } cases[] = {
      {false, 0x18, 1000, 5000, 5000, 0},                // PSH|ACK
      {true, 0x18, 0xFFFFFFF0u, 7, 7, 0},                // the sequence number wraps
      {false, 0x19, 1000, 5000, 5000, 1},                // FIN takes one more
      {true, 0x02 | 0x10, 42, 9, 9, 1},                  // SYN takes one more
      {false, 0x08, 1000, 5000, 0, 0},                   // no ACK: numbered from 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.v6 ? "IPv6" : "IPv4") + " flags " + std::to_string(c.flags));
    for (const DnsAnswer answer : {DnsAnswer::kNxdomain, DnsAnswer::kNull, DnsAnswer::kRefused}) {
      const Query q = makeQuery(c.v6, true, "ads.example.org", 1, true, c.seq, c.ack, c.flags);
      DnsAnswerPacket out;
      ASSERT_TRUE(buildDnsAnswer(q.packet, q.parsed, answer, out));
      EXPECT_TRUE(out.reset);
      const Bytes packet(out.view().begin(), out.view().end());
      const Decoded d = decodeIp(packet);
      ASSERT_EQ(d.protocol, 6);
      // A bare 20-byte header: no options and no payload.
      ASSERT_EQ(d.segment.size(), 20u);
      EXPECT_EQ(d.srcPort, 53);
      EXPECT_EQ(d.dstPort, kClientPort);
      // The payload is the length prefix plus the message, 46 bytes for this name, so seq 1000
      // gives an acknowledgment of 1046, or 1047 with FIN; 0xFFFFFFF0 + 46 wraps to 0x1E.
      const uint32_t payload = static_cast<uint32_t>(q.packet.size() - q.parsed.transportHeader - 32);
      EXPECT_EQ(be32(d.segment, 4), c.wantSeq);
      EXPECT_EQ(be32(d.segment, 8), c.seq + payload + c.wantAckAdd);
      // Data offset of five 32-bit words.
      EXPECT_EQ(d.segment[12], 0x50);
      EXPECT_EQ(d.segment[13], 0x14) << "RST|ACK";
    }
  }
}

TEST(DnsAnswerTest, ResetsOfAFollowedConnectionGoEitherWayWithTheNumbersGiven) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const std::span<const uint8_t> client(v6 ? kClientV6 : kClientV4, v6 ? 16 : 4);
    const std::span<const uint8_t> server(v6 ? kServerV6 : kServerV4, v6 ? 16 : 4);
    DnsAnswerPacket out;
    // To the server, as from the asker; then to the asker, as from the server.
    ASSERT_TRUE(buildTcpReset(client, kClientPort, server, 53, 0xFFFFFFFEu, 77, out));
    Decoded d = decodeIp(Bytes(out.view().begin(), out.view().end()));
    EXPECT_EQ(d.src, Bytes(client.begin(), client.end()));
    EXPECT_EQ(d.dst, Bytes(server.begin(), server.end()));
    EXPECT_EQ(d.srcPort, kClientPort);
    EXPECT_EQ(d.dstPort, 53);
    EXPECT_EQ(be32(d.segment, 4), 0xFFFFFFFEu);
    EXPECT_EQ(be32(d.segment, 8), 77u);
    EXPECT_EQ(d.segment[13], 0x14) << "RST|ACK";
    ASSERT_TRUE(buildTcpReset(server, 53, client, kClientPort, 77, 0xFFFFFFFEu, out));
    d = decodeIp(Bytes(out.view().begin(), out.view().end()));
    EXPECT_EQ(d.src, Bytes(server.begin(), server.end()));
    EXPECT_EQ(d.dstPort, kClientPort);
    EXPECT_EQ(be32(d.segment, 4), 77u);
  }
  DnsAnswerPacket out;
  // Addresses of different families build nothing and leave the size at zero.
  EXPECT_FALSE(buildTcpReset(std::span(kClientV4), 1, std::span(kServerV6), 53, 0, 0, out));
  EXPECT_EQ(out.size, 0u);
}

TEST(DnsAnswerTest, NothingIsBuiltWithoutAnAnswerOrAReadQuestion) {
  const Query q = makeQuery(false, false, "ads.example.org", 1);
  DnsAnswerPacket out;
  // kDrop asks for no answer packet.
  EXPECT_FALSE(buildDnsAnswer(q.packet, q.parsed, DnsAnswer::kDrop, out));
  EXPECT_EQ(out.size, 0u);

  Query unnamed = q;
  // A query whose name was not read gets no answer.
  unnamed.parsed.event.DnsName.clear();
  EXPECT_FALSE(buildDnsAnswer(unnamed.packet, unnamed.parsed, DnsAnswer::kNxdomain, out));

  // Offsets that do not fit the bytes (a parse of other bytes) build nothing
  // and read nothing outside them.
  for (const size_t cut : {size_t{0}, size_t{10}, size_t{27}, q.parsed.dnsMessage + q.questionEnd - 1}) {
    const Bytes shorter(q.packet.begin(), q.packet.begin() + static_cast<long>(cut));
    EXPECT_FALSE(buildDnsAnswer(shorter, q.parsed, DnsAnswer::kNxdomain, out)) << cut;
    EXPECT_EQ(out.size, 0u);
  }
  Query tcp = makeQuery(true, true, "ads.example.org", 1);
  // Byte 12 of the TCP header after the 40-byte IPv6 header is the data offset; 0x20 gives 2
  // words, under the 20-byte minimum.
  tcp.packet[40 + 12] = 0x20;  // a TCP header of 8 bytes
  EXPECT_FALSE(buildDnsAnswer(tcp.packet, tcp.parsed, DnsAnswer::kNxdomain, out));
}

TEST(DnsAnswerTest, TheLongestNameStaysWithinTheUdpLimit) {
  // Four labels of 63 bytes (with their lengths and the root: 255 bytes).
  std::string name;
  // Three 63-byte labels and one of 61: 3 × 64 + 62 + the root byte = 255.
  for (int i = 0; i < 4; ++i) name += (i ? "." : "") + std::string(i < 3 ? 63 : 61, 'a' + static_cast<char>(i));
  for (const DnsAnswer answer : {DnsAnswer::kNxdomain, DnsAnswer::kNull}) {
    const Query q = makeQuery(true, false, name, 16);
    DnsAnswerPacket out;
    ASSERT_TRUE(buildDnsAnswer(q.packet, q.parsed, answer, out));
    const Decoded d = decodeIp(Bytes(out.view().begin(), out.view().end()));
    EXPECT_LE(d.payload.size(), 512u);
    // The question's name at offset 12 must come back whole, without compression or truncation.
    size_t at = 12;
    EXPECT_EQ(readName(d.payload, at), name);
  }
}

}  // namespace
}  // namespace quelvane
