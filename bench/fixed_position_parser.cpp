// The packet parser as it was before it walked IPv6 extension headers and
// told fragments apart: it read fixed header positions only. Kept as the
// same-run baseline of the packet path benchmark.
#include "fixed_position_parser.hpp"

#include <algorithm>
#include <string_view>

#include "capture/packet_parser.hpp"
#include "guard/address_text.hpp"

namespace quelvane::bench {
namespace {

using namespace std::string_view_literals;  // assigning a view skips strlen

constexpr uint8_t kIcmp = 1;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kIcmpV6 = 58;

constexpr size_t kIPv4MinHeader = 20;
constexpr size_t kIPv6Header = 40;
constexpr size_t kUdpHeader = 8;
constexpr size_t kTcpMinHeader = 20;

uint16_t be16(std::span<const uint8_t> p, size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }

// The packet event template, written into `out` in place: this runs for
// every captured packet, so the event is built once where it is returned
// rather than moved between helpers.
template <size_t N>
void fillTemplate(ParsedPacket& out, std::span<const uint8_t, N> src, std::span<const uint8_t, N> dst) {
  Event& e = out.event;
  e.TS = eventTimeNow();
  e.Direction = "unknown"sv;
  if constexpr (N == 4) {
    assignIpv4Text(e.Src, src);
    assignIpv4Text(e.Dst, dst);
  } else {
    assignIpv6Text(e.Src, src);
    assignIpv6Text(e.Dst, dst);
  }
  e.Action = "allow"sv;
  e.Provider = "windivert"sv;
}

// Reads the first question of the DNS message at `message` of the packet,
// and with it the event's name and type. A failed read leaves both empty.
void question(ParsedPacket& out, std::span<const uint8_t> message, size_t offset, size_t transportAt) {
  Event& e = out.event;
  if (!readDnsQuestion(message, out.question, e.DnsName)) {
    out.question = DnsQuestion{};
    return;
  }
  char buffer[16];
  e.DnsType = dnsTypeText(out.question.type, buffer);
  out.dnsMessage = offset;
  out.transportHeader = transportAt;
}

// Fills the transport fields from the four bytes at `at` (source and
// destination port), and the question of a DNS query to port 53.
// `firstFragment` is false for an IPv4 fragment after the first, whose bytes
// are no transport header. REQUIRES: packet.size() >= at + 4.
void transport(ParsedPacket& out, uint8_t proto, std::span<const uint8_t> p, size_t at, bool firstFragment) {
  Event& e = out.event;
  e.Protocol = proto == kTcp ? "tcp"sv : "udp"sv;
  e.SrcPort = be16(p, at);
  e.DstPort = be16(p, at + 2);
  out.relevant = e.DstPort == 53 || (proto == kTcp && e.DstPort == 853);
  if (e.DstPort != 53 || !firstFragment) return;

  if (proto == kUdp) {
    if (p.size() >= at + kUdpHeader) question(out, p.subspan(at + kUdpHeader), at + kUdpHeader, at);
    return;
  }
  // TCP: the message follows its two-byte length, and only a segment that
  // holds the header and the whole first question is read; a question split
  // over segments is not put together.
  if (p.size() < at + kTcpMinHeader) return;
  const size_t payload = at + static_cast<size_t>(p[at + 12] >> 4) * 4;
  if (payload < at + kTcpMinHeader || p.size() < payload + 2) return;
  const size_t length = be16(p, payload);
  const std::span<const uint8_t> message = p.subspan(payload + 2, std::min(length, p.size() - payload - 2));
  question(out, message, payload + 2, at);
}

void icmp(ParsedPacket& out, std::span<const uint8_t> p, size_t at) {
  Event& e = out.event;
  e.Protocol = "icmp"sv;
  e.Type = p[at];
  e.Code = p[at + 1];
  out.relevant = true;
}

void parseIPv4(std::span<const uint8_t> p, ParsedPacket& out) {
  // The header length is taken as written: a nonsensical value only moves
  // where the transport header is read, and every read is bounded by size().
  const size_t h = static_cast<size_t>(p[0] & 0x0f) * 4;
  if (p.size() < h + 2) return;
  const uint8_t proto = p[9];
  if (proto != kIcmp && proto != kTcp && proto != kUdp) return;
  if (proto != kIcmp && p.size() < h + 4) return;

  fillTemplate(out, p.subspan<12, 4>(), p.subspan<16, 4>());
  if (proto == kIcmp) {
    icmp(out, p, h);
  } else {
    const bool firstFragment = (be16(p, 6) & 0x1fff) == 0;
    transport(out, proto, p, h, firstFragment);
  }
}

void parseIPv6(std::span<const uint8_t> p, ParsedPacket& out) {
  if (p.size() < kIPv6Header) return;
  const uint8_t next = p[6];
  const size_t needs = next == kIcmpV6 ? 42 : (next == kTcp || next == kUdp) ? 44 : SIZE_MAX;
  if (p.size() < needs) return;

  fillTemplate(out, p.subspan<8, 16>(), p.subspan<24, 16>());
  if (next == kIcmpV6) {
    icmp(out, p, kIPv6Header);
  } else {
    transport(out, next, p, kIPv6Header, true);
  }
}

// Sets `out` to what parsing no packet gives, keeping its strings' capacity.
void reset(ParsedPacket& out) {
  Event& e = out.event;
  e.TS = 0;
  e.Direction.clear();
  e.Src.clear();
  e.Dst.clear();
  e.Protocol.clear();
  e.SrcPort = e.DstPort = e.Type = e.Code = 0;
  e.Action.clear();
  e.Provider.clear();
  e.Rule.clear();
  e.DnsName.clear();
  e.DnsType.clear();
  out.relevant = false;
  out.dnsMessage = 0;
  out.transportHeader = 0;
  out.question = DnsQuestion{};
}

}  // namespace

void parseGuardPacketAtFixedPositions(std::span<const uint8_t> packet, ParsedPacket& out) {
  reset(out);
  if (packet.size() < kIPv4MinHeader) return;
  switch (packet[0] >> 4) {
    case 4:
      parseIPv4(packet, out);
      break;
    case 6:
      parseIPv6(packet, out);
      break;
    default:
      break;
  }
}

}  // namespace quelvane::bench
