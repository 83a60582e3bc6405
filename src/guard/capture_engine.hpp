// The contract every capture engine offers to the rest of the agent. It lives
// beside its consumer, the State, which reports the engine's status; the
// engines themselves (src/capture) build on the guard, never the other way.
#pragma once

#include <array>
#include <cstdint>

#include "guard/records.hpp"

namespace quelvane {

class RunContext;
class State;

// The answers sent to blocked DNS queries, by kind (nxdomain, null, refused,
// and the resets of TCP queries), and the answers that could not be built or
// sent.
struct DnsAnswerCounts {
  static constexpr std::array<const char*, 4> kKinds = {"nxdomain", "null", "refused", "reset"};
  std::array<uint64_t, 4> sent{};
  uint64_t failures = 0;
};

// What the capture engine's follower of DNS over TCP holds and has done.
struct TcpFollowerCounts {
  uint64_t connections = 0;         // followed now
  uint64_t connectionsTotal = 0;    // followed since the start
  uint64_t bytesHeld = 0;           // the room the connections' bytes take
  uint64_t droppedTableFull = 0;    // dropped and reset to make room for a new one
  uint64_t droppedUnjudged = 0;     // dropped and reset over their bound of unjudged bytes
  uint64_t segmentsGap = 0;         // not taken: beyond a gap
  uint64_t segmentsConflict = 0;    // refused: repeated bytes that differ from those judged
  uint64_t segmentsUnfollowed = 0;  // refused: data on a connection whose start was not seen
  uint64_t segmentsUrgent = 0;      // refused, their connection dropped: flagged urgent
};

// How the capture's finding of the program behind each packet went. Owners
// are looked up once per socket or flow and kept while it lives.
struct OwnerCounts {
  uint64_t found = 0;       // lookups that named the program
  uint64_t none = 0;        // lookups of packets that have no program on this host
  uint64_t failed = 0;      // lookups whose program could not be told (gone, or not readable)
  uint64_t bytes = 0;       // the room the kept owners take
  uint64_t bytesLimit = 0;  // the most they may take
};

// What the capture could not read, and how its putting together of IP
// fragments went.
struct CaptureReadCounts {
  // Packets dropped in block mode because they could not be read as far as
  // the policy's blocking rules look, by why the reading stopped.
  static constexpr std::array<const char*, 5> kReasons = {"ip_header", "ext_headers", "fragment", "transport",
                                                          "question"};
  std::array<uint64_t, 5> unreadable{};
  // Datagrams put together, or given up, by outcome.
  static constexpr std::array<const char*, 5> kOutcomes = {"whole", "overlap", "timeout", "evicted",
                                                           "invalid"};
  std::array<uint64_t, 5> datagrams{};
  uint64_t duplicateFragments = 0;
  // What the fragments of incomplete datagrams hold now.
  uint64_t heldBytes = 0, heldDatagrams = 0;
};

class CaptureEngine {
 public:
  virtual ~CaptureEngine() = default;

  // Opens the capture and, when that succeeds, starts the engine's own reading
  // thread, which hands its events to `state` until `ctx` is cancelled.
  // Returns the status at the moment Start returns. Both arguments must
  // outlive the reading thread (they live for the whole process).
  virtual CaptureStatus Start(RunContext& ctx, State& state) = 0;

  // A copy of the current status; callable from any thread at any time.
  virtual CaptureStatus Status() const = 0;

  // How many packets the capture has read since it started, relevant to
  // the guard or not; callable from any thread at any time.
  virtual uint64_t PacketsCaptured() const = 0;

  // The answers to blocked DNS queries so far; callable from any thread.
  // An engine that cannot answer reports none.
  virtual DnsAnswerCounts DnsAnswers() const { return {}; }

  // What the follower of DNS over TCP holds and has done; callable from any
  // thread. An engine without one reports zeros.
  virtual TcpFollowerCounts TcpFollowing() const { return {}; }
  // Its lookups of the programs behind packets and what it keeps of them;
  // callable from any thread. An engine that tells no owners reports zeros.
  virtual OwnerCounts Owners() const { return {}; }
  // What the capture could not read, and its reassembly; callable from
  // any thread. An engine that reads whole packets only reports none.
  virtual CaptureReadCounts Reading() const { return {}; }
};

}  // namespace quelvane
