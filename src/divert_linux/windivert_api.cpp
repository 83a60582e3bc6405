// libwindivert.so: the packet-divert library's four C entry points over
// netfilter, so that the agent captures and blocks on Linux exactly as it
// does with the driver on Windows.
//
// Open installs the guard's nftables tables (guard_rules.hpp) and binds the
// socket their packets arrive on (packet_channel.hpp). In divert mode a
// packet waits in the kernel until it gets a verdict: Send of the packet it
// holds, unchanged, accepts it; a packet that was not sent back before the
// next Recv is dropped. Send of any other packet injects it as a new one, as
// the driver does (packet_injector.hpp), while the held packet still waits.
// An injected packet that the guard's rules take comes back into the queue:
// Recv knows it by its bytes (injected_packets.hpp) and lets it pass without
// handing it over, so it waits only for the packets queued before it.
// Recv fills the address record's documented fields that matter on Linux
// (divert_address.hpp): Sniffed, Outbound, Loopback, IPv6 and the interface
// index.
// The flow layer (flow_layer.hpp), opened with the sniff and receive-only
// flags, reports the flows of the packets that network handles receive and
// the processes that own them; its Recv returns no packet bytes.
// Failures return 0 (Open: the invalid handle) with errno
// set, so callers read the system's own message for them. The priority
// argument is checked against the driver's range and otherwise unused: the
// chains have one fixed priority. Close requires that no other call on the
// handle is in progress.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "capture/divert_address.hpp"
#include "capture/divert_interface.hpp"
#include "divert_linux/flow_layer.hpp"
#include "divert_linux/guard_rules.hpp"
#include "divert_linux/injected_packets.hpp"
#include "divert_linux/packet_channel.hpp"
#include "divert_linux/packet_injector.hpp"

namespace quelvane::nfdivert {
namespace {

// The driver's range of priorities.
constexpr int16_t kPriorityLimit = 30000;

constexpr uint8_t kHookOutput = 3;

struct Handle {
  static constexpr uint64_t kMagic = 0x7175656c76616e65;

  uint64_t magic = kMagic;
  bool divert = false;
  std::unique_ptr<PacketChannel> channel;
  std::unique_ptr<GuardRules> rules;
  std::unique_ptr<PacketInjector> injector;  // divert only
  // The loopback devices' indexes: a packet on one is flagged Loopback.
  std::vector<uint32_t> loopbacks;

  std::mutex mu;
  bool pending = false;    // guarded by mu: a received packet still waits for its verdict
  uint32_t pendingId = 0;  // guarded by mu
  // guarded by mu: the bytes of the packet that waits, as Recv handed them
  // over, to know it again when it is sent back.
  std::vector<uint8_t> held;
  uint32_t heldLength = 0;
  InjectedPackets injected;  // guarded by mu: sent here, may come back into the queue
};

// The indexes of the namespace's loopback devices, which exist from its
// creation on (lo cannot be removed).
std::vector<uint32_t> loopbackIndexes() {
  std::vector<uint32_t> found;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return found;
  if (struct if_nameindex* names = if_nameindex()) {
    for (const struct if_nameindex* n = names; n->if_index != 0; ++n) {
      ifreq request{};
      std::strncpy(request.ifr_name, n->if_name, IFNAMSIZ - 1);
      if (ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_LOOPBACK) != 0) {
        found.push_back(n->if_index);
      }
    }
    if_freenameindex(names);
  }
  ::close(fd);
  return found;
}

// The record of a received packet: the driver's fields, all else zero. As
// with the driver, a packet between two of the host's own addresses is
// outbound and loopback (the input chains skip the loopback devices).
void fillAddress(void* addr, const ChannelPacket& packet, bool sniffed,
                 const std::vector<uint32_t>& loopbacks) {
  divert::DivertAddress a{};
  const bool outbound = packet.hook == kHookOutput;
  const uint32_t interface = outbound ? packet.outInterface : packet.inInterface;
  setAddressFlag(a, divert::kAddressSniffed, sniffed);
  setAddressFlag(a, divert::kAddressOutbound, outbound);
  setAddressFlag(a, divert::kAddressLoopback,
                 std::find(loopbacks.begin(), loopbacks.end(), interface) != loopbacks.end());
  setAddressFlag(a, divert::kAddressIPv6, packet.length > 0 && (packet.data[0] >> 4) == 6);
  setAddressWord(a, divert::kAddressIfIdxOffset, interface);
  std::memcpy(addr, &a, sizeof a);
}

Handle* handleOf(void* handle) {
  auto* h = static_cast<Handle*>(handle);
  if (h == nullptr || handle == divert::invalidHandle() || h->magic != Handle::kMagic) return nullptr;
  return h;
}

FlowHandle* flowHandleOf(void* handle) {
  return handle == nullptr || handle == divert::invalidHandle() ? nullptr : asFlowHandle(handle);
}

int failWith(int error) {
  errno = error;
  return 0;
}

// The one filter this layer knows how to install at the network layer is the
// agent's guard filter.
void* open(const char* filter, int layer, int16_t priority, uint64_t flags) {
  if (layer == divert::kLayerFlow && priority >= -kPriorityLimit && priority <= kPriorityLimit &&
      flags == (divert::kFlagSniff | divert::kFlagRecvOnly)) {
    int error = 0;
    if (FlowHandle* h = openFlowHandle(filter, error)) return h;
    errno = error;
    return divert::invalidHandle();
  }
  if (filter == nullptr || std::strcmp(filter, divert::kGuardFilter) != 0 || layer != divert::kLayerNetwork ||
      priority < -kPriorityLimit || priority > kPriorityLimit ||
      (flags != divert::kFlagDivert && flags != divert::kFlagSniff)) {
    errno = EINVAL;
    return divert::invalidHandle();
  }
  int error = 0;
  try {
    auto handle = std::make_unique<Handle>();
    handle->divert = flags == divert::kFlagDivert;
    handle->loopbacks = loopbackIndexes();
    if (handle->divert) {
      handle->injector = PacketInjector::open(error);
      if (!handle->injector) {
        errno = error;
        return divert::invalidHandle();
      }
      handle->held.resize(0xffff);
    }
    // The queue or group is bound first: a live agent holds it, and so is
    // never mistaken for the leftover of a killed one that the rules replace.
    handle->channel = PacketChannel::open(handle->divert ? ChannelKind::kQueue : ChannelKind::kLog, error);
    if (handle->channel) {
      handle->rules = GuardRules::install(handle->divert ? RuleKind::kDivert : RuleKind::kSniff, error);
      if (handle->rules) return handle.release();
      // Binding took the privilege nftables asks for too, so a refusal now
      // means the tables belong to another running capture.
      if (error == EPERM) error = EBUSY;
    }
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  }
  errno = error;
  return divert::invalidHandle();
}

int recv(void* handle, void* packet, uint32_t packetLen, uint32_t* recvLen, void* addr) {
  if (FlowHandle* flows = flowHandleOf(handle)) {
    if (const int error = receiveFlowEvent(flows, addr)) return failWith(error);
    if (recvLen != nullptr) *recvLen = 0;
    return 1;
  }
  Handle* h = handleOf(handle);
  if (h == nullptr) return failWith(EINVAL);
  if (h->divert) {
    // The previous packet was not sent back: it was judged to be dropped.
    std::lock_guard lock(h->mu);
    if (h->pending) {
      h->pending = false;
      if (const int error = h->channel->verdict(h->pendingId, false)) return failWith(error);
    }
  }
  ChannelPacket received;
  for (;;) {
    if (const int error = h->channel->next(received)) return failWith(error);
    if (!h->divert) break;
    std::lock_guard lock(h->mu);
    // A packet this layer injected passes at once; it was judged when it
    // was made.
    if (!h->injected.empty() &&
        h->injected.take(received.data, received.length, InjectedPackets::Clock::now())) {
      if (const int error = h->channel->verdict(received.id, true)) return failWith(error);
      continue;
    }
    h->pending = true;
    h->pendingId = received.id;
    h->heldLength = std::min<uint32_t>(received.length, static_cast<uint32_t>(h->held.size()));
    if (h->heldLength != 0) std::memcpy(h->held.data(), received.data, h->heldLength);
    break;
  }

  // The flow's event is queued before its packet is handed over, so that a
  // reader of both rarely waits for the owner.
  if (received.hook == kHookOutput && flowLayerOpen()) notePacket(received.data, received.length);

  // A packet longer than the buffer is cut to it; a verdict still applies to
  // the whole packet.
  const uint32_t copied = packet == nullptr ? 0 : std::min(received.length, packetLen);
  if (copied != 0) std::memcpy(packet, received.data, copied);
  if (recvLen != nullptr) *recvLen = copied;
  if (addr != nullptr) fillAddress(addr, received, !h->divert, h->loopbacks);
  return 1;
}

bool remember(Handle& h, const uint8_t* packet, uint32_t length) {
  std::lock_guard lock(h.mu);
  try {
    h.injected.add(packet, length, InjectedPackets::Clock::now());
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

int send(void* handle, const void* packet, uint32_t packetLen, uint32_t* sendLen, const void* addr) {
  Handle* h = handleOf(handle);
  // A copy has nothing waiting for it, and a sniffing handle sends nothing.
  if (h == nullptr || addr == nullptr || packet == nullptr || !h->divert) return failWith(EINVAL);
  divert::DivertAddress a;
  std::memcpy(&a, addr, sizeof a);
  if (addressFlag(a, divert::kAddressSniffed)) return failWith(EINVAL);
  {
    std::lock_guard lock(h->mu);
    // The packet that waits, sent back as it came, is passed by its verdict.
    if (h->pending && packetLen == h->heldLength && std::memcmp(packet, h->held.data(), packetLen) == 0) {
      h->pending = false;
      if (const int error = h->channel->verdict(h->pendingId, true)) return failWith(error);
      if (sendLen != nullptr) *sendLen = packetLen;
      return 1;
    }
  }
  // Remembered before it is sent: the queue may deliver it to a Recv on
  // another thread before the send returns. One that cannot be remembered
  // still goes out, and is judged like any other packet should it come
  // back.
  const auto* bytes = static_cast<const uint8_t*>(packet);
  const bool remembered = InjectedPackets::mayComeBack(bytes, packetLen) && remember(*h, bytes, packetLen);
  if (const int error = h->injector->send(bytes, packetLen, addressWord(a, divert::kAddressIfIdxOffset))) {
    if (remembered) {
      std::lock_guard lock(h->mu);
      h->injected.take(bytes, packetLen, InjectedPackets::Clock::now());
    }
    return failWith(error);
  }
  if (sendLen != nullptr) *sendLen = packetLen;
  return 1;
}

int close(void* handle) {
  if (FlowHandle* flows = flowHandleOf(handle)) {
    closeFlowHandle(flows);
    return 1;
  }
  Handle* h = handleOf(handle);
  if (h == nullptr) return failWith(EINVAL);
  const int error = h->rules->remove();
  h->magic = 0;
  delete h;  // closing the channel drops a packet that still waits
  return error == 0 ? 1 : failWith(error);
}

}  // namespace
}  // namespace quelvane::nfdivert

#define QUELVANE_EXPORT extern "C" __attribute__((visibility("default")))

QUELVANE_EXPORT void* WinDivertOpen(const char* filter, int layer, int16_t priority, uint64_t flags) {
  return quelvane::nfdivert::open(filter, layer, priority, flags);
}

QUELVANE_EXPORT int WinDivertRecv(void* handle, void* packet, uint32_t packetLen, uint32_t* recvLen,
                                  void* addr) {
  return quelvane::nfdivert::recv(handle, packet, packetLen, recvLen, addr);
}

QUELVANE_EXPORT int WinDivertSend(void* handle, const void* packet, uint32_t packetLen, uint32_t* sendLen,
                                  const void* addr) {
  return quelvane::nfdivert::send(handle, packet, packetLen, sendLen, addr);
}

QUELVANE_EXPORT int WinDivertClose(void* handle) { return quelvane::nfdivert::close(handle); }
