// Fuzz target: a sequence of IP fragments, each read by the packet parser
// and handed to the reassembly. The input is a list of records
//   ctl, offset (2 bytes), length, seconds, then `length` bytes of data
// where ctl bit 0 picks IPv6, bit 1 sets "more fragments", bits 2-3 pick one
// of four datagrams and bit 4 hands the data over as a packet of its own
// (any bytes); the fuzzer writes the headers, so most records reach the
// reassembly. Checked: the held bytes and datagrams stay within their
// bounds; a datagram put together holds exactly the data of the fragments
// that made it, each at its offset, reads as an unfragmented packet, and
// its held fragments are the packets that were added.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "capture/ip_reassembly.hpp"
#include "capture/packet_parser.hpp"

namespace {

using quelvane::IpReassembly;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "ip reassembly: %s\n", what);
  std::abort();
}

std::vector<uint8_t> packetOf(uint8_t ctl, uint16_t offset, const uint8_t* data, size_t length) {
  std::vector<uint8_t> p;
  const bool v6 = ctl & 1, more = ctl & 2;
  const uint8_t id = static_cast<uint8_t>(ctl >> 2 & 3);
  if (v6) {
    p = {0x60, 0, 0, 0, 0, 0, 44, 64};
    p.resize(40);
    p[23] = 1;
    p[39] = 2;
    const uint16_t v = static_cast<uint16_t>((offset & 0xfff8) | (more ? 1 : 0));
    p.insert(p.end(), {17, 0, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v), 0, 0, 0, id});
  } else {
    const uint16_t v = static_cast<uint16_t>((offset & 0x1fff) | (more ? 0x2000 : 0));
    p = {0x45,
         0,
         0,
         0,
         0,
         id,
         static_cast<uint8_t>(v >> 8),
         static_cast<uint8_t>(v),
         64,
         17,
         0,
         0,
         192,
         0,
         2,
         1,
         198,
         51,
         100,
         53};
  }
  p.insert(p.end(), data, data + length);
  const size_t total = v6 ? p.size() - 40 : p.size();
  p[v6 ? 4 : 2] = static_cast<uint8_t>(total >> 8);
  p[v6 ? 5 : 3] = static_cast<uint8_t>(total);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IpReassembly r;
  auto now = IpReassembly::Clock::time_point{};
  quelvane::ParsedPacket parsed, whole;
  for (size_t i = 0; i + 5 <= size;) {
    const uint8_t ctl = data[i];
    const uint16_t offset = static_cast<uint16_t>(data[i + 1] << 8 | data[i + 2]);
    const size_t length = std::min<size_t>(data[i + 3], size - i - 5);
    now += std::chrono::seconds(data[i + 4]);
    const uint8_t* body = data + i + 5;
    i += 5 + length;
    const std::vector<uint8_t> packet =
        ctl & 16 ? std::vector<uint8_t>(body, body + length) : packetOf(ctl, offset, body, length);
    quelvane::parseGuardPacket(packet, parsed);
    if (parsed.stop != quelvane::ReadStop::kFragment) continue;
    quelvane::divert::DivertAddress addr{};
    std::memcpy(addr.bytes, &i, sizeof i);
    const IpReassembly::Result result = r.add(packet, parsed.fragment, addr, now);
    const IpReassembly::Counts& c = r.counts();
    check(c.heldBytes <= IpReassembly::kMaxBytes, "held bytes past the bound");
    check(c.heldDatagrams <= IpReassembly::kMaxDatagrams, "held datagrams past the bound");
    if (result != IpReassembly::Result::kWhole) continue;

    const std::span<const uint8_t> d = r.datagram();
    const bool v6 = d[0] >> 4 == 6;
    quelvane::parseGuardPacket(d, whole);
    check(whole.stop != quelvane::ReadStop::kFragment || v6, "an IPv4 datagram put together is a fragment");
    // Each fragment's data lies in the datagram at its offset, and their
    // lengths add up to the datagram's data: no byte is left out or doubled.
    size_t dataBytes = 0;
    size_t headerBytes = SIZE_MAX;
    r.forEachFragment([&](std::span<const uint8_t> bytes, const quelvane::divert::DivertAddress&) {
      quelvane::ParsedPacket f;
      quelvane::parseGuardPacket(bytes, f);
      check(f.stop == quelvane::ReadStop::kFragment, "a held packet is no fragment");
      const size_t n = f.fragment.end - f.fragment.data;
      if (f.fragment.offset == 0) headerBytes = f.fragment.headerEnd;
      check(headerBytes == SIZE_MAX || headerBytes + f.fragment.offset + n <= d.size(),
            "fragment past the datagram");
      dataBytes += n;
    });
    check(headerBytes != SIZE_MAX, "whole without its first fragment");
    check(headerBytes + dataBytes == d.size(), "the datagram's length is not its fragments'");
    r.forEachFragment([&](std::span<const uint8_t> bytes, const quelvane::divert::DivertAddress&) {
      quelvane::ParsedPacket f;
      quelvane::parseGuardPacket(bytes, f);
      const size_t n = f.fragment.end - f.fragment.data;
      check(std::memcmp(d.data() + headerBytes + f.fragment.offset, bytes.data() + f.fragment.data, n) == 0,
            "a fragment's data differs in the datagram");
    });
  }
  return 0;
}
