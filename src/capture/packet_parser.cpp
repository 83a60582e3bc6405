#include "capture/packet_parser.hpp"

#include <algorithm>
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
constexpr size_t kUdpHeader = 8;
constexpr size_t kTcpMinHeader = 20;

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
// REQUIRES: packet.size() >= at + 4.
void transport(ParsedPacket& out, uint8_t proto, std::span<const uint8_t> p, size_t at) {
  Event& e = out.event;
  e.Protocol = proto == kTcp ? "tcp"sv : "udp"sv;
  e.SrcPort = be16(p, at);
  e.DstPort = be16(p, at + 2);
  out.relevant = e.DstPort == 53 || (proto == kTcp && e.DstPort == 853);
  if (proto == kTcp) out.tcpHeader = at;
  if (e.DstPort != 53) return;

  if (proto == kUdp) {
    if (p.size() >= at + kUdpHeader) question(out, p.subspan(at + kUdpHeader), at + kUdpHeader, at);
    if (e.DnsName.empty()) out.stop = ReadStop::kQuestion;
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

bool guardProtocol(uint8_t proto, bool v6) {
  return proto == (v6 ? kIcmpV6 : kIcmp) || proto == kTcp || proto == kUdp;
}

// The bytes a transport header must have for the fields read of it.
size_t transportNeeds(uint8_t proto) { return proto == kTcp || proto == kUdp ? 4 : 2; }

void parseIPv4(std::span<const uint8_t> p, ParsedPacket& out) {
  // The header length is taken as written: a nonsensical value only moves
  // where the transport header is read, and every read is bounded by size().
  const size_t h = static_cast<size_t>(p[0] & 0x0f) * 4;
  const uint8_t proto = p[9];
  if (!guardProtocol(proto, false)) return;
  const uint16_t flags = be16(p, 6);
  if ((flags & 0x3fff) != 0) {
    // More fragments, or not the first: a part of a datagram.
    FragmentView& f = out.fragment;
    const size_t end = std::min<size_t>(be16(p, 2), p.size());
    if (h < kIPv4MinHeader || h > end) {
      out.stop = ReadStop::kIpHeader;
      return;
    }
    f.ipv6 = false;
    f.more = (flags & 0x2000) != 0;
    f.protocol = proto;
    f.id = be16(p, 4);
    f.offset = static_cast<uint32_t>(flags & 0x1fff) * 8;
    f.headerEnd = f.data = h;
    f.nextField = 9;
    f.end = end;
    out.stop = ReadStop::kFragment;
    return;
  }
  if (p.size() < h + transportNeeds(proto)) {
    out.stop = ReadStop::kTransport;
    return;
  }

  out.protocol = proto;
  fillTemplate(out, p.subspan<12, 4>(), p.subspan<16, 4>());
  if (proto == kIcmp) {
    icmp(out, p, h);
  } else {
    transport(out, proto, p, h);
  }
}

constexpr uint8_t kHopByHop = 0;
constexpr uint8_t kRouting = 43;
constexpr uint8_t kFragmentHeader = 44;
constexpr uint8_t kDestinationOptions = 60;
constexpr size_t kFragmentHeaderSize = 8;

void parseIPv6(std::span<const uint8_t> p, ParsedPacket& out) {
  if (p.size() < kIPv6Header) {
    out.stop = ReadStop::kIpHeader;
    return;
  }
  // The chain of extension headers, each naming the next, to the transport
  // header. Hop-by-hop, routing and destination options give their length
  // in 8-byte units past the first 8; a fragment header is 8 bytes.
  uint8_t next = p[6];
  size_t at = kIPv6Header;
  size_t nextField = 6;
  for (int headers = 0; !guardProtocol(next, true); ++headers) {
    if (next != kHopByHop && next != kRouting && next != kDestinationOptions && next != kFragmentHeader)
      return;
    if (headers == kMaxExtensionHeaders || p.size() < at + kFragmentHeaderSize) {
      out.stop = ReadStop::kExtensionHeaders;
      return;
    }
    if (next == kFragmentHeader) {
      const uint16_t offsetFlags = be16(p, at + 2);
      if ((offsetFlags & 0xfff9) != 0) {
        // An offset or more fragments: a part of a datagram. (An atomic
        // fragment, offset 0 and no more, is the whole datagram.) Only the
        // datagrams the guard may read are worth putting together.
        const uint8_t inner = p[at];
        if (!guardProtocol(inner, true) && inner != kHopByHop && inner != kRouting &&
            inner != kDestinationOptions && inner != kFragmentHeader) {
          return;
        }
        FragmentView& f = out.fragment;
        f.ipv6 = true;
        f.more = (offsetFlags & 1) != 0;
        f.protocol = p[at];
        f.id = static_cast<uint32_t>(be16(p, at + 4)) << 16 | be16(p, at + 6);
        f.offset = offsetFlags & 0xfff8;
        f.headerEnd = at;
        f.nextField = nextField;
        f.data = at + kFragmentHeaderSize;
        f.end = std::min<size_t>(kIPv6Header + be16(p, 4), p.size());
        out.stop = f.data <= f.end ? ReadStop::kFragment : ReadStop::kExtensionHeaders;
        return;
      }
      nextField = at;
      next = p[at];
      at += kFragmentHeaderSize;
      continue;
    }
    const size_t length = (static_cast<size_t>(p[at + 1]) + 1) * 8;
    if (p.size() < at + length) {
      out.stop = ReadStop::kExtensionHeaders;
      return;
    }
    nextField = at;
    next = p[at];
    at += length;
  }
  if (p.size() < at + transportNeeds(next)) {
    out.stop = ReadStop::kTransport;
    return;
  }

  out.protocol = next;
  fillTemplate(out, p.subspan<8, 16>(), p.subspan<24, 16>());
  if (next == kIcmpV6) {
    icmp(out, p, at);
  } else {
    transport(out, next, p, at);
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
  e.Pid = 0;
  e.Process.clear();
  e.User.clear();
  e.UserId.clear();
  e.Service.clear();
  out.relevant = false;
  out.dnsMessage = 0;
  out.transportHeader = 0;
  out.tcpHeader = 0;
  out.question = DnsQuestion{};
  out.protocol = 0;
  out.stop = ReadStop::kNone;
}

}  // namespace

void parseGuardPacket(std::span<const uint8_t> packet, ParsedPacket& out) {
  reset(out);
  if (packet.size() < kIPv4MinHeader) {
    out.stop = ReadStop::kIpHeader;
    return;
  }
  switch (packet[0] >> 4) {
    case 4:
      parseIPv4(packet, out);
      break;
    case 6:
      parseIPv6(packet, out);
      break;
    default:
      out.stop = ReadStop::kIpHeader;
      break;
  }
}

ParsedPacket parseGuardPacket(std::span<const uint8_t> packet) {
  ParsedPacket out;
  parseGuardPacket(packet, out);
  return out;
}

}  // namespace quelvane
