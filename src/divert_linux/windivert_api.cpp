// libwindivert.so: the packet-divert library's four C entry points over
// netfilter, so that the agent captures and blocks on Linux exactly as it
// does with the driver on Windows.
//
// Open installs the guard's nftables tables (guard_rules.hpp) and binds the
// socket their packets arrive on (packet_channel.hpp). In divert mode a
// packet waits in the kernel until it gets a verdict: Send accepts the packet
// the address names, and a packet that was not sent back before the next
// Recv is dropped. Failures return 0 (Open: the invalid handle) with errno
// set, so callers read the system's own message for them. The priority
// argument is checked against the driver's range and otherwise unused: the
// chains have one fixed priority. Close requires that no other call on the
// handle is in progress.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "capture/divert_interface.hpp"
#include "divert_linux/guard_rules.hpp"
#include "divert_linux/packet_channel.hpp"

namespace quelvane::nfdivert {
namespace {

// The driver's range of priorities.
constexpr int16_t kPriorityLimit = 30000;

// What Recv writes at the start of the caller's address record (the rest is
// zeroed) and Send reads back.
struct Address {
  static constexpr uint32_t kMagic = 0x716c766e;
  uint32_t magic;
  uint32_t packetId;  // divert: the id the verdict names
  uint8_t hook;       // 1 input, 3 output
  uint8_t sniffed;    // 1: a copy, nothing waits for a verdict
};
static_assert(sizeof(Address) <= sizeof(divert::DivertAddress));

struct Handle {
  static constexpr uint64_t kMagic = 0x7175656c76616e65;

  uint64_t magic = kMagic;
  bool divert = false;
  std::unique_ptr<PacketChannel> channel;
  std::unique_ptr<GuardRules> rules;

  std::mutex mu;
  bool pending = false;    // guarded by mu: a received packet still waits for its verdict
  uint32_t pendingId = 0;  // guarded by mu
};

Handle* handleOf(void* handle) {
  auto* h = static_cast<Handle*>(handle);
  if (h == nullptr || handle == divert::invalidHandle() || h->magic != Handle::kMagic) return nullptr;
  return h;
}

int failWith(int error) {
  errno = error;
  return 0;
}

// The one filter this layer knows how to install is the agent's guard filter.
void* open(const char* filter, int layer, int16_t priority, uint64_t flags) {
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
  if (const int error = h->channel->next(received)) return failWith(error);

  // A packet longer than the buffer is cut to it; a verdict still applies to
  // the whole packet.
  const uint32_t copied = packet == nullptr ? 0 : std::min(received.length, packetLen);
  if (copied != 0) std::memcpy(packet, received.data, copied);
  if (recvLen != nullptr) *recvLen = copied;
  if (addr != nullptr) {
    Address a{Address::kMagic, received.id, received.hook, static_cast<uint8_t>(h->divert ? 0 : 1)};
    std::memset(addr, 0, sizeof(divert::DivertAddress));
    std::memcpy(addr, &a, sizeof a);
  }
  if (h->divert) {
    std::lock_guard lock(h->mu);
    h->pending = true;
    h->pendingId = received.id;
  }
  return 1;
}

int send(void* handle, uint32_t packetLen, uint32_t* sendLen, const void* addr) {
  Handle* h = handleOf(handle);
  if (h == nullptr || addr == nullptr || !h->divert) return failWith(EINVAL);
  Address a;
  std::memcpy(&a, addr, sizeof a);
  if (a.magic != Address::kMagic || a.sniffed != 0) return failWith(EINVAL);
  {
    std::lock_guard lock(h->mu);
    // Only the packet that waits can be passed on; an older one has already
    // been dropped.
    if (!h->pending || h->pendingId != a.packetId) return failWith(EINVAL);
    h->pending = false;
    if (const int error = h->channel->verdict(a.packetId, true)) return failWith(error);
  }
  if (sendLen != nullptr) *sendLen = packetLen;
  return 1;
}

int close(void* handle) {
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

// The packet's bytes are not read: the verdict passes the packet the kernel
// holds, which the agent never changes.
QUELVANE_EXPORT int WinDivertSend(void* handle, const void* /*packet*/, uint32_t packetLen, uint32_t* sendLen,
                                  const void* addr) {
  return quelvane::nfdivert::send(handle, packetLen, sendLen, addr);
}

QUELVANE_EXPORT int WinDivertClose(void* handle) { return quelvane::nfdivert::close(handle); }
