// The flows the packet-divert library's flow layer reported, each with the
// program that owns it, so that a packet a program of this host sent is
// named by a hash probe on its addresses, ports and protocol.
//
// A flow's owner is looked up once, when the flow is established; a flow
// deleted is forgotten only when its endpoint id is the one held, so that a
// local port that another program reused never keeps the old owner. ICMP
// flows carry no ports the packets would show (the driver's port fields of
// an ICMP flow hold its type and code), so they are keyed by protocol and
// addresses alone: the latest ICMP flow between two addresses names the
// asker.
//
// The table holds at most kMaxFlows flows and kMaxBytes of memory (its
// nodes, buckets and the owners' texts, as memoryBytes counts them), the
// oldest established dropped first. Not thread-safe: the capture engine
// guards it with its own lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include "capture/divert_interface.hpp"
#include "guard/records.hpp"
#include "platform/process_owner.hpp"

namespace quelvane {

// A flow as seen from this host: the transport protocol, the local and the
// remote address (16 bytes, IPv4 as ::ffff:a.b.c.d, network byte order) and
// ports (zero for ICMP).
struct FlowKey {
  std::array<uint8_t, 16> local{};
  std::array<uint8_t, 16> remote{};
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  uint8_t protocol = 0;

  bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const noexcept;
};

// The key of the flow a packet belongs to, from its bytes (starting with the
// IP header) and its protocol and ports, for a packet this host sent (its
// source is the local end). Nullopt when the bytes hold no IP header.
std::optional<FlowKey> packetFlowKey(std::span<const uint8_t> packet, uint8_t protocol, uint16_t srcPort,
                                     uint16_t dstPort);

// What a flow-layer record tells.
struct FlowRecord {
  uint8_t event = 0;  // divert::kEventFlowEstablished or kEventFlowDeleted
  uint64_t endpointId = 0;
  uint32_t pid = 0;
  FlowKey key;
};
FlowRecord readFlowRecord(const divert::DivertAddress& addr);

class FlowOwners {
 public:
  static constexpr size_t kMaxFlows = 65536;
  static constexpr uint64_t kMaxBytes = uint64_t{32} << 20;

  // How a packet's owner was found.
  enum class Found : uint8_t {
    kOwner,    // its flow is known and so is its owner
    kFailed,   // its flow is known, its process could not be read
    kNoOwner,  // its flow is known and belongs to no program (the kernel's)
    kUnknown,  // no flow of its key is known (yet)
  };

  // Whether process id `pid` stands for the kernel: 0, and on Windows the
  // System process (4), which sends what drivers and the kernel send.
  static bool isKernel(uint32_t pid);

  // Records flow `key` established by `endpointId` for process `pid`, whose
  // owner is `owner` (null: it could not be read). A flow of the same key
  // held before is replaced. The oldest flow goes when the table is full.
  void established(const FlowKey& key, uint64_t endpointId, uint32_t pid,
                   std::shared_ptr<const ProcessOwner> owner);
  // Forgets flow `key` if the flow held under it is `endpointId`'s.
  void deleted(const FlowKey& key, uint64_t endpointId);

  // Finds the owner of `key`'s flow; for kOwner writes it into `event`
  // (Pid, Process, User, Service), and otherwise leaves `event` alone.
  Found find(const FlowKey& key, Event& event) const;
  bool known(const FlowKey& key) const { return flows_.count(key) != 0; }

  size_t size() const { return flows_.size(); }
  // The bytes the table holds: its nodes, buckets and the owners' texts.
  uint64_t memoryBytes() const;
  uint64_t dropped() const { return dropped_; }

 private:
  struct Flow {
    uint64_t endpointId = 0;
    uint32_t pid = 0;
    std::shared_ptr<const ProcessOwner> owner;
    std::list<FlowKey>::iterator age;  // its place in age_
  };
  void dropOldest();

  std::unordered_map<FlowKey, Flow, FlowKeyHash> flows_;
  std::list<FlowKey> age_;  // oldest first
  uint64_t ownerBytes_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace quelvane
