#include "capture/ip_reassembly.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelvane {
namespace {

using Bytes = std::vector<uint8_t>;
using Result = IpReassembly::Result;
using namespace std::chrono_literals;

// A UDP query to port 53 for a name long enough to be cut into a few
// fragments: 8 + 12 + 63 bytes of name and more.
Bytes udpQuery() {
  Bytes q = {0x9c, 0x40, 0, 53, 0, 0, 0, 0, 0xbe, 0xef, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const std::string label :
       {"a-rather-long-label-that-pushes-the-question-past-one-fragment", "ads", "example", "org"}) {
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  q[4] = static_cast<uint8_t>(q.size() >> 8);
  q[5] = static_cast<uint8_t>(q.size());
  return q;
}

struct Family {
  bool v6;
  // The datagram as the sender meant it, and one of its fragments.
  Bytes datagram() const {
    const Bytes payload = udpQuery();
    Bytes p;
    if (v6) {
      p = {0x60, 0, 0, 0, 0,    0, 17,   64,   0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0,
           0,    0, 0, 1, 0x20, 1, 0x0d, 0xb8, 0,    0, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0x35};
      p[5] = static_cast<uint8_t>(payload.size());
    } else {
      p = {0x45, 0, 0, 0, 0x12, 0x34, 0, 0, 64, 17, 0, 0, 192, 0, 2, 1, 198, 51, 100, 53};
      p[3] = static_cast<uint8_t>(20 + payload.size());
    }
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
  }
  Bytes fragment(uint32_t offset, uint32_t length, bool more, uint32_t id = 0x1234) const {
    Bytes d = datagram();
    const size_t header = v6 ? 40 : 20;
    Bytes p(d.begin(), d.begin() + static_cast<ptrdiff_t>(header));
    const uint32_t end = std::min<uint32_t>(offset + length, static_cast<uint32_t>(d.size() - header));
    if (v6) {
      p[6] = 44;
      const uint16_t v = static_cast<uint16_t>(offset | (more ? 1 : 0));
      p.insert(p.end(),
               {17, 0, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v), static_cast<uint8_t>(id >> 24),
                static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)});
    } else {
      const uint16_t v = static_cast<uint16_t>(offset / 8 | (more ? 0x2000 : 0));
      p[4] = static_cast<uint8_t>(id >> 8);
      p[5] = static_cast<uint8_t>(id);
      p[6] = static_cast<uint8_t>(v >> 8);
      p[7] = static_cast<uint8_t>(v);
    }
    for (uint32_t i = offset; i < end; ++i) p.push_back(d[header + i]);
    const size_t total = v6 ? p.size() - 40 : p.size();
    p[v6 ? 4 : 2] = static_cast<uint8_t>(total >> 8);
    p[v6 ? 5 : 3] = static_cast<uint8_t>(total);
    return p;
  }
};

divert::DivertAddress addressNumbered(uint8_t n) {
  divert::DivertAddress a{};
  a.bytes[0] = n;
  return a;
}

// Adds `packet` as the parser reads it.
Result add(IpReassembly& r, const Bytes& packet, uint8_t addr = 0,
           IpReassembly::Clock::time_point now = IpReassembly::Clock::time_point{}) {
  const ParsedPacket parsed = parseGuardPacket(packet);
  EXPECT_EQ(parsed.stop, ReadStop::kFragment);
  return r.add(packet, parsed.fragment, addressNumbered(addr), now);
}

// The datagram put together reads as the original: the same bytes but for
// IPv4's fragment fields and checksum.
void expectOriginal(const IpReassembly& r, const Family& f) {
  Bytes want = f.datagram();
  Bytes got(r.datagram().begin(), r.datagram().end());
  ASSERT_EQ(got.size(), want.size());
  if (!f.v6) {
    EXPECT_EQ(got[4], 0x12);
    got[10] = got[11] = 0;
    got[4] = got[5] = 0;
    want[4] = want[5] = 0;
  }
  EXPECT_EQ(got, want);
  const ParsedPacket parsed = parseGuardPacket(r.datagram());
  EXPECT_EQ(parsed.stop, ReadStop::kNone);
  EXPECT_EQ(parsed.event.DnsName,
            "a-rather-long-label-that-pushes-the-question-past-one-fragment.ads.example.org");
}

// Fragments in every order the kernels take, and the shapes they refuse:
// what each fragment's add returns, and the outcome counted.
TEST(IpReassembly, Sequences) {
  struct Piece {
    uint32_t offset, length;
    bool more;
    Result want;
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    IpReassembly::Outcome outcome;  // counted once at the end; kOutcomeCount: none
    size_t heldFragments = 0;       // passed on when whole
    uint64_t duplicates = 0;
  };
  const std::vector<Case> cases = {
      {"inOrder",
       {{0, 32, true, Result::kHeld}, {32, 32, true, Result::kHeld}, {64, 999, false, Result::kWhole}},
       IpReassembly::kWhole,
       3},
      {"reversed",
       {{64, 999, false, Result::kHeld}, {32, 32, true, Result::kHeld}, {0, 32, true, Result::kWhole}},
       IpReassembly::kWhole,
       3},
      {"questionInTheSecond",
       {{0, 16, true, Result::kHeld}, {16, 999, false, Result::kWhole}},
       IpReassembly::kWhole,
       2},
      {"duplicateLeftOut",
       {{0, 32, true, Result::kHeld},
        {0, 32, true, Result::kHeld},
        {8, 16, true, Result::kHeld},
        {32, 999, false, Result::kWhole}},
       IpReassembly::kWhole,
       2,
       2},
      {"overlapGivesUp",
       {{0, 32, true, Result::kHeld}, {24, 32, true, Result::kDropped}},
       IpReassembly::kOverlap},
      {"overlapThenRestNeverWhole",
       {{0, 32, true, Result::kHeld}, {16, 999, false, Result::kDropped}, {32, 999, false, Result::kHeld}},
       IpReassembly::kOverlap},
      {"overlapOfTheLast",
       {{32, 999, false, Result::kHeld}, {0, 40, true, Result::kDropped}},
       IpReassembly::kOverlap},
      {"notAMultipleOf8", {{0, 30, true, Result::kDropped}}, IpReassembly::kInvalid},
      {"secondLastDiffers",
       {{64, 999, false, Result::kHeld}, {32, 8, false, Result::kDropped}},
       IpReassembly::kInvalid},
      {"dataPastTheLast",
       {{8, 8, false, Result::kHeld}, {32, 8, true, Result::kDropped}},
       IpReassembly::kInvalid},
  };
  for (const bool v6 : {false, true}) {
    const Family f{v6};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (v6 ? " v6" : " v4"));
      IpReassembly r;
      uint8_t n = 0;
      for (const Piece& p : c.pieces) EXPECT_EQ(add(r, f.fragment(p.offset, p.length, p.more), ++n), p.want);
      const IpReassembly::Counts& counts = r.counts();
      for (size_t o = 0; o < IpReassembly::kOutcomeCount; ++o) {
        EXPECT_EQ(counts.datagrams[o], o == c.outcome ? 1u : 0u) << IpReassembly::kOutcomes[o];
      }
      EXPECT_EQ(counts.duplicates, c.duplicates);
      if (c.outcome == IpReassembly::kWhole) {
        expectOriginal(r, f);
        // Every fragment held, once, with its own address record.
        std::vector<uint8_t> addrs;
        r.forEachFragment(
            [&](std::span<const uint8_t>, const divert::DivertAddress& a) { addrs.push_back(a.bytes[0]); });
        EXPECT_EQ(addrs.size(), c.heldFragments);
        for (size_t i = 1; i < addrs.size(); ++i) EXPECT_LT(addrs[i - 1], addrs[i]);
        EXPECT_EQ(counts.heldDatagrams, 0u);
        r.release();
        EXPECT_EQ(counts.heldBytes, 0u);
        EXPECT_TRUE(r.datagram().empty());
      }
    }
  }
}

// Incomplete datagrams are given up after the kernels' time, IPv4 sooner.
TEST(IpReassembly, TimeLimit) {
  const auto t0 = IpReassembly::Clock::now();
  IpReassembly r;
  const Family v4{false}, v6{true};
  EXPECT_EQ(add(r, v4.fragment(0, 32, true), 1, t0), Result::kHeld);
  EXPECT_EQ(add(r, v6.fragment(0, 32, true), 1, t0), Result::kHeld);
  EXPECT_EQ(r.counts().heldDatagrams, 2u);
  EXPECT_EQ(add(r, v4.fragment(32, 999, false), 2, t0 + IpReassembly::kIPv4Timeout), Result::kHeld);
  EXPECT_EQ(r.counts().datagrams[IpReassembly::kTimeout], 1u);
  EXPECT_EQ(add(r, v6.fragment(32, 999, false), 2, t0 + IpReassembly::kIPv4Timeout), Result::kWhole);
  expectOriginal(r, v6);
  EXPECT_EQ(add(r, v6.fragment(0, 32, true, 7), 3, t0 + 30s), Result::kHeld);
  EXPECT_EQ(add(r, v6.fragment(32, 999, false, 7), 4, t0 + 30s + IpReassembly::kIPv6Timeout), Result::kHeld);
  // The IPv4 last fragment, then the first IPv6 one of id 7.
  EXPECT_EQ(r.counts().datagrams[IpReassembly::kTimeout], 3u);
  EXPECT_EQ(r.counts().heldDatagrams, 1u);
}

// However many datagrams or bytes a sender starts, the held ones stay within
// the bounds, the oldest given up first.
TEST(IpReassembly, BoundsGiveUpTheOldest) {
  const Family v4{false}, v6{true};
  IpReassembly r;
  for (uint32_t id = 0; id <= IpReassembly::kMaxDatagrams; ++id) {
    ASSERT_EQ(add(r, v4.fragment(0, 32, true, id)), Result::kHeld);
  }
  EXPECT_EQ(r.counts().heldDatagrams, IpReassembly::kMaxDatagrams);
  EXPECT_EQ(r.counts().datagrams[IpReassembly::kEvicted], 1u);
  // Datagram 0 went; the newest is still whole once its rest comes.
  EXPECT_EQ(add(r, v4.fragment(32, 999, false, 0)), Result::kHeld);
  EXPECT_EQ(add(r, v4.fragment(32, 999, false, IpReassembly::kMaxDatagrams)), Result::kWhole);

  // Large fragments: the byte bound is reached before the datagram bound.
  IpReassembly big;
  Bytes fragment = v6.fragment(0, 8, true);
  fragment.resize(1400);
  fragment[5] = static_cast<uint8_t>(fragment.size() - 40);
  fragment[4] = static_cast<uint8_t>((fragment.size() - 40) >> 8);
  for (uint32_t id = 0; id < 100; ++id) {
    for (uint32_t i = 0; i < 30; ++i) {
      const uint16_t v = static_cast<uint16_t>(i * 1352 | 1);
      fragment[42] = static_cast<uint8_t>(v >> 8);
      fragment[43] = static_cast<uint8_t>(v);
      fragment[47] = static_cast<uint8_t>(id);
      ASSERT_NE(add(big, fragment), Result::kWhole);
      ASSERT_LE(big.counts().heldBytes, IpReassembly::kMaxBytes);
    }
  }
  EXPECT_GT(big.counts().datagrams[IpReassembly::kEvicted], 0u);
  // Held up to the bound, less at most one datagram given up for room.
  EXPECT_GT(big.counts().heldBytes, IpReassembly::kMaxBytes - 30 * (1400 + IpReassembly::kFragmentOverhead));
}

}  // namespace
}  // namespace quelvane
