#include "capture/flow_owners.hpp"

#include <cstring>

#include "capture/divert_address.hpp"

namespace quelvane {
namespace {

bool isIcmp(uint8_t protocol) { return protocol == 1 || protocol == 58; }

// A flow record's address: four 32-bit words, the lowest first, the last
// four bytes of the address in word 0.
std::array<uint8_t, 16> recordAddress(const divert::DivertAddress& a, size_t offset) {
  std::array<uint8_t, 16> out{};
  for (size_t w = 0; w < 4; ++w) {
    const uint32_t word = divert::addressWord(a, offset + 4 * w);
    const size_t at = 12 - 4 * w;
    out[at] = static_cast<uint8_t>(word >> 24);
    out[at + 1] = static_cast<uint8_t>(word >> 16);
    out[at + 2] = static_cast<uint8_t>(word >> 8);
    out[at + 3] = static_cast<uint8_t>(word);
  }
  return out;
}

uint16_t recordPort(const divert::DivertAddress& a, size_t offset) {
  return static_cast<uint16_t>(a.bytes[offset] | a.bytes[offset + 1] << 8);
}

void mappedIpv4(std::array<uint8_t, 16>& out, const uint8_t* v4) {
  out.fill(0);
  out[10] = out[11] = 0xff;
  std::memcpy(out.data() + 12, v4, 4);
}

uint64_t textBytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

// A node of an unordered_map or list beyond its value: the links and, for
// the map, the cached hash.
constexpr uint64_t kNodeLinks = 2 * sizeof(void*);
// An owner's shared control block with the owner in it.
constexpr uint64_t kOwnerBlock = sizeof(ProcessOwner) + 2 * sizeof(void*) + 2 * sizeof(uint32_t);

uint64_t ownerBytes(const ProcessOwner* o) {
  if (o == nullptr) return 0;
  return kOwnerBlock + textBytes(o->process) + textBytes(o->user) + textBytes(o->userId) +
         textBytes(o->service);
}

}  // namespace

bool FlowOwners::isKernel(uint32_t pid) {
#ifdef _WIN32
  return pid == 0 || pid == 4;
#else
  return pid == 0;
#endif
}

size_t FlowKeyHash::operator()(const FlowKey& k) const noexcept {
  // The addresses' last eight bytes (all of an IPv4 address, the interface
  // part of an IPv6 one), the ports and the protocol, each word multiplied
  // by its own odd constant and folded: a few instructions on the packet
  // path, and every input bit reaches the high half that is folded down.
  uint64_t local = 0, remote = 0;
  std::memcpy(&local, k.local.data() + 8, 8);
  std::memcpy(&remote, k.remote.data() + 8, 8);
  const uint64_t rest = uint64_t{k.localPort} | uint64_t{k.remotePort} << 16 | uint64_t{k.protocol} << 32;
  uint64_t h = local * 0x9e3779b97f4a7c15ull ^ remote * 0xc2b2ae3d27d4eb4full ^ rest * 0x165667b19e3779f9ull;
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  return static_cast<size_t>(h ^ (h >> 32));
}

std::optional<FlowKey> packetFlowKey(std::span<const uint8_t> packet, uint8_t protocol, uint16_t srcPort,
                                     uint16_t dstPort) {
  FlowKey key;
  if (packet.size() >= 20 && packet[0] >> 4 == 4) {
    mappedIpv4(key.local, packet.data() + 12);
    mappedIpv4(key.remote, packet.data() + 16);
  } else if (packet.size() >= 40 && packet[0] >> 4 == 6) {
    std::memcpy(key.local.data(), packet.data() + 8, 16);
    std::memcpy(key.remote.data(), packet.data() + 24, 16);
  } else {
    return std::nullopt;
  }
  key.protocol = protocol;
  if (!isIcmp(protocol)) {
    key.localPort = srcPort;
    key.remotePort = dstPort;
  }
  return key;
}

FlowRecord readFlowRecord(const divert::DivertAddress& addr) {
  FlowRecord r;
  r.event = addr.bytes[divert::kAddressEventOffset];
  r.endpointId = uint64_t{divert::addressWord(addr, divert::kFlowEndpointIdOffset)} |
                 uint64_t{divert::addressWord(addr, divert::kFlowEndpointIdOffset + 4)} << 32;
  r.pid = divert::addressWord(addr, divert::kFlowProcessIdOffset);
  r.key.local = recordAddress(addr, divert::kFlowLocalAddrOffset);
  r.key.remote = recordAddress(addr, divert::kFlowRemoteAddrOffset);
  r.key.protocol = addr.bytes[divert::kFlowProtocolOffset];
  if (!isIcmp(r.key.protocol)) {
    r.key.localPort = recordPort(addr, divert::kFlowLocalPortOffset);
    r.key.remotePort = recordPort(addr, divert::kFlowRemotePortOffset);
  }
  return r;
}

void FlowOwners::established(const FlowKey& key, uint64_t endpointId, uint32_t pid,
                             std::shared_ptr<const ProcessOwner> owner) {
  auto it = flows_.find(key);
  if (it == flows_.end()) {
    if (flows_.size() >= kMaxFlows) dropOldest();
    it = flows_.emplace(key, Flow{}).first;
    it->second.age = age_.insert(age_.end(), key);
  } else {
    ownerBytes_ -= ownerBytes(it->second.owner.get());
    age_.splice(age_.end(), age_, it->second.age);
  }
  Flow& f = it->second;
  f.endpointId = endpointId;
  f.pid = pid;
  f.owner = std::move(owner);
  ownerBytes_ += ownerBytes(f.owner.get());
  // Owners of long paths make the flows larger: the bytes have their own
  // bound, the newest flow always kept.
  while (flows_.size() > 1 && memoryBytes() > kMaxBytes) dropOldest();
}

void FlowOwners::dropOldest() {
  const auto oldest = flows_.find(age_.front());
  ownerBytes_ -= ownerBytes(oldest->second.owner.get());
  flows_.erase(oldest);
  age_.pop_front();
  ++dropped_;
}

void FlowOwners::deleted(const FlowKey& key, uint64_t endpointId) {
  const auto it = flows_.find(key);
  if (it == flows_.end() || it->second.endpointId != endpointId) return;
  ownerBytes_ -= ownerBytes(it->second.owner.get());
  age_.erase(it->second.age);
  flows_.erase(it);
}

FlowOwners::Found FlowOwners::find(const FlowKey& key, Event& event) const {
  const auto it = flows_.find(key);
  if (it == flows_.end()) return Found::kUnknown;
  const Flow& f = it->second;
  if (isKernel(f.pid)) return Found::kNoOwner;
  if (!f.owner) return Found::kFailed;
  // Assigned, not constructed: the event's strings keep their room from
  // packet to packet.
  event.Pid = f.owner->pid;
  event.Process = f.owner->process;
  event.User = f.owner->user;
  event.UserId = f.owner->userId;
  event.Service = f.owner->service;
  return Found::kOwner;
}

uint64_t FlowOwners::memoryBytes() const {
  const uint64_t perFlow = sizeof(std::pair<const FlowKey, Flow>) + kNodeLinks + sizeof(FlowKey) + kNodeLinks;
  return flows_.size() * perFlow + flows_.bucket_count() * sizeof(void*) + ownerBytes_;
}

}  // namespace quelvane
