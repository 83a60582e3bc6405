// The owner of an outbound packet: the socket that sent it and the process
// behind that socket, found once per flow and kept while the socket lives.
//
// A packet leads to its socket through the kernel's socket diagnostics
// (its addresses and ports give the socket's cookie, inode and user). The
// socket leads to its process by one of two mechanisms:
//   bpf   the OwnerProbe records each socket's creator as it is made,
//         reports the first packet each socket sends on a flow as it
//         leaves, and reports its release, so a flow's owner holds exactly
//         until its socket is gone, without a system call per packet, and
//         is known even when the socket or its program is gone by the time
//         a copy of the packet is read;
//   scan  the process is found by the socket's inode among the open files
//         of /proc, newest processes of the socket's user first, stopping
//         at the first match; each packet checks its socket's cookie again.
// A socket is always known by its cookie, never by its port alone, so a
// new socket that reuses a port never inherits the old one's owner.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quelvane::nfdivert {

// A flow as the packets of one socket show it, from this host's side.
struct FlowTuple {
  uint8_t protocol = 0;  // IPPROTO_UDP, IPPROTO_TCP or IPPROTO_ICMP
  bool v6 = false;
  std::array<uint8_t, 16> local{};  // network order; IPv4 in the first four bytes
  std::array<uint8_t, 16> remote{};
  uint16_t localPort = 0;  // host order; 0 for ICMP
  uint16_t remotePort = 0;
  bool operator==(const FlowTuple&) const = default;
};

struct Flow {
  FlowTuple tuple;
  uint64_t endpoint = 0;  // the socket's cookie
  uint32_t pid = 0;       // the process that made the socket
  uint32_t inode = 0;     // the socket's inode
};

// Reads the flow of an outbound packet (from its IP header on). False for
// anything but UDP and TCP over IPv4 or IPv6 and ICMP echo requests over
// IPv4, and for fragments after the first.
bool outboundTuple(const uint8_t* packet, uint32_t length, FlowTuple& tuple);

class SocketOwners {
 public:
  enum class Mechanism { kBpf, kScan };
  // The flows kept at once; the oldest is forgotten first. About 120 bytes
  // each with the indexes, so at most about 2 MB.
  static constexpr size_t kMaxFlows = 16384;

  // With `mechanism` kBpf, falls back to kScan when the probe cannot be
  // loaded; `why` then holds the reason. Returns null with `error` set when
  // the socket diagnostics cannot be opened.
  static std::unique_ptr<SocketOwners> open(Mechanism mechanism, std::string& why, int& error);

  ~SocketOwners();
  SocketOwners(const SocketOwners&) = delete;
  SocketOwners& operator=(const SocketOwners&) = delete;

  Mechanism mechanism() const { return probe_ ? Mechanism::kBpf : Mechanism::kScan; }

  enum class Found { kKnown, kNew, kNone };
  // The flow of an outbound packet with `tuple`. kNew the first time a flow is
  // seen, kNone when its socket or process cannot be told. Flows found to
  // have ended (their sockets released, or forgotten for room) are appended
  // to `ended`, flows seen for the first time (this one when kNew, and
  // those the probe reported) to `fresh`. REQUIRES: one caller at a time.
  Found find(const FlowTuple& tuple, Flow& flow, std::vector<Flow>& ended, std::vector<Flow>& fresh);

  // Takes in the flows the probe reported, appending them to `fresh`, and
  // forgets the flows of released sockets, appending them to `ended` (bpf
  // only).
  void collect(std::vector<Flow>& ended, std::vector<Flow>& fresh);

  // Readable (poll) when the probe reported flows that collect() takes in;
  // -1 without the probe.
  int reportsFd() const;

  size_t flowCount() const;

 private:
  struct State;
  SocketOwners();
  // Keeps `flow`, forgetting the oldest for room (appended to `ended`).
  void remember(const Flow& flow, std::vector<Flow>& ended);

  std::unique_ptr<class OwnerProbe> probe_;
  std::unique_ptr<State> state_;
};

const char* mechanismName(SocketOwners::Mechanism m);

}  // namespace quelvane::nfdivert
