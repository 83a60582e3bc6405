#include "capture/packet_parser.hpp"

#include <string_view>

#include "guard/address_text.hpp"

namespace quelvane {
namespace {

using namespace std::string_view_literals;  // assigning a view skips strlen

constexpr uint8_t kIcmp = 1;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kIcmpV6 = 58;

constexpr size_t kIPv4MinHeader = 20;
constexpr size_t kIPv6Header = 40;

uint16_t be16(std::span<const uint8_t> p, size_t at) {
  return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}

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

// Fills the transport fields from the four bytes at `at` (source and
// destination port). REQUIRES: packet.size() >= at + 4.
void transport(ParsedPacket& out, uint8_t proto, std::span<const uint8_t> p, size_t at) {
  Event& e = out.event;
  e.Protocol = proto == kTcp ? "tcp"sv : "udp"sv;
  e.SrcPort = be16(p, at);
  e.DstPort = be16(p, at + 2);
  out.relevant = e.DstPort == 53 || (proto == kTcp && e.DstPort == 853);
}

void icmp(ParsedPacket& out, std::span<const uint8_t> p, size_t at) {
  Event& e = out.event;
  e.Protocol = "icmp"sv;
  e.Type = p[at];
  e.Code = p[at + 1];
  out.relevant = true;
}

ParsedPacket parseIPv4(std::span<const uint8_t> p) {
  // The header length is taken as written: a nonsensical value only moves
  // where the transport header is read, and every read is bounded by size().
  const size_t h = static_cast<size_t>(p[0] & 0x0f) * 4;
  ParsedPacket out;
  if (p.size() < h + 2) return out;
  const uint8_t proto = p[9];
  if (proto != kIcmp && proto != kTcp && proto != kUdp) return out;
  if (proto != kIcmp && p.size() < h + 4) return out;

  fillTemplate(out, p.subspan<12, 4>(), p.subspan<16, 4>());
  if (proto == kIcmp) {
    icmp(out, p, h);
  } else {
    transport(out, proto, p, h);
  }
  return out;
}

ParsedPacket parseIPv6(std::span<const uint8_t> p) {
  ParsedPacket out;
  if (p.size() < kIPv6Header) return out;
  const uint8_t next = p[6];
  const size_t needs = next == kIcmpV6 ? 42 : (next == kTcp || next == kUdp) ? 44 : SIZE_MAX;
  if (p.size() < needs) return out;

  fillTemplate(out, p.subspan<8, 16>(), p.subspan<24, 16>());
  if (next == kIcmpV6) {
    icmp(out, p, kIPv6Header);
  } else {
    transport(out, next, p, kIPv6Header);
  }
  return out;
}

}  // namespace

ParsedPacket parseGuardPacket(std::span<const uint8_t> packet) {
  if (packet.size() < kIPv4MinHeader) return {};
  switch (packet[0] >> 4) {
    case 4:
      return parseIPv4(packet);
    case 6:
      return parseIPv6(packet);
    default:
      return {};
  }
}

}  // namespace quelvane
