// The one object every thread of the agent shares: run mode, current policy,
// recent events, block counters, the host's own addresses and the capture
// engine. Policy, events and counters are guarded by one mutex, taken for
// short critical sections and never across a call into another part.
// Readers of the policy (replaced whole, never changed) hold it only to copy a
// pointer, and so do readers of the events (event_log.hpp says how), so they
// never hold up the capture thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "guard/address_set.hpp"
#include "guard/event_log.hpp"
#include "guard/policy.hpp"
#include "guard/records.hpp"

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
  // State. The policy starts as the default policy.
  State(std::string mode, std::string listen, StartTime started, AddressSet localIP,
        CaptureEngine* capture);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The -mode value exactly as given, and lower-cased; both never change.
  const std::string& mode() const { return mode_; }
  const std::string& runModeLower() const { return runModeLower_; }
  const std::string& listen() const { return listen_; }

  // "outbound", "inbound", "local" or "unknown" by which of the two address
  // texts are this host's own.
  std::string classifyDirection(const std::string& src, const std::string& dst) const;

  // The event with Action set by the current policy (and Rule when a rule
  // matched). The policy is copied under the lock and evaluated without it.
  Event applyPolicy(Event event) const;

  // The single door into the state for every event: sets the direction,
  // judges it, counts blocks and records non-DNS events. Returns the judged
  // event and whether it is to be dropped (verdict "block").
  std::pair<Event, bool> processEvent(Event event);
  void addEvent(Event event) { processEvent(std::move(event)); }
  // processEvent without moving the event in and out, for the capture loop:
  // `event` becomes the judged event. Returns whether it is to be dropped.
  bool processEventInPlace(Event& event);

  // Recorded events, oldest first.
  std::vector<Event> snapshotEvents() const;
  // The same events without copying them (see EventLog::view).
  EventLog::View recentEvents() const;
  // Changes when the recorded events change; a view taken after reading it
  // holds at least those events (see EventLog::version).
  uint64_t eventsVersion() const { return events_.version(); }
  // Empties the event list (the counters stay) and returns how many it held.
  size_t clearEvents();

  std::shared_ptr<const PolicySnapshot> policy() const;
  // Replaces the stored policy as a whole.
  void setPolicy(Policy policy);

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

  // True when `address` is one of localIP_. Needs no lock: the set never
  // changes after construction.
  bool isLocal(const std::string& address) const;
  // "outbound", "inbound", "local" or "unknown".
  std::string_view directionOf(const std::string& src, const std::string& dst) const;

  // Replaced as a whole, never changed: readers copy the pointer under mu_
  // and evaluate without it.
  std::shared_ptr<const PolicySnapshot> policy_;  // guarded by mu_
  EventLog events_;  // appended, cleared and viewed under mu_
  const StartTime started_;
  CaptureEngine* const capture_;
  int64_t blocked_ = 0;     // guarded by mu_
  int64_t dnsBlocked_ = 0;  // guarded by mu_
  const AddressSet localIP_;
  // localIP_ again as a list when it is short (a host's handful of
  // addresses): scanning a few texts beats hashing the one looked up.
  std::vector<std::string> localList_;
};

}  // namespace quelvane
