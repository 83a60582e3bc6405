#include "guard/state.hpp"

#include "capture/capture_engine.hpp"
#include "guard/unicode_text.hpp"

namespace quelvane {

State::State(std::string mode, std::string listen, StartTime started, AddressSet localIP,
             CaptureEngine* capture)
    : mode_(std::move(mode)),
      runModeLower_(toLowerSimple(mode_)),
      listen_(std::move(listen)),
      policy_(std::make_shared<const PolicySnapshot>(defaultPolicy())),
      started_(started),
      capture_(capture),
      localIP_(std::move(localIP)) {
  events_.reserve(kMaxEvents);
}

std::string State::classifyDirection(const std::string& src, const std::string& dst) const {
  bool srcLocal, dstLocal;
  {
    std::lock_guard lock(mu_);
    srcLocal = localIP_.contains(src);
    dstLocal = localIP_.contains(dst);
  }
  if (srcLocal) return dstLocal ? "local" : "outbound";
  return dstLocal ? "inbound" : "unknown";
}

std::shared_ptr<const PolicySnapshot> State::policy() const {
  std::lock_guard lock(mu_);
  return policy_;
}

void State::setPolicy(Policy policy) {
  auto next = std::make_shared<const PolicySnapshot>(std::move(policy));
  std::lock_guard lock(mu_);
  // The old snapshot is released after the lock, when `next` goes out of scope.
  policy_.swap(next);
}

Event State::applyPolicy(Event event) const {
  const auto snapshot = policy();
  snapshot->judge(event, runModeLower_);
  return event;
}

std::pair<Event, bool> State::processEvent(Event event) {
  event.Direction = classifyDirection(event.Src, event.Dst);
  event = applyPolicy(std::move(event));
  const bool blocked = event.Action == "block";
  const bool isDNS = (event.Protocol == "udp" || event.Protocol == "tcp") &&
                     (event.DstPort == 53 || event.DstPort == 853);
  {
    std::lock_guard lock(mu_);
    if (blocked) {
      ++blocked_;
      if (isDNS) ++dnsBlocked_;
    }
    if (!isDNS) {
      if (events_.size() < kMaxEvents) {
        events_.push_back(event);
      } else {
        events_[eventsHead_] = event;
        eventsHead_ = (eventsHead_ + 1) % kMaxEvents;
      }
    }
  }
  return {std::move(event), blocked};
}

std::vector<Event> State::snapshotEvents() const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  out.reserve(events_.size());
  out.insert(out.end(), events_.begin() + static_cast<ptrdiff_t>(eventsHead_), events_.end());
  out.insert(out.end(), events_.begin(), events_.begin() + static_cast<ptrdiff_t>(eventsHead_));
  return out;
}

size_t State::clearEvents() {
  std::vector<Event> removed;
  {
    std::lock_guard lock(mu_);
    removed.swap(events_);
    eventsHead_ = 0;
    events_.reserve(kMaxEvents);
  }
  return removed.size();
}

boost::json::object State::status() const {
  int64_t held, blocked, dnsBlocked;
  {
    std::lock_guard lock(mu_);
    held = static_cast<int64_t>(events_.size());
    blocked = blocked_;
    dnsBlocked = dnsBlocked_;
  }
  // The engine has its own lock; it is never taken while holding ours.
  const CaptureStatus capture =
      capture_ ? capture_->Status() : CaptureStatus{false, false, "fallback", "capture disabled"};
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - started_.monotonic);

  boost::json::object doc;
  doc["ok"] = true;
  doc["mode"] = mode_;
  doc["provider"] = capture.Provider;
  doc["driver_level"] = capture.DriverLevel;
  doc["capture_enabled"] = capture.Enabled;
  doc["agent_running"] = true;
  doc["packets_captured"] = held;
  doc["packets_blocked"] = blocked;
  doc["dns_blocked"] = dnsBlocked;
  doc["uptime_seconds"] = static_cast<int64_t>(uptime.count());
  doc["last_error"] = capture.LastError;
  doc["message"] =
      "WinDivert guard ready; block chỉ kích hoạt khi policy.mode=block và rule action=block";
  return doc;
}

}  // namespace quelvane
