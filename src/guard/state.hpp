// The one object every thread of the agent shares: run mode, current policy,
// recent events, block counters, the host's own addresses and the capture
// engine. Policy, events and counters are guarded by one mutex, taken for
// short critical sections and never across a call into another part.
// Readers of the policy (replaced whole, never changed) hold it only to copy a
// pointer, and so do readers of the events (event_log.hpp says how), so they
// never hold up the capture thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "guard/address_set.hpp"
#include "guard/capture_engine.hpp"
#include "guard/event_journal.hpp"
#include "guard/event_log.hpp"
#include "guard/name_lists.hpp"
#include "guard/policy.hpp"
#include "guard/records.hpp"
#include "guard/traffic_stats.hpp"

namespace quelvane {

class CaptureEngine;

// Wall-clock and monotonic readings taken together at start-up.
struct StartTime {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point monotonic;
  static StartTime now() { return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()}; }
};

class State {
 public:
  static constexpr size_t kMaxEvents = EventLog::kCapacity;

  // `capture` may be null (no engine attached); when set it must outlive the
  // State. The policy starts as the default policy. Without `countFigures`
  // GET /stats's figures stay empty: for measuring what they cost.
  State(std::string mode, std::string listen, StartTime started, AddressSet localIP, CaptureEngine* capture,
        bool countFigures = true);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The -mode value exactly as given, and lower-cased; both never change.
  const std::string& mode() const { return mode_; }
  const std::string& runModeLower() const { return runModeLower_; }
  const std::string& listen() const { return listen_; }
  const StartTime& started() const { return started_; }

  // "outbound", "inbound", "local" or "unknown" by which of the two address
  // texts are this host's own.
  std::string classifyDirection(const std::string& src, const std::string& dst) const;

  // The event with Action set by the current policy (and Rule when a rule
  // matched). The policy is copied under the lock and evaluated without it.
  Event applyPolicy(Event event) const;

  // The single door into the state for every event: sets the direction,
  // judges it, counts blocks and records it: in the journal, with the next
  // seq, unless it is a DNS event judged "allow" whose question could not
  // be read; in the list of GET /events as well unless it is a DNS event.
  // Returns the judged event and whether it is to be dropped (verdict
  // "block").
  std::pair<Event, bool> processEvent(Event event);
  void addEvent(Event event) { processEvent(std::move(event)); }
  // processEvent without moving the event in and out, for the capture loop:
  // `event` becomes the judged event. Returns whether it is to be dropped;
  // when `answer` is given, it receives how a dropped DNS query is to be
  // answered (PolicySnapshot::judge).
  bool processEventInPlace(Event& event, DnsAnswer* answer = nullptr);

  // Recorded events, oldest first.
  std::vector<Event> snapshotEvents() const;
  // The same events without copying them (see EventLog::view).
  EventLog::View recentEvents() const;
  // Changes when the recorded events change; a view taken after reading it
  // holds at least those events (see EventLog::version).
  uint64_t eventsVersion() const { return events_.version(); }
  // Empties the event list (the counters stay) and returns how many it held.
  size_t clearEvents();

  // The seq of the newest recorded event; 0 before the first.
  uint64_t lastSeq() const;
  // The journal's events, cleared or not: for a reader that follows every
  // event (see EventJournal).
  EventJournal::View journal() const;
  // The seq of the newest event recorded before the latest clear (0 before
  // the first clear): the events up to it are no longer held for a reader
  // that starts late, though they stay in the journal.
  uint64_t clearedSeq() const;
  // Returns once an event newer than `seq` has been recorded (at once if
  // one has), at `deadline`, or once `stop` is true (set before calling
  // wakeEventWaiters). The recording thread pays for a wake-up only while
  // someone waits here.
  void waitForEvents(uint64_t seq, std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& stop);
  void wakeEventWaiters();

  std::shared_ptr<const PolicySnapshot> policy() const;
  // Replaces the stored policy as a whole.
  void setPolicy(std::shared_ptr<const PolicySnapshot> policy);
  void setPolicy(const Policy& policy) { setPolicy(std::make_shared<const PolicySnapshot>(policy)); }

  // The block lists in force, which the policy's "dns_list" rules name;
  // never null (no list at first). Replaced as a whole, like the policy.
  std::shared_ptr<const ListSet> lists() const;
  void setLists(std::shared_ptr<const ListSet> lists);

  // What GET /metrics reports of the state (and of the capture engine).
  struct Counters {
    uint64_t packetsCaptured = 0;  // read by the capture engine
    DnsAnswerCounts dnsAnswers;    // sent by the capture engine
    TcpFollowerCounts tcp;         // the capture engine's follower of DNS over TCP
    OwnerCounts owners;            // the capture engine's owners of packets
    CaptureReadCounts reading;     // of the capture engine
    uint64_t blocked = 0, dnsBlocked = 0;
    uint64_t dnsQueries = 0;  // judged DNS events whose question was read
    // Judged events by verdict, in the order of kVerdicts.
    std::array<uint64_t, 4> verdicts{};
    uint64_t eventsRecorded = 0;  // the newest seq
    uint64_t eventsHeld = 0;
    uint64_t policyInstalls = 0;
    uint64_t policyRules = 0;
    CaptureStatus capture;
  };
  static constexpr std::array<std::string_view, 4> kVerdicts = {"allow", "log", "block", "block-dry-run"};
  Counters counters() const;

  // The figures of GET /stats, fed with every judged event: they follow the
  // journal, and take the events it does not record from process().
  TrafficStats& trafficStats() { return stats_; }

  // The status document of GET /status as JSON, keys in ascending byte
  // order as the JSON writer puts them, written without building an object.
  std::string statusJson() const;

 private:
  mutable std::mutex mu_;
  const std::string mode_;
  const std::string runModeLower_;
  const std::string listen_;
  // What the status document reports, read as its algorithm says.
  struct StatusValues {
    int64_t held = 0, blocked = 0, dnsBlocked = 0, uptimeSeconds = 0;
    CaptureStatus capture;
  };
  StatusValues statusValues() const;

  // processEventInPlace; `packetThread` says whether the figures may take
  // the caller for the packet thread (the API's threads never are).
  bool process(Event& event, DnsAnswer* answer, bool packetThread);

  // True when `address` is one of localIP_. Needs no lock: the set never
  // changes after construction.
  bool isLocal(const std::string& address) const;
  // "outbound", "inbound", "local" or "unknown".
  std::string_view directionOf(const std::string& src, const std::string& dst) const;

  // Replaced as a whole, never changed: readers copy the pointer under mu_
  // and evaluate without it.
  std::shared_ptr<const PolicySnapshot> policy_;  // guarded by mu_
  std::shared_ptr<const ListSet> lists_;          // guarded by mu_; never null
  // Both pointers, copied under one lock.
  std::pair<std::shared_ptr<const PolicySnapshot>, std::shared_ptr<const ListSet>> policyAndLists() const;
  EventJournal journal_;  // appended and viewed under mu_
  EventLog events_;  // appended, cleared and viewed under mu_
  uint64_t clearedSeq_ = 0;  // guarded by mu_
  bool wakeWanted_ = false;  // guarded by mu_: someone waits in waitForEvents
  // The waiters' own lock: the recording thread takes it only to wake them.
  std::mutex waitMu_;
  std::condition_variable waitCv_;
  uint64_t wakeups_ = 0;  // guarded by waitMu_
  const StartTime started_;
  CaptureEngine* const capture_;
  int64_t blocked_ = 0;     // guarded by mu_
  int64_t dnsBlocked_ = 0;  // guarded by mu_
  uint64_t policyInstalls_ = 0;  // guarded by mu_
  // By kVerdicts; atomic because judging a DNS query that is let through
  // takes no lock.
  std::array<std::atomic<uint64_t>, 4> verdicts_{};
  std::atomic<uint64_t> dnsQueries_{0};
  const AddressSet localIP_;
  const bool countFigures_;
  // Its own lock and queue, taken without mu_; it takes mu_ (after its
  // lock) to view the journal. Declared after journal_ and mu_, which its
  // counting thread reads until it is destroyed.
  TrafficStats stats_;
  // localIP_ again as a list when it is short (a host's handful of
  // addresses): scanning a few texts beats hashing the one looked up.
  std::vector<std::string> localList_;
};

}  // namespace quelvane
