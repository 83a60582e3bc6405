#include "divert_linux/flow_layer.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "capture/divert_address.hpp"
#include "divert_linux/socket_owners.hpp"

namespace quelvane::nfdivert {

namespace {

// Events a reader has not taken yet; the oldest are dropped past it.
constexpr size_t kMaxQueuedEvents = 16384;
// How often a waiting reader looks for released sockets while no packet
// brings them (milliseconds).
constexpr int kReleasePoll = 100;

struct FlowEvent {
  Flow flow;
  bool established = true;
};

// What a filter is judged on.
struct FlowFacts {
  bool outbound = true;
  bool v6 = false;
  uint8_t protocol = 0;
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
};

// A filter of the forms flow_layer.hpp lists, judged word by word.
class FlowFilter {
 public:
  // False when `text` is not of those forms.
  static bool parse(const char* text, FlowFilter& filter) {
    filter.words_.clear();
    for (const char* p = text; *p != '\0';) {
      if (std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
      } else if ((p[0] == '=' || p[0] == '!') && p[1] == '=') {
        filter.words_.emplace_back(p, 2);
        p += 2;
      } else if (*p == '(' || *p == ')' || *p == '!') {
        filter.words_.emplace_back(1, *p++);
      } else if ((p[0] == '&' && p[1] == '&') || (p[0] == '|' && p[1] == '|')) {
        filter.words_.emplace_back(p[0] == '&' ? "and" : "or");
        p += 2;
      } else if (std::isalnum(static_cast<unsigned char>(*p))) {
        std::string word;
        while (std::isalnum(static_cast<unsigned char>(*p))) word += *p++;
        filter.words_.push_back(word == "not" ? "!" : word);
      } else {
        return false;
      }
    }
    size_t at = 0;
    bool ok = true;
    filter.any(at, FlowFacts{}, ok);
    return ok && at == filter.words_.size() && !filter.words_.empty();
  }

  bool matches(const FlowFacts& f) const {
    size_t at = 0;
    bool ok = true;
    return any(at, f, ok) && ok;
  }

 private:
  bool any(size_t& at, const FlowFacts& f, bool& ok) const {
    bool result = all(at, f, ok);
    while (ok && at < words_.size() && words_[at] == "or") result = all(++at, f, ok) || result;
    return result;
  }
  bool all(size_t& at, const FlowFacts& f, bool& ok) const {
    bool result = one(at, f, ok);
    while (ok && at < words_.size() && words_[at] == "and") result = one(++at, f, ok) && result;
    return result;
  }
  bool one(size_t& at, const FlowFacts& f, bool& ok) const {
    if (at >= words_.size()) return ok = false;
    const std::string& w = words_[at++];
    if (w == "!") return !one(at, f, ok);
    if (w == "(") {
      const bool result = any(at, f, ok);
      if (at >= words_.size() || words_[at] != ")") return ok = false;
      ++at;
      return result;
    }
    if (w == "true") return true;
    if (w == "false") return false;
    if (w == "outbound") return f.outbound;
    if (w == "inbound") return !f.outbound;
    if (w == "ip") return !f.v6;
    if (w == "ipv6") return f.v6;
    if (w == "tcp") return f.protocol == IPPROTO_TCP;
    if (w == "udp") return f.protocol == IPPROTO_UDP;
    if (w == "icmp") return !f.v6 && f.protocol == IPPROTO_ICMP;
    if (w == "icmpv6") return f.v6 && f.protocol == IPPROTO_ICMPV6;
    if (w == "localPort" || w == "remotePort")
      return port(at, w == "localPort" ? f.localPort : f.remotePort, ok);
    return ok = false;
  }
  // The rest of "localPort == N" or "remotePort != N" after the field.
  bool port(size_t& at, uint16_t value, bool& ok) const {
    if (at + 1 >= words_.size() || (words_[at] != "==" && words_[at] != "!=")) return ok = false;
    const bool equal = words_[at] == "==";
    const std::string& number = words_[at + 1];
    at += 2;
    if (number.empty() || number.size() > 5 ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(number) > 65535) {
      return ok = false;
    }
    return (value == std::stoul(number)) == equal;
  }

  std::vector<std::string> words_;
};

}  // namespace

class FlowHandle {
 public:
  static constexpr uint64_t kMagic = 0x666c6f776c617972;
  uint64_t magic = kMagic;
  FlowFilter filter;
  std::deque<FlowEvent> events;  // guarded by the hub's mutex
  int wake = -1;                 // an eventfd, written as events are queued

  ~FlowHandle() {
    if (wake >= 0) ::close(wake);
  }
};

namespace {

// The flow layer's state, shared by every handle of the process.
struct Hub {
  std::mutex mu;
  std::vector<FlowHandle*> handles;  // guarded by mu
  std::atomic<bool> open{false};

  // Used by one network handle's Recv at a time, or by a waiting reader.
  std::mutex ownersMu;
  std::unique_ptr<SocketOwners> owners;  // guarded by ownersMu
  std::vector<Flow> ended;               // guarded by ownersMu: scratch
  std::vector<Flow> fresh;               // guarded by ownersMu: scratch

  // REQUIRES: mu held.
  void deliver(const Flow& flow, bool established) {
    const FlowFacts facts{true, flow.tuple.v6, flow.tuple.protocol, flow.tuple.localPort,
                          flow.tuple.remotePort};
    for (FlowHandle* h : handles) {
      if (!h->filter.matches(facts)) continue;
      try {
        if (h->events.size() >= kMaxQueuedEvents) h->events.pop_front();
        h->events.push_back(FlowEvent{flow, established});
      } catch (const std::bad_alloc&) {
        continue;
      }
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(h->wake, &one, sizeof one);
    }
  }
  // REQUIRES: ownersMu held. Queues what `ended` and `fresh` hold: a
  // socket's old flow ends before its new one is established.
  void publish() {
    if (ended.empty() && fresh.empty()) return;
    {
      std::lock_guard lock(mu);
      for (const Flow& f : ended) deliver(f, false);
      for (const Flow& f : fresh) deliver(f, true);
    }
    ended.clear();
    fresh.clear();
  }
};

Hub& hub() {
  static Hub* h = new Hub;  // never destroyed: a reader may still wait at exit
  return *h;
}

// The mechanism QUELVANE_OWNERS asks for; false for "off".
bool requestedMechanism(SocketOwners::Mechanism& m) {
  const char* v = std::getenv("QUELVANE_OWNERS");
  if (v == nullptr || *v == '\0' || std::strcmp(v, "bpf") == 0) {
    m = SocketOwners::Mechanism::kBpf;
    return true;
  }
  if (std::strcmp(v, "scan") == 0) {
    m = SocketOwners::Mechanism::kScan;
    return true;
  }
  return false;
}

void putWord(divert::DivertAddress& a, size_t offset, uint32_t value) { setAddressWord(a, offset, value); }
void putShort(divert::DivertAddress& a, size_t offset, uint16_t value) {
  a.bytes[offset] = static_cast<unsigned char>(value);
  a.bytes[offset + 1] = static_cast<unsigned char>(value >> 8);
}
// An address as the record holds it: 4 words, the lowest first, each in host
// order; IPv4 as ::ffff:a.b.c.d.
void putAddress(divert::DivertAddress& a, size_t offset, const std::array<uint8_t, 16>& address, bool v6) {
  uint8_t full[16] = {};
  if (v6) {
    std::memcpy(full, address.data(), 16);
  } else {
    full[10] = full[11] = 0xff;
    std::memcpy(full + 12, address.data(), 4);
  }
  for (int word = 0; word < 4; ++word) {
    const uint8_t* p = full + 12 - 4 * word;
    putWord(a, offset + 4 * static_cast<size_t>(word),
            uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
  }
}

void fillFlowAddress(void* addr, const FlowEvent& e) {
  divert::DivertAddress a{};
  a.bytes[divert::kAddressLayerOffset] = static_cast<unsigned char>(divert::kLayerFlow);
  a.bytes[divert::kAddressEventOffset] =
      e.established ? divert::kEventFlowEstablished : divert::kEventFlowDeleted;
  setAddressFlag(a, divert::kAddressSniffed, true);
  setAddressFlag(a, divert::kAddressOutbound, true);
  setAddressFlag(a, divert::kAddressIPv6, e.flow.tuple.v6);
  putWord(a, divert::kFlowEndpointIdOffset, static_cast<uint32_t>(e.flow.endpoint));
  putWord(a, divert::kFlowEndpointIdOffset + 4, static_cast<uint32_t>(e.flow.endpoint >> 32));
  putWord(a, divert::kFlowProcessIdOffset, e.flow.pid);
  putAddress(a, divert::kFlowLocalAddrOffset, e.flow.tuple.local, e.flow.tuple.v6);
  putAddress(a, divert::kFlowRemoteAddrOffset, e.flow.tuple.remote, e.flow.tuple.v6);
  putShort(a, divert::kFlowLocalPortOffset, e.flow.tuple.localPort);
  putShort(a, divert::kFlowRemotePortOffset, e.flow.tuple.remotePort);
  a.bytes[divert::kFlowProtocolOffset] = e.flow.tuple.protocol;
  std::memcpy(addr, &a, sizeof a);
}

}  // namespace

FlowHandle* openFlowHandle(const char* filter, int& error) {
  std::unique_ptr<FlowHandle> handle(new (std::nothrow) FlowHandle);
  if (!handle) {
    error = ENOMEM;
    return nullptr;
  }
  if (filter == nullptr || !FlowFilter::parse(filter, handle->filter)) {
    error = EINVAL;
    return nullptr;
  }
  handle->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (handle->wake < 0) {
    error = errno;
    return nullptr;
  }
  SocketOwners::Mechanism mechanism;
  if (!requestedMechanism(mechanism)) {
    error = EOPNOTSUPP;
    return nullptr;
  }
  Hub& h = hub();
  std::lock_guard ownersLock(h.ownersMu);
  if (!h.owners) {
    std::string why;
    h.owners = SocketOwners::open(mechanism, why, error);
    if (!h.owners) return nullptr;
    std::fprintf(stderr, "owners: %s%s%s%s\n", mechanismName(h.owners->mechanism()), why.empty() ? "" : " (",
                 why.c_str(), why.empty() ? "" : ")");
  }
  std::lock_guard lock(h.mu);
  try {
    h.handles.push_back(handle.get());
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
    return nullptr;
  }
  h.open.store(true, std::memory_order_release);
  return handle.release();
}

int receiveFlowEvent(FlowHandle* handle, void* addr) {
  if (handle == nullptr || handle->magic != FlowHandle::kMagic) return EINVAL;
  Hub& h = hub();
  for (;;) {
    // Reset before the queue is looked at: an event queued after the look
    // makes the wait below return.
    uint64_t count;
    [[maybe_unused]] const ssize_t n = ::read(handle->wake, &count, sizeof count);
    {
      std::unique_lock lock(h.mu);
      if (!handle->events.empty()) {
        const FlowEvent e = handle->events.front();
        handle->events.pop_front();
        lock.unlock();
        if (addr != nullptr) fillFlowAddress(addr, e);
        return 0;
      }
    }
    // Woken by an event a packet brought, or by the probe reporting a flow
    // as its packet leaves (so that the owner is asked for while the
    // program most likely still runs); released sockets are looked for at
    // least every kReleasePoll.
    int reports;
    {
      std::lock_guard ownersLock(h.ownersMu);
      reports = h.owners ? h.owners->reportsFd() : -1;
    }
    pollfd fds[2] = {{handle->wake, POLLIN, 0}, {reports, POLLIN, 0}};
    if (poll(fds, reports >= 0 ? 2 : 1, kReleasePoll) < 0 && errno != EINTR) return errno;
    std::lock_guard ownersLock(h.ownersMu);
    if (h.owners) {
      h.owners->collect(h.ended, h.fresh);
      h.publish();
    }
  }
}

void closeFlowHandle(FlowHandle* handle) {
  if (handle == nullptr || handle->magic != FlowHandle::kMagic) return;
  Hub& h = hub();
  std::lock_guard ownersLock(h.ownersMu);
  {
    std::lock_guard lock(h.mu);
    std::erase(h.handles, handle);
    h.open.store(!h.handles.empty(), std::memory_order_release);
    // The last reader gone: the probe is detached and the flows forgotten.
    if (h.handles.empty()) h.owners.reset();
  }
  handle->magic = 0;
  delete handle;
}

FlowHandle* asFlowHandle(void* handle) {
  uint64_t magic;
  std::memcpy(&magic, handle, sizeof magic);
  return magic == FlowHandle::kMagic ? static_cast<FlowHandle*>(handle) : nullptr;
}

bool flowLayerOpen() { return hub().open.load(std::memory_order_acquire); }

void notePacket(const uint8_t* packet, uint32_t length) {
  FlowTuple tuple;
  if (!outboundTuple(packet, length, tuple)) return;
  Hub& h = hub();
  std::lock_guard ownersLock(h.ownersMu);
  if (!h.owners) return;
  Flow flow;
  h.owners->find(tuple, flow, h.ended, h.fresh);
  h.publish();
}

}  // namespace quelvane::nfdivert
