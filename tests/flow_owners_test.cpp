#include "capture/flow_owners.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/divert_address.hpp"

namespace quelvane {
namespace {

using Bytes = std::vector<uint8_t>;

// A flow-layer record written byte by byte at the places the driver's
// documentation gives, not through the reader's own helpers.
struct Record {
  divert::DivertAddress a{};
  Record(uint8_t event, uint64_t endpoint, uint32_t pid, uint8_t protocol) {
    a.bytes[8] = divert::kLayerFlow;
    a.bytes[9] = event;
    for (int i = 0; i < 8; ++i) a.bytes[16 + i] = static_cast<unsigned char>(endpoint >> (8 * i));
    for (int i = 0; i < 4; ++i) a.bytes[32 + i] = static_cast<unsigned char>(pid >> (8 * i));
    a.bytes[72] = protocol;
  }
  // `address` in network order (16 bytes), stored as the record holds it:
  // four little-endian words, the one of the last four bytes first.
  Record& addresses(const Bytes& local, const Bytes& remote) {
    for (const auto& [at, addr] : {std::pair{36, local}, std::pair{52, remote}}) {
      for (int w = 0; w < 4; ++w) {
        const uint8_t* src = addr.data() + 12 - 4 * w;
        for (int i = 0; i < 4; ++i) a.bytes[at + 4 * w + i] = src[3 - i];
      }
    }
    return *this;
  }
  Record& ports(uint16_t local, uint16_t remote) {
    a.bytes[68] = static_cast<unsigned char>(local);
    a.bytes[69] = static_cast<unsigned char>(local >> 8);
    a.bytes[70] = static_cast<unsigned char>(remote);
    a.bytes[71] = static_cast<unsigned char>(remote >> 8);
    return *this;
  }
};

Bytes mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}
const Bytes kLocal6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
const Bytes kRemote6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};

Bytes ipv4Packet(uint8_t protocol) {
  Bytes p(28, 0);
  p[0] = 0x45;
  p[9] = protocol;
  const uint8_t addrs[8] = {10, 0, 0, 7, 198, 51, 100, 53};
  std::memcpy(p.data() + 12, addrs, 8);
  return p;
}
Bytes ipv6Packet(uint8_t protocol) {
  Bytes p(48, 0);
  p[0] = 0x60;
  p[6] = protocol;
  std::memcpy(p.data() + 8, kLocal6.data(), 16);
  std::memcpy(p.data() + 24, kRemote6.data(), 16);
  return p;
}

std::shared_ptr<const ProcessOwner> owner(uint32_t pid, std::string process, std::string service = "") {
  return std::make_shared<const ProcessOwner>(
      ProcessOwner{pid, std::move(process), "alice", "1000", std::move(service)});
}

// The key a packet gives is the key its flow's record gives, for each
// protocol and address family; ICMP flows match on addresses alone, since
// the driver's port fields hold the ICMP type and code there.
TEST(FlowOwnersTest, APacketFindsTheFlowItsRecordDescribes) {
  const struct {
    const char* what;
    Bytes packet;
    Record record;
    uint16_t srcPort, dstPort;
  } cases[] = {
      {"udp4", ipv4Packet(17),
       Record(1, 7, 42, 17).addresses(mapped(10, 0, 0, 7), mapped(198, 51, 100, 53)).ports(40001, 53), 40001,
       53},
      {"tcp6", ipv6Packet(6), Record(1, 7, 42, 6).addresses(kLocal6, kRemote6).ports(40002, 853), 40002, 853},
      {"icmp4", ipv4Packet(1),
       Record(1, 7, 42, 1).addresses(mapped(10, 0, 0, 7), mapped(198, 51, 100, 53)).ports(8, 0), 0, 0},
      {"icmp6", ipv6Packet(58), Record(1, 7, 42, 58).addresses(kLocal6, kRemote6).ports(128, 0), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FlowRecord r = readFlowRecord(c.record.a);
    EXPECT_EQ(r.event, divert::kEventFlowEstablished);
    EXPECT_EQ(r.endpointId, 7u);
    EXPECT_EQ(r.pid, 42u);
    const auto key =
        packetFlowKey(c.packet, c.packet[0] >> 4 == 4 ? c.packet[9] : c.packet[6], c.srcPort, c.dstPort);
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, r.key);
    EXPECT_EQ(FlowKeyHash{}(*key), FlowKeyHash{}(r.key));
    // Another local port, or another remote address, is another flow.
    if (r.key.protocol == 17) {
      EXPECT_FALSE(*packetFlowKey(c.packet, 17, c.srcPort + 1, c.dstPort) == r.key);
    }
    Bytes other = c.packet;
    other[other[0] >> 4 == 4 ? 19 : 39] ^= 1;
    EXPECT_FALSE(*packetFlowKey(other, r.key.protocol, c.srcPort, c.dstPort) == r.key);
  }
  EXPECT_FALSE(packetFlowKey(Bytes{0x45, 0}, 17, 1, 53));
}

// A flow's deletion forgets it only when it is the flow held: a port that
// another process reuses keeps the new owner whatever order the news comes.
TEST(FlowOwnersTest, OnlyTheFlowHeldIsForgotten) {
  FlowOwners flows;
  const FlowKey key = *packetFlowKey(ipv4Packet(17), 17, 40001, 53);
  Event e;
  flows.established(key, 1, 100, owner(100, "/usr/bin/old"));
  flows.established(key, 2, 200, owner(200, "/usr/bin/new"));
  flows.deleted(key, 1);  // the old flow's deletion, late
  ASSERT_EQ(flows.find(key, e), FlowOwners::Found::kOwner);
  EXPECT_EQ(e.Pid, 200u);
  EXPECT_EQ(e.Process, "/usr/bin/new");
  flows.deleted(key, 2);
  EXPECT_EQ(flows.find(key, e), FlowOwners::Found::kUnknown);
  EXPECT_EQ(flows.size(), 0u);
}

// What a known flow gives: its owner, with the service the owner names; a
// process that could not be read; or the kernel's flows, which have none.
TEST(FlowOwnersTest, AKnownFlowTellsWhatItsOwnerIs) {
  FlowOwners flows;
  const FlowKey a = *packetFlowKey(ipv4Packet(17), 17, 1, 53), b = *packetFlowKey(ipv4Packet(17), 17, 2, 53),
                c = *packetFlowKey(ipv4Packet(17), 17, 3, 53);
  flows.established(a, 1, 900, owner(900, "C:\\Windows\\System32\\svchost.exe", "Dnscache"));
  flows.established(b, 2, 901, nullptr);
  flows.established(c, 3, 0, nullptr);
  Event e;
  ASSERT_EQ(flows.find(a, e), FlowOwners::Found::kOwner);
  EXPECT_EQ(e.Service, "Dnscache");
  EXPECT_EQ(e.User, "alice");
  // The id too, which rules on "user" may name instead.
  EXPECT_EQ(e.UserId, "1000");
  Event untouched;
  EXPECT_EQ(flows.find(b, untouched), FlowOwners::Found::kFailed);
  EXPECT_EQ(flows.find(c, untouched), FlowOwners::Found::kNoOwner);
  EXPECT_EQ(untouched, Event{});
}

// The table never holds more than its bound, the oldest flow going first,
// and its memory figure follows what it holds.
TEST(FlowOwnersTest, TheTableIsBoundedOldestFirst) {
  FlowOwners flows;
  const auto keyOf = [](size_t i) {
    FlowKey k = *packetFlowKey(ipv4Packet(17), 17, static_cast<uint16_t>(i), 53);
    k.remote[14] = static_cast<uint8_t>(i >> 16);
    return k;
  };
  const auto path = std::string(40, 'p');  // a path of everyday length
  flows.established(keyOf(0), 0, 5, owner(5, path));
  const uint64_t one = flows.memoryBytes();
  EXPECT_GT(one, path.size());
  for (size_t i = 1; i <= FlowOwners::kMaxFlows; ++i) flows.established(keyOf(i), i, 5, owner(5, path));
  EXPECT_EQ(flows.size(), FlowOwners::kMaxFlows);
  EXPECT_EQ(flows.dropped(), 1u);
  Event e;
  EXPECT_EQ(flows.find(keyOf(0), e), FlowOwners::Found::kUnknown);
  EXPECT_EQ(flows.find(keyOf(1), e), FlowOwners::Found::kOwner);
  EXPECT_EQ(flows.find(keyOf(FlowOwners::kMaxFlows), e), FlowOwners::Found::kOwner);
  // A re-established flow is young again: the next to go is flow 2.
  flows.established(keyOf(1), 1, 5, owner(5, path));
  flows.established(keyOf(FlowOwners::kMaxFlows + 1), FlowOwners::kMaxFlows + 1, 5, owner(5, path));
  EXPECT_EQ(flows.find(keyOf(1), e), FlowOwners::Found::kOwner);
  EXPECT_EQ(flows.find(keyOf(2), e), FlowOwners::Found::kUnknown);
  EXPECT_LT(flows.memoryBytes(), FlowOwners::kMaxFlows * (one + 64));
  for (size_t i = 0; i <= FlowOwners::kMaxFlows + 1; ++i) flows.deleted(keyOf(i), i);
  EXPECT_EQ(flows.size(), 0u);
  EXPECT_LT(flows.memoryBytes(), one * 4096);  // only the buckets are left

  // Owners of long paths: the bound of bytes holds before the count's.
  FlowOwners big;
  const std::string longPath(64 * 1024, 'q');
  for (size_t i = 0; i < 1000; ++i) big.established(keyOf(i), i, 5, owner(5, longPath));
  EXPECT_LE(big.memoryBytes(), FlowOwners::kMaxBytes);
  EXPECT_GT(big.size(), 400u);
  EXPECT_LT(big.size(), 513u);
  EXPECT_EQ(big.find(keyOf(999), e), FlowOwners::Found::kOwner);
  EXPECT_EQ(big.find(keyOf(0), e), FlowOwners::Found::kUnknown);
}

}  // namespace
}  // namespace quelvane
