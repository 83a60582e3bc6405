#include "capture/tcp_follower.hpp"

#include <algorithm>
#include <cstring>
#include <random>

namespace quelvane {
namespace {

constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpAck = 0x10;
constexpr uint8_t kTcpUrg = 0x20;
constexpr size_t kTcpMinHeader = 20;
constexpr size_t kBuckets = 2 * TcpFollower::kMaxConnections;  // a power of two
static_assert((kBuckets & (kBuckets - 1)) == 0);
static_assert(TcpFollower::kMaxConnections <= INT16_MAX);
static_assert(TcpFollower::kMaxUnjudged <= TcpFollower::kMaxHeld);

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// How far `a` lies after `b` in sequence space (negative: before).
int64_t seqDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

template <typename T>
void bump(std::atomic<T>& counter, T by = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

}  // namespace

// The asker's and the server's address and port, as fixed bytes:
// [0,16) asker, [16,32) server, [32,34) asker port, [34,36) server port,
// [36] 6 for IPv6 (4 otherwise).
struct TcpFollower::Key {
  std::array<uint8_t, 40> bytes{};
  bool operator==(const Key& o) const { return bytes == o.bytes; }
};

struct TcpFollower::Connection {
  Key key;
  size_t hash = 0;
  bool used = false;
  bool closing = false;  // a FIN was taken: forgotten at the next feed
  uint32_t next = 0;     // the sequence number of the next byte expected
  uint32_t ack = 0;      // the asker's last acknowledgement
  uint32_t isn = 0;      // the SYN's number, when the SYN was seen
  // The bytes held are held[start, held.size()), the last one numbered
  // next - 1; those from `judged` on are not part of a judged message yet.
  std::vector<uint8_t> held;
  size_t start = 0, judged = 0;
  int older = -1, newer = -1;  // in the order last seen
  divert::DivertAddress addr{};
};

TcpFollower::TcpFollower(bool strict)
    : strict_(strict),
      slots_(new Connection[kMaxConnections]),
      buckets_(kBuckets, -1),
      bucketOf_(kMaxConnections, -1) {
  // A seed of its own for each start, so that no one can choose addresses
  // and ports that fall into one bucket.
  std::random_device random;
  seed_ = (uint64_t{random()} << 32 | random()) | 1;
  for (size_t i = 0; i < kMaxConnections; ++i)
    slots_[i].newer = i + 1 < kMaxConnections ? static_cast<int>(i + 1) : -1;
  freeHead_ = 0;
}

TcpFollower::~TcpFollower() = default;

size_t TcpFollower::hashOf(const Key& key) const {
  uint64_t h = seed_;
  for (size_t i = 0; i < key.bytes.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, key.bytes.data() + i, 8);
    h = (h ^ word) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  return static_cast<size_t>(h ^ (h >> 32));
}

int TcpFollower::find(const Key& key, size_t hash) const {
  for (size_t i = hash & (kBuckets - 1);; i = (i + 1) & (kBuckets - 1)) {
    const int slot = buckets_[i];
    if (slot < 0) return -1;
    if (slots_[slot].hash == hash && slots_[slot].key == key) return slot;
  }
}

void TcpFollower::unlink(int slot) {
  Connection& c = slots_[slot];
  (c.older >= 0 ? slots_[c.older].newer : oldest_) = c.newer;
  (c.newer >= 0 ? slots_[c.newer].older : newest_) = c.older;
  c.older = c.newer = -1;
}

void TcpFollower::link(int slot) {
  Connection& c = slots_[slot];
  c.older = newest_;
  c.newer = -1;
  if (newest_ >= 0) slots_[newest_].newer = slot;
  newest_ = slot;
  if (oldest_ < 0) oldest_ = slot;
}

void TcpFollower::touch(int slot) {
  if (newest_ == slot) return;
  unlink(slot);
  link(slot);
}

void TcpFollower::addPending(const Connection& c) {
  TcpReset& r = pending_[pendingCount_++];
  r.v6 = c.key.bytes[36] == 6;
  std::memcpy(r.asker.data(), c.key.bytes.data(), 16);
  std::memcpy(r.server.data(), c.key.bytes.data() + 16, 16);
  r.askerPort = be16(&c.key.bytes[32]);
  r.serverPort = be16(&c.key.bytes[34]);
  r.serverNext = c.next;
  r.askerNext = c.ack;
  r.addr = c.addr;
}

int TcpFollower::insert(const Key& key, size_t hash) {
  if (connections_ == kMaxConnections) {
    addPending(slots_[oldest_]);
    bump(droppedTableFull_);
    remove(oldest_);
  }
  const int slot = freeHead_;
  Connection& c = slots_[slot];
  freeHead_ = c.newer;
  c.newer = -1;
  c.key = key;
  c.hash = hash;
  c.used = true;
  c.closing = false;
  c.start = c.judged = 0;
  size_t i = hash & (kBuckets - 1);
  while (buckets_[i] >= 0) i = (i + 1) & (kBuckets - 1);
  buckets_[i] = static_cast<int16_t>(slot);
  bucketOf_[slot] = static_cast<int16_t>(i);
  link(slot);
  ++connections_;
  bump(connectionsTotal_);
  connectionsNow_.store(connections_, std::memory_order_relaxed);
  return slot;
}

void TcpFollower::remove(int slot) {
  Connection& c = slots_[slot];
  unlink(slot);
  // Backward-shift deletion keeps every other entry reachable from its home
  // bucket without tombstones.
  size_t hole = static_cast<size_t>(bucketOf_[slot]);
  buckets_[hole] = -1;
  for (size_t j = (hole + 1) & (kBuckets - 1); buckets_[j] >= 0; j = (j + 1) & (kBuckets - 1)) {
    const size_t home = slots_[buckets_[j]].hash & (kBuckets - 1);
    // The entry at j may move to the hole unless its home lies cyclically
    // in (hole, j].
    const bool homeBetween = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (homeBetween) continue;
    buckets_[hole] = buckets_[j];
    bucketOf_[buckets_[hole]] = static_cast<int16_t>(hole);
    buckets_[j] = -1;
    hole = j;
  }
  bytesHeld_.store(bytesHeld_.load(std::memory_order_relaxed) - c.held.capacity(), std::memory_order_relaxed);
  std::vector<uint8_t>().swap(c.held);
  c.used = false;
  c.newer = freeHead_;
  freeHead_ = slot;
  --connections_;
  connectionsNow_.store(connections_, std::memory_order_relaxed);
  if (current_ == slot) current_ = -1;
}

TcpFollower::Segment TcpFollower::feed(std::span<const uint8_t> p, size_t th,
                                       const divert::DivertAddress& addr) {
  pendingCount_ = 0;
  if (current_ >= 0 && slots_[current_].closing) remove(current_);
  current_ = -1;

  // The segment runs to the end of the IP datagram, as its header gives it.
  if (p.size() < 20) return Segment::kNotTcp;
  const bool v6 = (p[0] >> 4) == 6;
  if (!v6 && (p[0] >> 4) != 4) return Segment::kNotTcp;
  if (v6 && p.size() < 40) return Segment::kNotTcp;
  const size_t end = std::min<size_t>(v6 ? 40 + size_t{be16(&p[4])} : be16(&p[2]), p.size());
  if (th < 20 || th + kTcpMinHeader > end) return Segment::kNotTcp;
  const uint8_t* const tcp = &p[th];
  const size_t headerSize = static_cast<size_t>(tcp[12] >> 4) * 4;
  if (headerSize < kTcpMinHeader || th + headerSize > end) return Segment::kNotTcp;
  const uint8_t flags = tcp[13];
  const uint32_t seq = be32(tcp + 4);
  const uint32_t ack = be32(tcp + 8);
  const std::span<const uint8_t> data = p.subspan(th + headerSize, end - th - headerSize);

  Key key;
  const size_t addressSize = v6 ? 16 : 4;
  std::memcpy(key.bytes.data(), &p[v6 ? 8 : 12], addressSize);
  std::memcpy(key.bytes.data() + 16, &p[v6 ? 24 : 16], addressSize);
  std::memcpy(key.bytes.data() + 32, tcp, 4);
  key.bytes[36] = v6 ? 6 : 4;
  const size_t hash = hashOf(key);
  int slot = find(key, hash);

  if (flags & kTcpRst) {
    if (slot >= 0) remove(slot);
    return Segment::kTaken;
  }
  uint32_t dataSeq = seq;
  if (flags & kTcpSyn) {
    dataSeq = seq + 1;
    // A SYN sent again keeps what was followed (its data is a repeat); any
    // other starts the connection afresh.
    if (slot >= 0 && slots_[slot].isn != seq) {
      remove(slot);
      slot = -1;
    }
    if (slot < 0) {
      slot = insert(key, hash);
      slots_[slot].next = dataSeq;
      slots_[slot].isn = seq;
    }
  } else if (slot < 0) {
    if (data.empty()) return Segment::kTaken;
    if (strict_) {
      bump(segmentsUnfollowed_);
      Connection c;
      c.key = key;
      c.next = seq;
      c.ack = ack;
      c.addr = addr;
      addPending(c);
      return Segment::kUnfollowed;
    }
    slot = insert(key, hash);
    slots_[slot].next = seq;
    slots_[slot].isn = seq - 1;
  }

  Connection& c = slots_[slot];
  touch(slot);
  if (flags & kTcpAck) c.ack = ack;
  c.addr = addr;
  if (flags & kTcpUrg) {
    // Urgent data: the server's reader takes the urgent byte out of the
    // stream (without SO_OOBINLINE), so that it would read other messages
    // than the ones judged. DNS has no use for it.
    bump(segmentsUrgent_);
    addPending(c);
    remove(slot);
    return Segment::kUrgent;
  }
  current_ = slot;
  currentStart_ = c.next;

  const int64_t ahead = seqDiff(dataSeq, c.next);
  if (ahead > 0 && (!data.empty() || (flags & kTcpFin))) {
    bump(segmentsGap_);
    current_ = -1;
    return Segment::kGap;
  }
  // The part of the data already taken must match the bytes still held.
  const size_t repeated =
      ahead >= 0 ? 0 : static_cast<size_t>(std::min<int64_t>(-ahead, static_cast<int64_t>(data.size())));
  if (repeated > 0) {
    const size_t held = c.held.size() - c.start;
    const size_t back = static_cast<size_t>(-ahead);
    if (back > held || std::memcmp(data.data(), c.held.data() + c.held.size() - back, repeated) != 0) {
      bump(segmentsConflict_);
      current_ = -1;
      return Segment::kConflict;
    }
  }
  const std::span<const uint8_t> fresh = data.subspan(repeated);
  if (!fresh.empty()) {
    if (c.held.size() - c.judged + fresh.size() > kMaxUnjudged) {
      addPending(c);
      bump(droppedUnjudged_);
      remove(slot);
      return Segment::kOverflow;
    }
    // Room for the new bytes: the bytes of judged messages go first (the
    // unjudged ones and the new ones fit, checked above); when the buffer
    // must move anyway, it leaves a quarter of its room free, so that a busy
    // connection does not move its bytes for every segment.
    const size_t n = fresh.size();
    size_t heldNow = c.held.size() - c.start;
    if (heldNow + n > kMaxHeld) c.start += heldNow + n - kMaxHeld;
    if (c.held.size() + n > c.held.capacity()) {
      if (c.start > 0) {
        heldNow = c.held.size() - c.start;
        constexpr size_t kAfterMove = kMaxHeld * 3 / 4;
        if (heldNow + n > kAfterMove) c.start = std::min(c.judged, c.start + (heldNow + n - kAfterMove));
        c.held.erase(c.held.begin(), c.held.begin() + static_cast<std::ptrdiff_t>(c.start));
        c.judged -= c.start;
        c.start = 0;
      }
      if (c.held.size() + n > c.held.capacity()) {
        const size_t before = c.held.capacity();
        c.held.reserve(std::min(kMaxHeld, std::max({before * 2, c.held.size() + n, size_t{512}})));
        bump(bytesHeld_, static_cast<uint64_t>(c.held.capacity() - before));
      }
    }
    c.held.insert(c.held.end(), fresh.begin(), fresh.end());
    c.next += static_cast<uint32_t>(fresh.size());
  }
  if ((flags & kTcpFin) && seqDiff(dataSeq + static_cast<uint32_t>(data.size()), c.next) == 0)
    c.closing = true;
  return Segment::kTaken;
}

bool TcpFollower::nextMessage(std::span<const uint8_t>& message) {
  if (current_ < 0) return false;
  Connection& c = slots_[current_];
  const size_t unjudged = c.held.size() - c.judged;
  if (unjudged < 2) return false;
  const size_t length = be16(&c.held[c.judged]);
  if (unjudged < 2 + length) return false;
  message = std::span<const uint8_t>(c.held.data() + c.judged + 2, length);
  c.judged += 2 + length;
  return true;
}

TcpReset TcpFollower::dropCurrent() {
  pendingCount_ = 0;
  if (current_ < 0) return {};
  Connection& c = slots_[current_];
  c.next = currentStart_;
  addPending(c);
  pendingCount_ = 0;
  remove(current_);
  return pending_[0];
}

TcpFollowerCounts TcpFollower::counts() const {
  TcpFollowerCounts n;
  n.connections = connectionsNow_.load(std::memory_order_relaxed);
  n.connectionsTotal = connectionsTotal_.load(std::memory_order_relaxed);
  n.bytesHeld = bytesHeld_.load(std::memory_order_relaxed);
  n.droppedTableFull = droppedTableFull_.load(std::memory_order_relaxed);
  n.droppedUnjudged = droppedUnjudged_.load(std::memory_order_relaxed);
  n.segmentsGap = segmentsGap_.load(std::memory_order_relaxed);
  n.segmentsConflict = segmentsConflict_.load(std::memory_order_relaxed);
  n.segmentsUnfollowed = segmentsUnfollowed_.load(std::memory_order_relaxed);
  n.segmentsUrgent = segmentsUrgent_.load(std::memory_order_relaxed);
  return n;
}

}  // namespace quelvane
