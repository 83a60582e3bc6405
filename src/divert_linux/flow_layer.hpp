// The flow layer of the Linux packet-divert layer: events "flow established"
// and "flow deleted", each naming the socket (its cookie as the endpoint id)
// and the process that made it, as the driver's flow layer names them.
//
// A flow is established for each socket of a local program whose outbound
// packet a network-layer handle of this process receives: the event is
// queued before Recv hands that packet over, so a reader of both handles
// finds it waiting. With the BPF probe, the flows of the packets the guard
// captures are also reported as the packets leave, and a waiting reader
// gets them at once: a sniffed copy is read after its packet has left, when
// a short-lived program may have closed its socket or ended. It is deleted when the socket is released (with
// the BPF probe), or when its ports are found in use by another socket, or when it is forgotten for room
// (socket_owners.hpp).
//
// Filters the flow layer accepts: the words true, false, outbound, inbound,
// ip, ipv6, tcp, udp, icmp, icmpv6, and localPort or remotePort followed by
// == or != and a port number, joined by and/&&, or/||, not/! and
// parentheses. Only outbound flows are reported: UDP and TCP over IPv4 and
// IPv6, and ICMP echo requests over IPv4 from a raw socket (ports 0).
//
// The mechanism is chosen by the environment variable QUELVANE_OWNERS when
// the first flow handle opens: "bpf" (the default; socket scan when the
// probe cannot be loaded), "scan", or "off" (the flow layer cannot be
// opened). The choice is written to standard error: "owners: bpf" or
// "owners: socket scan".
#pragma once

#include <cstdint>

namespace quelvane::nfdivert {

class FlowHandle;

// Opens a flow handle. Null with `error` set to an errno value: EINVAL for a
// filter outside the forms above, EOPNOTSUPP when owners are off.
FlowHandle* openFlowHandle(const char* filter, int& error);
// Waits for the next event and fills the address record (128 bytes).
// Returns 0 or an errno value.
int receiveFlowEvent(FlowHandle* handle, void* addr);
void closeFlowHandle(FlowHandle* handle);
// `handle` as a flow handle, or null when it is none. Every handle of the
// layer begins with a 64-bit number telling its kind.
// REQUIRES: `handle` points to at least 8 readable bytes.
FlowHandle* asFlowHandle(void* handle);

// True while a flow handle is open: network handles look owners up only then.
bool flowLayerOpen();
// Called by a network handle's Recv with each outbound packet before it is
// handed over: queues the events its flow brings.
void notePacket(const uint8_t* packet, uint32_t length);

}  // namespace quelvane::nfdivert
