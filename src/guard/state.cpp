#include "guard/state.hpp"

#include "guard/capture_engine.hpp"
#include "guard/json_writer.hpp"
#include "guard/unicode_text.hpp"

namespace quelvane {

State::State(std::string mode, std::string listen, StartTime started, AddressSet localIP,
             CaptureEngine* capture, bool countFigures)
    : mode_(std::move(mode)),
      runModeLower_(toLowerSimple(mode_)),
      listen_(std::move(listen)),
      policy_(std::make_shared<const PolicySnapshot>(defaultPolicy())),
      lists_(makeListSet({})),
      started_(started),
      capture_(capture),
      localIP_(std::move(localIP)),
      countFigures_(countFigures),
      stats_(TrafficStats::Options{
          TrafficStats::kQueueSlots, countFigures,
          countFigures ? std::function<EventJournal::View()>([this] { return journal(); }) : nullptr}) {
  constexpr size_t kScanAtMost = 16;
  if (localIP_.size() <= kScanAtMost) localList_.assign(localIP_.begin(), localIP_.end());
}

bool State::isLocal(const std::string& address) const {
  if (localList_.size() != localIP_.size()) return localIP_.contains(address);
  const size_t n = address.size();
  for (const std::string& local : localList_) {
    // Addresses of one length mostly differ in their last characters.
    if (local.size() == n && (n == 0 || local[n - 1] == address[n - 1]) &&
        std::char_traits<char>::compare(local.data(), address.data(), n) == 0) {
      return true;
    }
  }
  return false;
}

std::string_view State::directionOf(const std::string& src, const std::string& dst) const {
  const bool srcLocal = isLocal(src);
  const bool dstLocal = isLocal(dst);
  if (srcLocal) return dstLocal ? "local" : "outbound";
  return dstLocal ? "inbound" : "unknown";
}

std::string State::classifyDirection(const std::string& src, const std::string& dst) const {
  return std::string(directionOf(src, dst));
}

std::shared_ptr<const PolicySnapshot> State::policy() const {
  std::lock_guard lock(mu_);
  return policy_;
}

void State::setPolicy(std::shared_ptr<const PolicySnapshot> next) {
  std::lock_guard lock(mu_);
  // The old snapshot is released after the lock, when `next` goes out of scope.
  policy_.swap(next);
  ++policyInstalls_;
}

std::shared_ptr<const ListSet> State::lists() const {
  std::lock_guard lock(mu_);
  return lists_;
}

void State::setLists(std::shared_ptr<const ListSet> next) {
  if (!next) next = makeListSet({});
  std::lock_guard lock(mu_);
  // The old set is released after the lock, when `next` goes out of scope.
  lists_.swap(next);
}

std::pair<std::shared_ptr<const PolicySnapshot>, std::shared_ptr<const ListSet>> State::policyAndLists()
    const {
  std::lock_guard lock(mu_);
  return {policy_, lists_};
}

Event State::applyPolicy(Event event) const {
  const auto [snapshot, lists] = policyAndLists();
  snapshot->judge(event, runModeLower_, lists.get());
  return event;
}

std::pair<Event, bool> State::processEvent(Event event) {
  const bool blocked = process(event, nullptr, false);
  return {std::move(event), blocked};
}

bool State::processEventInPlace(Event& event, DnsAnswer* answer) { return process(event, answer, true); }

bool State::process(Event& event, DnsAnswer* answer, bool packetThread) {
  // This runs for every captured packet while the driver holds it: the
  // direction needs no lock (the address set never changes), the policy is
  // judged in place on a snapshot whose pointer is copied under the lock,
  // and the lock is taken again only when there is something to count or
  // record.
  event.Direction = directionOf(event.Src, event.Dst);
  const auto [snapshot, lists] = policyAndLists();
  const DnsAnswer dnsAnswer = snapshot->judge(event, runModeLower_, lists.get());
  if (answer) *answer = dnsAnswer;
  const std::string_view action = event.Action, protocol = event.Protocol;
  for (size_t i = 0; i < kVerdicts.size(); ++i) {
    if (action == kVerdicts[i]) {
      verdicts_[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  const bool blocked = action == "block";
  const bool isDNS = (protocol == "udp" || protocol == "tcp") && (event.DstPort == 53 || event.DstPort == 853);
  const bool named = isDNS && !event.DnsName.empty();
  if (named) dnsQueries_.fetch_add(1, std::memory_order_relaxed);
  // A DNS query that is let through and says nothing readable is the one
  // event that leaves no trace but its verdict count, and, handed over
  // here, in the figures. Every other event's figures are counted from the
  // journal, which the figures follow on their own thread.
  const bool recorded = !isDNS || named || action != "allow";
  if (countFigures_ && !recorded) {
    if (packetThread) {
      stats_.countOnPacketThread(event, blocked);
    } else {
      stats_.count(event, blocked);
    }
  }
  if (recorded) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (blocked) {
        ++blocked_;
        if (isDNS) ++dnsBlocked_;
      }
      const uint64_t seq = journal_.append(event);
      if (!isDNS) events_.append(event, seq);
      wake = wakeWanted_;
      wakeWanted_ = false;
    }
    if (wake) wakeEventWaiters();
  }
  return blocked;
}

EventLog::View State::recentEvents() const {
  std::lock_guard lock(mu_);
  return events_.view();
}

std::vector<Event> State::snapshotEvents() const {
  const EventLog::View view = recentEvents();
  std::vector<Event> out;
  out.reserve(view.size());
  view.forEach([&out](const Event& e) { out.push_back(e); });
  return out;
}

size_t State::clearEvents() {
  std::lock_guard lock(mu_);
  const size_t held = events_.size();
  events_.clear();
  clearedSeq_ = journal_.lastSeq();
  return held;
}

uint64_t State::lastSeq() const {
  std::lock_guard lock(mu_);
  return journal_.lastSeq();
}

EventJournal::View State::journal() const {
  std::lock_guard lock(mu_);
  return journal_.view();
}

uint64_t State::clearedSeq() const {
  std::lock_guard lock(mu_);
  return clearedSeq_;
}

void State::waitForEvents(uint64_t seq, std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& stop) {
  std::unique_lock wait(waitMu_);
  const uint64_t seen = wakeups_;
  if (stop.load()) return;
  wait.unlock();
  {
    std::lock_guard lock(mu_);
    if (journal_.lastSeq() != seq) return;
    wakeWanted_ = true;
  }
  // A wake-up between the check above and this wait shows in wakeups_.
  wait.lock();
  waitCv_.wait_until(wait, deadline, [&] { return wakeups_ != seen || stop.load(); });
}

void State::wakeEventWaiters() {
  {
    std::lock_guard lock(waitMu_);
    ++wakeups_;
  }
  waitCv_.notify_all();
}

State::Counters State::counters() const {
  const StatusValues status = statusValues();
  Counters c;
  c.blocked = static_cast<uint64_t>(status.blocked);
  c.dnsBlocked = static_cast<uint64_t>(status.dnsBlocked);
  c.eventsHeld = static_cast<uint64_t>(status.held);
  c.capture = status.capture;
  std::shared_ptr<const PolicySnapshot> policy;
  {
    std::lock_guard lock(mu_);
    c.eventsRecorded = journal_.lastSeq();
    c.policyInstalls = policyInstalls_;
    policy = policy_;
  }
  c.policyRules = policy->ruleCount();
  for (size_t i = 0; i < verdicts_.size(); ++i) c.verdicts[i] = verdicts_[i].load(std::memory_order_relaxed);
  c.dnsQueries = dnsQueries_.load(std::memory_order_relaxed);
  if (capture_) c.packetsCaptured = capture_->PacketsCaptured();
  if (capture_) c.dnsAnswers = capture_->DnsAnswers();
  if (capture_) c.tcp = capture_->TcpFollowing();
  if (capture_) c.owners = capture_->Owners();
  if (capture_) c.reading = capture_->Reading();
  return c;
}

State::StatusValues State::statusValues() const {
  StatusValues v;
  {
    std::lock_guard lock(mu_);
    v.held = static_cast<int64_t>(events_.size());
    v.blocked = blocked_;
    v.dnsBlocked = dnsBlocked_;
  }
  // The engine has its own lock; it is never taken while holding ours.
  v.capture = capture_ ? capture_->Status() : CaptureStatus{false, false, "fallback", "capture disabled"};
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_.monotonic);
  v.uptimeSeconds = static_cast<int64_t>(uptime.count());
  return v;
}

namespace {
constexpr std::string_view kStatusMessage =
    "WinDivert guard ready; block chỉ kích hoạt khi policy.mode=block và rule action=block";
}  // namespace

std::string State::statusJson() const {
  const StatusValues v = statusValues();
  // Written directly, keys in ascending byte order.
  static const std::string message = [] {
    std::string text;
    appendJsonString(text, kStatusMessage);
    return text;
  }();
  const auto boolean = [](bool b) { return b ? "true" : "false"; };
  std::string out;
  out.reserve(400);
  out += "{\"agent_running\":true,\"capture_enabled\":";
  out += boolean(v.capture.Enabled);
  out += ",\"dns_blocked\":";
  appendJsonInt(out, v.dnsBlocked);
  out += ",\"driver_level\":";
  out += boolean(v.capture.DriverLevel);
  out += ",\"last_error\":";
  appendJsonString(out, v.capture.LastError);
  out += ",\"message\":";
  out += message;
  out += ",\"mode\":";
  appendJsonString(out, mode_);
  out += ",\"ok\":true,\"packets_blocked\":";
  appendJsonInt(out, v.blocked);
  out += ",\"packets_captured\":";
  appendJsonInt(out, v.held);
  out += ",\"provider\":";
  appendJsonString(out, v.capture.Provider);
  out += ",\"uptime_seconds\":";
  appendJsonInt(out, v.uptimeSeconds);
  out.push_back('}');
  return out;
}

}  // namespace quelvane
