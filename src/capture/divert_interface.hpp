// The C interface of the packet-divert library (WinDivert.dll on Windows,
// libwindivert.so elsewhere): its four entry points and the values the agent
// passes them. The one place these are written down: the agent's loader, the
// Linux layer that implements them and the tests' stand-in library all
// include this header, so they cannot drift apart.
//
// Failure: Open returns null or invalidHandle(), Recv/Send/Close return 0; the
// reason is in the thread's last-error code (GetLastError() on Windows,
// errno elsewhere). The agent never links these functions: it looks them up
// by name in the library it loads at run time, as pointers of their types.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
void* WinDivertOpen(const char* filter, int layer, int16_t priority, uint64_t flags);
// REQUIRES: `addr` points to a DivertAddress, which the call fills.
int WinDivertRecv(void* handle, void* packet, uint32_t packetLen, uint32_t* recvLen, void* addr);
// REQUIRES: `addr` points to the DivertAddress the packet's receive filled.
int WinDivertSend(void* handle, const void* packet, uint32_t packetLen, uint32_t* sendLen,
                  const void* addr);
int WinDivertClose(void* handle);
}

namespace quelvane::divert {

// The layer argument of Open: packets at the network layer, or the flow
// layer's events (a flow established or deleted, with the process that owns
// it; no packets), which is opened with kFlagSniff | kFlagRecvOnly.
inline constexpr int kLayerNetwork = 0;
inline constexpr int kLayerFlow = 2;

// The flags argument of Open: no flag diverts (the caller re-injects what
// may pass), kFlagSniff hands over copies and leaves the packets alone.
inline constexpr uint64_t kFlagDivert = 0;
inline constexpr uint64_t kFlagSniff = 1;
// Receive only: Send on the handle fails. The flow layer requires it.
inline constexpr uint64_t kFlagRecvOnly = 4;

// The invalid handle value Open may return on failure: all bits set.
inline void* invalidHandle() { return reinterpret_cast<void*>(~uintptr_t{0}); }

// The record Recv fills about each packet and Send reads back. Its content
// belongs to the library; callers keep it as opaque bytes.
struct DivertAddress {
  alignas(8) unsigned char bytes[128];
};
static_assert(sizeof(DivertAddress) == 128, "the library fills and reads exactly 128 bytes");
static_assert(alignof(DivertAddress) == 8);

// The filter the agent opens its capture with, in the library's filter
// language: ICMP over IPv4 ("icmp"), DNS queries over UDP, TCP and TLS, and
// IP fragments ("fragment"), whose ports only the datagram they make shows.
inline constexpr char kGuardFilter[] =
    "icmp or udp.DstPort == 53 or tcp.DstPort == 53 or tcp.DstPort == 853 or fragment";

// The filter the agent opens the flow layer with: the flows of this host's
// programs whose packets the guard filter takes (ICMP, and DNS over UDP,
// TCP and TLS), so that their packets can be named after their owner.
inline constexpr char kFlowFilter[] =
    "outbound and (icmp or ((udp or tcp) and (remotePort == 53 or remotePort == 853)))";

}  // namespace quelvane::divert
