// The capture engine over the packet-divert library: opens a network-layer
// capture with the guard filter and runs one reading thread that hands every
// relevant packet to the State. In run mode "block" the capture diverts:
// every packet not judged "block" is re-injected, a blocked one is dropped by
// not re-injecting it, and a blocked DNS query that a program of this host
// sent is answered at once as its rule says (dns_answer.hpp). In every other
// mode it only sniffs copies.
// Fragments of an IP datagram are put together (ip_reassembly.hpp) and the
// datagram judged as a whole; in block mode they are held until then, and
// pass, each as received, only if it passes. A packet that cannot be read
// as far as the policy's blocking looks is not passed in block mode.
// Failures are never returned to anyone: they are kept in the status for
// GET /status, and those of answers are counted and logged.
//
// Beside the capture it opens the library's flow layer, read on a thread of
// its own, which names the program behind each flow (flow_owners.hpp): a
// judged packet that a program of this host sent carries that program in
// its event. A packet whose flow is not known yet (flow events and packets
// arrive in no fixed order) is parked, for at most kFlowWait, and judged
// once its flow comes or without an owner after that; the packets behind it
// go on meanwhile, except those of the same flow, which keep their order.
// In block mode a parked packet is held until it is judged; in the other
// modes only its event waits. A library without the flow layer leaves
// packets without owners, as before.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "capture/divert_interface.hpp"
#include "capture/flow_owners.hpp"
#include "guard/capture_engine.hpp"
#include "guard/policy.hpp"

namespace quelvane {

class DivertLibrary;
class IpReassembly;
struct DnsAnswerPacket;
struct ParsedPacket;
class TcpFollower;
struct TcpReset;

class WinDivertEngine final : public CaptureEngine {
 public:
  // An engine in the not-started status. It loads the packet-divert library
  // from `libraryDir`, or from the agent's own directory when that is empty.
  explicit WinDivertEngine(std::filesystem::path libraryDir = {});
  ~WinDivertEngine() override;
  WinDivertEngine(const WinDivertEngine&) = delete;
  WinDivertEngine& operator=(const WinDivertEngine&) = delete;

  // Loads the library and opens the capture (flags: divert in run mode
  // "block" ignoring case, sniff otherwise); on success starts the detached
  // capture thread. Returns the status at that moment.
  // REQUIRES: `ctx`, `state` and this engine outlive the capture thread,
  // which ends only after `ctx` is cancelled and one more receive returns.
  CaptureStatus Start(RunContext& ctx, State& state) override;

  CaptureStatus Status() const override;
  uint64_t PacketsCaptured() const override { return packetsRead_.load(std::memory_order_relaxed); }

  DnsAnswerCounts DnsAnswers() const override;
  TcpFollowerCounts TcpFollowing() const override;
  CaptureReadCounts Reading() const override;

  // Replaces the status as a whole; returns `st`.
  CaptureStatus setStatus(CaptureStatus st);

  // Where the engine writes its log lines (none until set).
  // REQUIRES: called before Start.
  void setLog(std::function<void(std::string_view)> log) { log_ = std::move(log); }

  // At most one log line a minute about answers that failed.
  static constexpr std::chrono::minutes kAnswerFailureLogInterval{1};

  // The longest a packet waits for its flow to be reported, and the most
  // packets that wait at once (beyond it a packet goes on at once, without
  // an owner).
  static constexpr std::chrono::milliseconds kFlowWait{50};
  static constexpr size_t kMaxParked = 1024;

  // How the owners of packets were found: once per flow established (its
  // process named, not readable, or the kernel's), and once per judged
  // packet of this host whose flow did not come in time (none); and what
  // the flows held take. All zero while the flow layer is not open.
  OwnerCounts Owners() const override;

 private:
  void captureLoop(std::shared_ptr<DivertLibrary> library, void* handle, RunContext& ctx,
                   State& state);
  // Builds and sends the answer to a blocked query; counts what became of it.
  void answerQuery(DivertLibrary& library, void* handle, std::span<const uint8_t> query,
                   const ParsedPacket& parsed, DnsAnswer answer, const divert::DivertAddress& addr,
                   DnsAnswerPacket& buffer);
  void answerFailed(std::string_view why);
  // Judges every DNS message the TCP segment `packet` (to port 53)
  // completes, each as an event of its own, or the segment as one event
  // without a name when it completes none; in block mode resets what must
  // be reset. Returns whether the segment is withheld (not passed on).
  bool followTcp(DivertLibrary& library, void* handle, std::span<const uint8_t> packet, ParsedPacket& parsed,
                 const divert::DivertAddress& addr, State& state, bool divert, DnsAnswerPacket& buffer);
  // Resets a followed connection: the server, as from the asker, and when
  // `asker`, the asker too, as from the server.
  void resetBothWays(DivertLibrary& library, void* handle, const TcpReset& reset, DnsAnswerPacket& buffer,
                     bool asker);
  // Judges a parsed packet; returns whether it is to be dropped, and sets
  // `answer` for a blocked query. In block mode (`divert`) a packet read
  // short of what the policy's blocking looks at is dropped, and counted.
  bool judge(State& state, ParsedPacket& parsed, bool divert, DnsAnswer& answer);
  // Judges a whole packet, or a datagram put together from its fragments:
  // DNS over TCP through the follower, anything else by judge(). In block
  // mode sends what its verdict asks for (an answer, resets). Returns
  // whether it is to be passed on (never in sniff mode).
  bool judgeWhole(DivertLibrary& library, void* handle, std::span<const uint8_t> packet, ParsedPacket& parsed,
                  const divert::DivertAddress& addr, State& state, bool divert, DnsAnswerPacket& answerBuffer);
  // Hands a fragment to the reassembly; once its datagram is whole, judges
  // it and, in block mode, passes its fragments or answers it.
  void reassemble(DivertLibrary& library, void* handle, std::span<const uint8_t> fragment,
                  const ParsedPacket& parsed, const divert::DivertAddress& addr, State& state, bool divert,
                  DnsAnswerPacket& answerBuffer);

  // Reads the flow layer into flows_ until `ctx` is cancelled.
  void flowLoop(std::shared_ptr<DivertLibrary> library, void* flowHandle, RunContext& ctx);
  // Judges parked packets once their flow is known or their wait is over.
  void parkedLoop(std::shared_ptr<DivertLibrary> library, void* handle, RunContext& ctx, State& state);
  // Names the owner of a judged packet this host sent in its event, or,
  // when `mayPark` and its flow is not known yet (or a packet of its flow
  // waits), parks it and returns true. REQUIRES: ownersMu_ held.
  bool attributeOwner(std::span<const uint8_t> packet, ParsedPacket& parsed,
                      const divert::DivertAddress& addr, bool mayPark);
  void countOwner(FlowOwners::Found found);
  void publishFlowFigures();  // REQUIRES: ownersMu_ held

  mutable std::mutex mu_;
  CaptureStatus status_;  // guarded by mu_
  std::atomic<uint64_t> packetsRead_{0};  // written by the capture thread only
  // Written by the capture thread only, by the kinds of DnsAnswerCounts.
  std::array<std::atomic<uint64_t>, 4> answersSent_{};
  std::atomic<uint64_t> answerFailures_{0};
  // Written by the capture thread only: CaptureReadCounts' figures.
  std::array<std::atomic<uint64_t>, 5> unreadable_{};
  std::array<std::atomic<uint64_t>, 5> datagrams_{};
  std::atomic<uint64_t> duplicateFragments_{0}, heldBytes_{0}, heldDatagrams_{0};
  // The capture thread's own: the reassembly, made at the first fragment,
  // and the whole datagram parsed into the same way as each packet.
  std::unique_ptr<IpReassembly> reassembly_;
  std::unique_ptr<ParsedPacket> whole_;
  // The capture thread's own: when it last logged a failed answer, and how
  // many failed since.
  std::chrono::steady_clock::time_point lastFailureLog_{};
  bool failureLogged_ = false;
  uint64_t failuresUnlogged_ = 0;
  std::function<void(std::string_view)> log_;
  const std::filesystem::path libraryDir_;
  // Made by Start (under mu_), used by the capture thread; its counts are
  // read from any thread.
  std::unique_ptr<TcpFollower> follower_;

  // The owners of flows, set by Start when the flow layer opens, and never
  // after. While it is set, ownersMu_ guards the flows and the parked
  // packets, and is held while a packet is judged and passed on, so that
  // the capture thread and the thread that judges parked packets take
  // turns (the follower, the reassembly and the answers' counts are then
  // shared between them).
  std::unique_ptr<FlowOwners> flows_;
  // Set by Start once both the flow thread and the parked packets' thread
  // run; only then do packets look for, or wait for, their flow.
  std::atomic<bool> ownersOn_{false};
  std::mutex ownersMu_;
  std::condition_variable parkedChanged_;  // a packet parked, or a flow came
  struct Parked {
    std::vector<uint8_t> bytes;
    divert::DivertAddress addr{};
    FlowKey key;
    std::chrono::steady_clock::time_point deadline;
  };
  std::deque<Parked> parked_;  // guarded by ownersMu_, oldest first
  // Written under ownersMu_: found, none, failed; the flows' bytes.
  std::array<std::atomic<uint64_t>, 3> ownerLookups_{};
  std::atomic<uint64_t> flowBytes_{0};
};

// An engine in the not-started status that loads the library from the
// agent's own directory.
std::unique_ptr<WinDivertEngine> NewWinDivertEngine();

}  // namespace quelvane
