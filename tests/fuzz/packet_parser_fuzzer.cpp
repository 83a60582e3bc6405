// Fuzz target: any bytes as a captured packet. The event must be consistent
// with the bytes: the relevance decision and every field are checked against
// a reading made here (the IPv6 extension headers walked on their own, IP
// fragments told apart, and where a fragment's parts lie checked against
// the packet's bounds), and address texts must
// parse back to the packet's address bytes. A DNS question, when one is
// read, must be a query's and its name must spell the question's bytes; and
// parsing into a ParsedPacket that held the previous input gives what a
// fresh parse gives.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "capture/packet_parser.hpp"
#include "guard/dns_name.hpp"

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

// The wire form of a name in presentation form (as the reader writes it),
// or an empty result when the text is not in that form.
std::string wireOf(const std::string& text) {
  std::string wire;
  if (text == ".") return std::string(1, '\0');
  std::string label;
  const auto endLabel = [&] {
    if (label.empty() || label.size() > 63) return false;
    wire.push_back(static_cast<char>(label.size()));
    wire += label;
    label.clear();
    return true;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (!endLabel()) return {};
    } else if (c == '\\') {
      if (i + 1 < text.size() && text[i + 1] == '.') {
        label.push_back('.');
        i += 1;
      } else if (i + 3 < text.size()) {
        label.push_back(static_cast<char>((text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0')));
        i += 3;
      } else {
        return {};
      }
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      label.push_back(c);
    } else {
      return {};
    }
  }
  if (!endLabel()) return {};
  wire.push_back('\0');
  return wire;
}

char lower(uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

void checkQuestion(const quelvane::ParsedPacket& parsed, const uint8_t* data, size_t size) {
  const Event& e = parsed.event;
  if (e.DnsName.empty()) {
    check(e.DnsType.empty(), "a type without a name", e);
    return;
  }
  check(parsed.relevant && e.DstPort == 53 && (e.Protocol == "udp" || e.Protocol == "tcp"), "a name off port 53", e);
  const size_t at = parsed.dnsMessage;
  const auto& q = parsed.question;
  check(at > parsed.transportHeader && at + q.end <= size && q.end >= 12 + 1 + 4, "question bounds", e);
  const uint8_t* m = data + at;
  check((m[2] & 0x80) == 0 && (m[2] >> 3 & 0x0f) == 0 && be16(m + 4) >= 1, "a question of no query", e);
  check(q.id == be16(m) && q.recursionDesired == ((m[2] & 1) != 0), "id and RD bit", e);
  check(q.type == be16(m + q.end - 4) && q.qclass == be16(m + q.end - 2), "type and class", e);
  check(quelvane::dnsTypeNumber(e.DnsType) == q.type, "type text", e);
  const std::string wire = wireOf(e.DnsName);
  check(!wire.empty() && wire.size() <= 255 && wire.size() == q.end - 12 - 4, "name form and length", e);
  for (size_t i = 0; i < wire.size(); ++i) check(wire[i] == lower(m[12 + i]), "name bytes", e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const quelvane::ParsedPacket parsed = quelvane::parseGuardPacket(std::span<const uint8_t>(data, size));
  const Event& e = parsed.event;

  static quelvane::ParsedPacket reused;  // holds the previous input's fields
  quelvane::parseGuardPacket(std::span<const uint8_t>(data, size), reused);
  Event sameTime = reused.event;
  sameTime.TS = e.TS;
  check(sameTime == e && reused.relevant == parsed.relevant && reused.dnsMessage == parsed.dnsMessage &&
            reused.transportHeader == parsed.transportHeader && reused.question.end == parsed.question.end &&
            reused.stop == parsed.stop,
        "parsing in place differs from a fresh parse", e);
  checkQuestion(parsed, data, size);

  // What the headers say: ICMP or the transport protocol, where that header
  // starts, and whether the packet holds what is read.
  const unsigned version = size >= 20 ? data[0] >> 4 : 0;
  bool fragment = false, chainCut = false;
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
    fragment = (be16(data + 6) & 0x3fff) != 0 && (icmp || transport == 6 || transport == 17);
    src = data + 12;
    dst = data + 16;
    addressSize = 4;
  } else if (version == 6 && size >= 40) {
    // The chain: hop-by-hop, routing, destination options and fragment
    // headers, at most eight of them.
    unsigned next = data[6];
    at = 40;
    for (int headers = 0; next == 0 || next == 43 || next == 60 || next == 44; ++headers) {
      if (headers == 8 || size < at + 8) {
        chainCut = true;
        break;
      }
      if (next == 44 && (be16(data + at + 2) & 0xfff9) != 0) {
        fragment = true;
        break;
      }
      const size_t length = next == 44 ? 8 : (static_cast<size_t>(data[at + 1]) + 1) * 8;
      if (size < at + length) {
        chainCut = true;
        break;
      }
      next = data[at];
      at += length;
    }
    icmp = next == 58;
    transport = next;
    src = data + 8;
    dst = data + 24;
    addressSize = 16;
  }
  if (fragment || chainCut) {
    check(!parsed.relevant && e == Event{}, "a fragment or a cut chain judged alone", e);
    check(chainCut ? parsed.stop == quelvane::ReadStop::kExtensionHeaders
                   : parsed.stop != quelvane::ReadStop::kNone || version == 6,
          "why the reading stopped", e);
    if (parsed.stop == quelvane::ReadStop::kFragment) {
      const quelvane::FragmentView& f = parsed.fragment;
      check(f.headerEnd <= f.data && f.data <= f.end && f.end <= size && f.nextField < f.headerEnd,
            "fragment bounds", e);
      check((f.offset & 7) == 0 && (f.more || f.offset != 0), "fragment offset", e);
    }
    return 0;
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
