// What the Linux packet-divert layer remembers of its own injected packets,
// to know them again when its rules hand them back: only exact copies, once
// each, for a short time, within bounds.
#include "divert_linux/injected_packets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelvane::nfdivert {
namespace {

using Clock = InjectedPackets::Clock;

std::vector<uint8_t> bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// IPv4 from 192.0.2.1 to 192.0.2.2: `protocol`, flags and fragment offset
// `fragment`, then `transport`.
std::vector<uint8_t> ipv4(const std::string& protocol, const std::string& transport,
                          const std::string& fragment = "4000") {
  return bytes("45000000abcd" + fragment + "40" + protocol + "0000c0000201c0000202" + transport);
}
std::vector<uint8_t> ipv6(const std::string& next, const std::string& transport) {
  return bytes("600000000000" + next + "40" + "20010db8000000000000000000000001" +
               "20010db8000000000000000000000002" + transport);
}

TEST(InjectedPacketsTest, OnlyWhatTheGuardsRulesTakeMayComeBack) {
  const struct {
    std::vector<uint8_t> packet;
    bool back;
  } cases[] = {
      {ipv4("11", "c93a0035000c0000"), true},                   // UDP to 53
      {ipv4("06", "c93a0035000000000000000050040000"), true},   // TCP reset to 53
      {ipv4("06", "c93a0355000000000000000050040000"), true},   // TCP to 853
      {ipv4("11", "0035c93a000c0000"), false},                  // an answer from 53
      {ipv4("11", "c93a0355000c0000"), false},                  // UDP to 853
      {ipv4("06", "0035c93a000000000000000050040000"), false},  // a reset from 53
      {ipv4("01", "00000000"), true},                           // ICMP
      {ipv4("11", "0035c93a000c0000", "2000"), true},           // a first fragment
      {ipv4("11", "", "0010"), true},                           // a later fragment
      {ipv4("11", "c93a"), true},                               // no whole ports
      {ipv4("2f", "00000800"), false},                          // GRE
      {ipv6("11", "c93a0035000c0000"), true},
      {ipv6("11", "0035c93a000c0000"), false},
      {ipv6("3a", "8000000000000000"), false},  // ICMPv6
      {ipv6("00", "1100000000000000"), true},   // a hop-by-hop header
      {bytes("45"), true},
      {bytes(""), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(InjectedPackets::mayComeBack(c.packet.data(), static_cast<uint32_t>(c.packet.size())), c.back)
        << "case " << i;
  }
}

TEST(InjectedPacketsTest, KnowsEachPacketOnceByItsBytesAsTheKernelDeliversThem) {
  InjectedPackets table;
  const auto now = Clock::now();
  std::vector<uint8_t> sent = ipv4("06", "c93a0035000000010000000050040000");
  sent[4] = sent[5] = 0;  // no identification: the kernel picks one
  table.add(sent.data(), static_cast<uint32_t>(sent.size()), now);

  // What the queue shows: total length, identification and checksum filled in.
  std::vector<uint8_t> queued = sent;
  queued[3] = static_cast<uint8_t>(queued.size());
  queued[4] = 0x12;
  queued[5] = 0x34;
  queued[10] = 0xbe;
  queued[11] = 0xef;
  // Any other byte, or another length, is another packet.
  for (const size_t at : {size_t{0}, size_t{8}, size_t{12}, size_t{19}, queued.size() - 1}) {
    std::vector<uint8_t> other = queued;
    other[at] ^= 1;
    EXPECT_FALSE(table.take(other.data(), static_cast<uint32_t>(other.size()), now)) << at;
  }
  EXPECT_FALSE(table.take(queued.data(), static_cast<uint32_t>(queued.size() - 1), now));
  EXPECT_TRUE(table.take(queued.data(), static_cast<uint32_t>(queued.size()), now));
  // Once only: a copy sent again by anyone is judged like any packet.
  EXPECT_FALSE(table.take(queued.data(), static_cast<uint32_t>(queued.size()), now));
  EXPECT_TRUE(table.empty());

  // An identification the sender chose is compared.
  sent[4] = 0x56;
  table.add(sent.data(), static_cast<uint32_t>(sent.size()), now);
  EXPECT_FALSE(table.take(queued.data(), static_cast<uint32_t>(queued.size()), now));
  queued[4] = 0x56;
  queued[5] = 0;
  EXPECT_TRUE(table.take(queued.data(), static_cast<uint32_t>(queued.size()), now));

  // IPv6: every byte.
  const std::vector<uint8_t> v6 = ipv6("11", "c93a0035000c0000");
  table.add(v6.data(), static_cast<uint32_t>(v6.size()), now);
  std::vector<uint8_t> v6Other = v6;
  v6Other[1] = 1;  // flow label
  EXPECT_FALSE(table.take(v6Other.data(), static_cast<uint32_t>(v6Other.size()), now));
  EXPECT_TRUE(table.take(v6.data(), static_cast<uint32_t>(v6.size()), now));
}

TEST(InjectedPacketsTest, ForgetsWhatDoesNotComeBackInTimeAndStaysWithinItsBounds) {
  InjectedPackets table;
  const auto start = Clock::now();
  std::vector<uint8_t> packet = ipv4("11", "c93a0035000c0000");
  table.add(packet.data(), static_cast<uint32_t>(packet.size()), start);
  EXPECT_FALSE(
      table.take(packet.data(), static_cast<uint32_t>(packet.size()), start + InjectedPackets::kLifetime));
  EXPECT_TRUE(table.empty());

  // More packets than the bound: the oldest are forgotten first.
  for (uint32_t i = 0; i < InjectedPackets::kMaxPackets + 2; ++i) {
    packet[12] = static_cast<uint8_t>(i >> 8);
    packet[13] = static_cast<uint8_t>(i);
    table.add(packet.data(), static_cast<uint32_t>(packet.size()), start);
  }
  for (const uint32_t i : {0u, 1u, 2u, static_cast<uint32_t>(InjectedPackets::kMaxPackets + 1)}) {
    packet[12] = static_cast<uint8_t>(i >> 8);
    packet[13] = static_cast<uint8_t>(i);
    EXPECT_EQ(table.take(packet.data(), static_cast<uint32_t>(packet.size()), start), i >= 2) << i;
  }

  // More bytes than the bound: likewise.
  InjectedPackets large;
  std::vector<uint8_t> big(InjectedPackets::kMaxBytes / 2 + 1, 0x45);
  large.add(big.data(), static_cast<uint32_t>(big.size()), start);
  big[100] = 0;
  large.add(big.data(), static_cast<uint32_t>(big.size()), start);
  EXPECT_TRUE(large.take(big.data(), static_cast<uint32_t>(big.size()), start));
  EXPECT_TRUE(large.empty());
}

}  // namespace
}  // namespace quelvane::nfdivert
