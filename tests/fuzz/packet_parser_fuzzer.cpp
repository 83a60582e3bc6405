// Fuzz target: any bytes as a captured packet. The event must be consistent
// with the bytes: the relevance decision and every field are checked against
// a reading of the fixed header positions made here, and address texts must
// parse back to the packet's address bytes.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "capture/packet_parser.hpp"

namespace {

using quelvane::Event;

[[noreturn]] void fail(const char* what, const Event& e) {
  std::fprintf(stderr, "packet parser: %s (protocol \"%s\", src \"%s\", dst \"%s\", ports %lld/%lld, type %lld/%lld)\n",
               what, e.Protocol.c_str(), e.Src.c_str(), e.Dst.c_str(), static_cast<long long>(e.SrcPort),
               static_cast<long long>(e.DstPort), static_cast<long long>(e.Type), static_cast<long long>(e.Code));
  std::abort();
}

void check(bool ok, const char* what, const Event& e) {
  if (!ok) fail(what, e);
}

int64_t be16(const uint8_t* p) { return p[0] << 8 | p[1]; }

// True when `text` is the packet's address: dotted IPv4 text for a 4-byte
// address and for an IPv4-mapped IPv6 address, IPv6 text otherwise.
bool sameAddress(const std::string& text, const uint8_t* bytes, size_t size) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (size == 16 && std::memcmp(bytes, kMapped, 12) == 0) {
    bytes += 12;
    size = 4;
  }
  uint8_t parsed[16];
  if (size == 4) return inet_pton(AF_INET, text.c_str(), parsed) == 1 && std::memcmp(parsed, bytes, 4) == 0;
  // RFC 5952: lower case and never dotted IPv4 in an address that is not mapped.
  if (text.find_first_of("ABCDEF.") != std::string::npos) return false;
  return inet_pton(AF_INET6, text.c_str(), parsed) == 1 && std::memcmp(parsed, bytes, 16) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const quelvane::ParsedPacket parsed = quelvane::parseGuardPacket(std::span<const uint8_t>(data, size));
  const Event& e = parsed.event;

  // What the fixed header positions say: ICMP or the transport protocol,
  // where that header starts, and whether the packet holds what is read.
  const unsigned version = size >= 20 ? data[0] >> 4 : 0;
  bool icmp = false;
  unsigned transport = 0;  // 6 or 17 when TCP or UDP
  size_t at = 0;
  const uint8_t* src = nullptr;
  const uint8_t* dst = nullptr;
  size_t addressSize = 0;
  if (version == 4) {
    at = static_cast<size_t>(data[0] & 0x0f) * 4;
    icmp = data[9] == 1;
    transport = data[9];
    src = data + 12;
    dst = data + 16;
    addressSize = 4;
  } else if (version == 6 && size >= 40) {
    at = 40;
    icmp = data[6] == 58;
    transport = data[6];
    src = data + 8;
    dst = data + 24;
    addressSize = 16;
  }
  const bool readable = icmp ? size >= at + 2 : (transport == 6 || transport == 17) && size >= at + 4;

  if (!readable) {
    check(!parsed.relevant, "an unreadable packet is relevant", e);
    check(e == Event{}, "an unreadable packet gives a non-empty event", e);
    return 0;
  }

  check(e.Direction == "unknown" && e.Action == "allow" && e.Provider == "windivert" && e.Rule.empty() && e.TS > 0,
        "template fields", e);
  check(sameAddress(e.Src, src, addressSize), "source address text", e);
  check(sameAddress(e.Dst, dst, addressSize), "destination address text", e);

  if (icmp) {
    check(parsed.relevant, "ICMP not relevant", e);
    check(e.Protocol == "icmp", "ICMP protocol label", e);
    check(e.Type == data[at] && e.Code == data[at + 1], "ICMP type and code", e);
    check(e.SrcPort == 0 && e.DstPort == 0, "ICMP with ports", e);
  } else {
    const bool tcp = transport == 6;
    check(e.Protocol == (tcp ? "tcp" : "udp"), "transport protocol label", e);
    check(e.SrcPort == be16(data + at) && e.DstPort == be16(data + at + 2), "ports", e);
    check(e.Type == 0 && e.Code == 0, "TCP/UDP with ICMP type or code", e);
    const bool dns = e.DstPort == 53 || (tcp && e.DstPort == 853);
    check(parsed.relevant == dns, "relevance of a TCP/UDP packet", e);
  }
  // Ranges, whatever the path above.
  check(e.SrcPort >= 0 && e.SrcPort <= 65535 && e.DstPort >= 0 && e.DstPort <= 65535, "port range", e);
  check(e.Type >= 0 && e.Type <= 255 && e.Code >= 0 && e.Code <= 255, "ICMP type range", e);
  return 0;
}
