/*
 * Counts judged events into figures whose memory is fixed at construction. TopCounter keeps a
 * Space-Saving summary: an open-addressed table of entry indexes finds a key, and a min-heap
 * ordered by count keeps the smallest counter ready to be handed to a new key. TrafficStats takes
 * events from two single-producer lanes (the packet thread's own, and a shared one whose producers
 * take turns under sharedMu_) and from the journal view. countEvent files each event into minute
 * and ten-second ring buckets, day and total counters, and the summaries of its twelve-hour
 * generation. Counting runs under mu_, either on the counting thread or in drain() and snapshot();
 * snapshot() merges the two newest generations, and statsJson renders the result.
 */
#include "guard/traffic_stats.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <system_error>
#include <unordered_map>

#include "guard/json_writer.hpp"

namespace quelvane {

TopCounter::TopCounter(size_t capacity, size_t maxKey)
    : maxKey_(maxKey), entries_(capacity), keys_(capacity * maxKey), heap_(capacity) {
  // At most half full, so that probes stay short.
  slots_.assign(std::bit_ceil(capacity * 2), 0);
  // The slot count is a power of two, so hash & mask_ picks a home slot: 1024 counters give
  // bit_ceil(2048) = 2048 slots and mask 2047, and 256 counters give 512 slots.
  mask_ = slots_.size() - 1;
}

size_t TopCounter::memoryBytes() const {
  return sizeof(*this) + entries_.size() * sizeof(Entry) + keys_.size() + heap_.size() * sizeof(uint32_t) +
         slots_.size() * sizeof(uint32_t);
}

// entries_ and keys_ are left as they are: with used_ at 0, add() hands out indexes from 0 again
// and resets each Entry it takes, and items() reads only the first used_.
void TopCounter::clear() {
  std::fill(slots_.begin(), slots_.end(), 0);
  used_ = 0;
  total_ = 0;
}

// Linear probing from the hash's home slot, comparing the stored hash before the key bytes. A free
// slot always ends the loop, since at most capacity entries sit in at least twice as many slots;
// for a missing key that free slot is returned, and add() stores the key there.
size_t TopCounter::slotOf(std::string_view key, size_t hash) const {
  size_t slot = hash & mask_;
  while (slots_[slot] != 0) {
    const uint32_t index = slots_[slot] - 1;
    if (entries_[index].hash == hash && keyOf(index) == key) return slot;
    slot = (slot + 1) & mask_;
  }
  return slot;
}

void TopCounter::unlinkSlot(size_t hole) {
  // Backward-shift deletion: every later entry of the probe run that may
  // move into the hole does, so that no lookup stops short of its key.
  size_t next = hole;
  for (;;) {
    next = (next + 1) & mask_;
    if (slots_[next] == 0) break;
    const size_t home = entries_[slots_[next] - 1].hash & mask_;
    // Whether `home` lies cyclically in (hole, next]: then it must stay.
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (!stays) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole] = 0;
}

// Keeps each entry's heapPos in step with heap_, because add() finds an entry through the table
// and sifts it from that position.
void TopCounter::swapHeap(uint32_t a, uint32_t b) {
  std::swap(heap_[a], heap_[b]);
  entries_[heap_[a]].heapPos = a;
  entries_[heap_[b]].heapPos = b;
}

// Min-heap on count: an entry moves down while a child has a smaller count. A count that has only
// grown can move only away from the root, so this is the one direction add() needs after an
// increment.
void TopCounter::siftDown(uint32_t pos) {
  for (;;) {
    const uint32_t left = 2 * pos + 1, right = left + 1;
    uint32_t least = pos;
    if (left < used_ && entries_[heap_[left]].count < entries_[heap_[least]].count) least = left;
    if (right < used_ && entries_[heap_[right]].count < entries_[heap_[least]].count) least = right;
    if (least == pos) return;
    swapHeap(pos, least);
    pos = least;
  }
}

// Only a strictly larger parent is passed, so a new entry of count 1 stops below older entries
// that also have count 1.
void TopCounter::siftUp(uint32_t pos) {
  while (pos > 0) {
    const uint32_t parent = (pos - 1) / 2;
    if (entries_[heap_[parent]].count <= entries_[heap_[pos]].count) return;
    swapHeap(pos, parent);
    pos = parent;
  }
}

void TopCounter::add(std::string_view key) {
  // A summary of capacity 0 counts nothing, not even total_.
  if (entries_.empty()) return;
  // Cut before hashing, as find() cuts it, so keys that share their first maxKey_ bytes count as
  // one key.
  key = key.substr(0, maxKey_);
  const size_t hash = std::hash<std::string_view>{}(key);
  // total_ counts every sighting, held or not: it is the N of the N/k error bound.
  ++total_;
  size_t slot = slotOf(key, hash);
  if (slots_[slot] != 0) {
    Entry& e = entries_[slots_[slot] - 1];
    ++e.count;
    siftDown(e.heapPos);
    return;
  }
  uint32_t index;
  // While the summary is not yet full, the next unused index takes the key and joins the heap at
  // its end with count 1.
  if (used_ < entries_.size()) {
    index = used_;
    Entry& e = entries_[index];
    e = Entry{};
    e.heapPos = used_;
    heap_[used_++] = index;
    e.count = 1;
    siftUp(e.heapPos);
  } else {
    // The smallest counter takes over the new key, with its count as the
    // new key's possible overestimate.
    index = heap_[0];
    Entry& e = entries_[index];
    // The old key's slot is freed before the entry changes owner; the backward shift keeps the
    // other keys of its probe run findable.
    unlinkSlot(slotOf(keyOf(index), e.hash));
    slot = slotOf(key, hash);  // the removal may have moved the probe's end
    // Example: if the smallest counter held 7, the new key gets count 8 and error 7, so its true
    // count lies between 1 and 8.
    e.error = e.count;
    ++e.count;
    // Only the root's count grew, by one, so sifting down from 0 restores the heap.
    siftDown(0);
  }
  Entry& e = entries_[index];
  e.hash = hash;
  e.keyLen = static_cast<uint32_t>(key.size());
  // The key was already cut to maxKey_ bytes, so it fits its stretch; keyLen records how many
  // bytes are valid.
  std::memcpy(&keys_[size_t(index) * maxKey_], key.data(), key.size());
  // index + 1 is stored because 0 marks a free slot.
  slots_[slot] = index + 1;
}

TopCounter::Item TopCounter::find(std::string_view key) const {
  // With no counters this returns an empty Item, whereas a key that is simply not held comes back
  // cut, with count 0.
  if (entries_.empty()) return {};
  key = key.substr(0, maxKey_);
  const size_t slot = slotOf(key, std::hash<std::string_view>{}(key));
  if (slots_[slot] == 0) return {std::string(key), 0, 0};
  const Entry& e = entries_[slots_[slot] - 1];
  return {std::string(key), e.count, e.error};
}

// Entries come out in index order, not in count order.
std::vector<TopCounter::Item> TopCounter::items() const {
  std::vector<Item> out;
  out.reserve(used_);
  for (uint32_t i = 0; i < used_; ++i)
    out.push_back({std::string(keyOf(i)), entries_[i].count, entries_[i].error});
  return out;
}

void TrafficStats::Generation::clear() {
  period = -1;
  events = 0;
  // period -1 marks the generation as unused, so the next event of any period from 0 on claims it.
  for (TopCounter* c : {&blockedNames, &askedNames, &programs, &lists, &rules}) c->clear();
}

size_t TrafficStats::Generation::memoryBytes() const {
  return blockedNames.memoryBytes() + askedNames.memoryBytes() + programs.memoryBytes() +
         lists.memoryBytes() + rules.memoryBytes();
}

TrafficStats::TrafficStats(Options options)
    : journal_(std::move(options.journal)),
      packet_(options.queueSlots),
      shared_(std::max<size_t>(8, options.queueSlots / 8)) {
  if (!options.countingThread) return;
  try {
    counting_ = std::thread([this] { runCounting(); });
  } catch (const std::system_error& e) {
    // If the thread cannot start, counting_ stays unjoinable: push() then never wakes anyone, the
    // destructor joins nothing, and only drain() and snapshot() count.
    threadError_ = e.what();
  }
}

TrafficStats::~TrafficStats() {
  if (!counting_.joinable()) return;
  {
    // stop_ is set under wakeMu_, so the counting thread cannot miss it between testing its
    // predicate and going to sleep.
    std::lock_guard lock(wakeMu_);
    stop_ = true;
  }
  wakeCv_.notify_one();
  counting_.join();
}

std::string TrafficStats::programKey(std::string_view process, std::string_view user) {
  // A NUL cannot occur in a path or a user name.
  std::string key(process);
  // Example: process "app.exe" and user "bob" give the key "app.exe\0bob", which snapshot() splits
  // again at the first NUL.
  key.push_back('\0');
  key += user;
  return key;
}

void TrafficStats::addTo(Bucket* buckets, int size, int64_t period, bool blocked) {
  // The period modulo size, made non-negative: period -1 with size 360 picks bucket 359.
  Bucket& b = buckets[((period % size) + size) % size];
  if (b.stamp != period) {
    // An event older than what the bucket holds now has no bucket left.
    if (b.stamp > period) return;
    b = Bucket{period, 0, 0};
  }
  ++(blocked ? b.blocked : b.allowed);
}

namespace {
// Unique to each running thread: the address of its own copy.
thread_local char threadTag;
}  // namespace

// Example: -1.5 casts to -1, which is above -1.5, so the result becomes -2; for 2.0 the cast alone
// gives 2.
int64_t TrafficStats::secondsOf(double ts) {
  // Without a call into the maths library; a time no int64_t holds (or NaN)
  // counts at 0 rather than converting out of range.
  if (!(ts > -9e18 && ts < 9e18)) return 0;
  auto seconds = static_cast<int64_t>(ts);
  if (ts < static_cast<double>(seconds)) --seconds;
  return seconds;
}

void TrafficStats::count(const Event& e, bool blocked) {
  // The lane must have one producer at a time, so callers of the shared lane take turns under
  // sharedMu_.
  std::lock_guard lock(sharedMu_);
  push(shared_, e, blocked);
}

void TrafficStats::countOnPacketThread(const Event& e, bool blocked) {
  // The address of threadTag differs between live threads. The first caller claims the lane by
  // compare-and-swap from 0; later calls from that thread find their own tag, and every other
  // thread goes to the shared lane.
  const auto me = reinterpret_cast<uintptr_t>(&threadTag);
  uintptr_t owner = packetOwner_.load(std::memory_order_acquire);
  if (owner == me ||
      (owner == 0 && packetOwner_.compare_exchange_strong(owner, me, std::memory_order_acq_rel))) {
    push(packet_, e, blocked);
  } else {
    count(e, blocked);
  }
}

void TrafficStats::push(Lane& lane, const Event& e, bool blocked) {
  // No atomic read-modify-write here: a locked instruction would wait for
  // the stores of the previous event to reach slots the counting thread,
  // on another core, read last.
  const uint64_t pos = lane.head.load(std::memory_order_relaxed);
  // tailSeen caches tail, and tail is read again only when the cache says the lane is full.
  // Example with 2048 slots: pos 5000 and tailSeen 2952 differ by 2048, so tail is reloaded before
  // the event is dropped.
  if (pos - lane.tailSeen >= lane.slots) {
    lane.tailSeen = lane.tail.load(std::memory_order_acquire);
    if (pos - lane.tailSeen >= lane.slots) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  // The slots were last read by the counting thread, on another core: ask
  // for a later one's first lines now, so that its event does not wait.
  const char* later = reinterpret_cast<const char*>(&lane.records[(pos + 4) & (lane.slots - 1)]);
  __builtin_prefetch(later, 1);
  __builtin_prefetch(later + 64, 1);
  // Slot = pos modulo slots, taken with a mask because slots is a power of two.
  Record& r = lane.records[pos & (lane.slots - 1)].record;
  r.seconds = secondsOf(e.TS);
  r.blocked = blocked;
  // The texts one after another, each cut as its key would be: the name,
  // the process and its user (the program key less its NUL), list, rule.
  char* out = r.text;
  // Copies at most `most` bytes and returns the length copied, which the record keeps so take()
  // can cut the text apart again.
  const auto put = [&out](std::string_view text, size_t most) {
    const size_t n = std::min(text.size(), most);
    if (n != 0) std::memcpy(out, text.data(), n);  // most events have no list, many no rule
    out += n;
    return n;
  };
  r.name = static_cast<uint16_t>(put(e.DnsName, kNameBytes));
  r.process = static_cast<uint16_t>(put(e.Process, kProgramBytes - 1));
  // Process and user share kProgramBytes - 1 bytes, so that with the NUL countEvent adds they fit
  // kProgramBytes; a 600-byte process is cut to 511 bytes and leaves the user 0.
  r.user = static_cast<uint16_t>(put(e.User, kProgramBytes - 1 - r.process));
  r.list = static_cast<uint8_t>(put(e.List, kLabelBytes));
  r.rule = static_cast<uint8_t>(put(e.Rule, kLabelBytes));
  // The release store publishes the record's bytes before the new head; take() reads head with
  // acquire.
  lane.head.store(pos + 1, std::memory_order_release);
  // Every eighth of the queue: wake the counting thread once a quarter waits.
  if (counting_.joinable() && (pos & (lane.slots / 8 - 1)) == 0) {
    lane.tailSeen = lane.tail.load(std::memory_order_acquire);
    // Example with 2048 slots: tail is checked on every 256th event, and the counting thread is
    // woken once 512 or more events wait.
    if (pos + 1 - lane.tailSeen >= lane.slots / 4) {
      {
        std::lock_guard lock(wakeMu_);
        wake_ = true;
      }
      wakeCv_.notify_one();
    }
  }
}

size_t TrafficStats::queued() const {
  size_t n = 0;
  for (const Lane* lane : {&packet_, &shared_}) {
    // head and tail are read one after the other while producers and the consumer go on, so the
    // sum is only an estimate.
    n += static_cast<size_t>(lane->head.load(std::memory_order_acquire) -
                             lane->tail.load(std::memory_order_acquire));
  }
  return n;
}

void TrafficStats::drain() {
  std::lock_guard lock(mu_);
  drainLocked();
}

size_t TrafficStats::take(Lane& lane) {
  // Only the consumer, which holds mu_, writes tail, so a relaxed read is enough; the acquire on
  // head makes the records up to end visible.
  const uint64_t start = lane.tail.load(std::memory_order_relaxed);
  const uint64_t end = lane.head.load(std::memory_order_acquire);
  for (uint64_t pos = start; pos != end; ++pos) {
    const Record& r = lane.records[pos & (lane.slots - 1)].record;
    // The texts one after another: name, process, user, list, rule.
    const char* text = r.text;
    const auto next = [&text](size_t n) {
      const std::string_view part(text, n);
      text += n;
      return part;
    };
    // The lengths must be read in the order push() wrote the texts: name, process, user, list,
    // rule.
    const std::string_view name = next(r.name), process = next(r.process), user = next(r.user);
    const std::string_view list = next(r.list), rule = next(r.rule);
    countEvent(r.seconds, r.blocked, name, process, user, list, rule);
  }
  // tail moves only after every record has been counted, so a producer cannot overwrite a slot
  // that is still being read.
  lane.tail.store(end, std::memory_order_release);
  return static_cast<size_t>(end - start);
}

size_t TrafficStats::followJournal() {
  if (!journal_) return 0;
  // The view keeps the blocks it names while their records are read in
  // place.
  const EventJournal::View view = journal_();
  size_t counted = 0;
  const auto followed =
      view.follow<EventJournal::Fields>(followed_, [this, &counted](const EventJournal::Fields& e, uint64_t) {
        countEvent(secondsOf(e.TS), e.Action == "block", e.DnsName, e.Process, e.User, e.List, e.Rule);
        ++counted;
      });
  followed_ = followed.top;
  journalHeld_ = view.size();
  // Events the journal let go before they were reached are counted as dropped.
  if (followed.missed != 0) dropped_.fetch_add(followed.missed, std::memory_order_relaxed);
  return counted;
}

void TrafficStats::drainLocked() {
  take(packet_);
  take(shared_);
  followJournal();
}

void TrafficStats::runCounting() {
  using Clock = std::chrono::steady_clock;
  constexpr auto kLongest = std::chrono::milliseconds(250), kShortest = std::chrono::milliseconds(2);
  auto wait = kLongest;
  // wakeMu_ is held only while waiting, and is released during the counting so that producers can
  // set wake_.
  std::unique_lock lock(wakeMu_);
  while (!stop_) {
    const Clock::time_point start = Clock::now();
    wakeCv_.wait_for(lock, wait, [this] { return wake_ || stop_; });
    wake_ = false;
    lock.unlock();
    size_t counted, held;
    {
      std::lock_guard counting(mu_);
      take(packet_);
      take(shared_);
      counted = followJournal();
      held = journalHeld_;
    }
    // Back before a quarter of what the journal holds can have been recorded
    // at the rate of this round. It holds fewer events when they are long;
    // while it is still filling, it lets none go.
    const auto took = Clock::now() - start;
    wait = kLongest;
    if (counted != 0) {
      // Example: 1000 events counted in 10 ms with held at 40000 (the larger of the two values)
      // gives room 10000, so the next wait is 10 ms * 10000 / 1000 = 100 ms, kept between 2 and
      // 250 ms.
      const auto room = static_cast<int64_t>(std::max<size_t>(held, 4 * EventJournal::kBlockEvents) / 4);
      const auto quarter = took * room / static_cast<int64_t>(counted);
      wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(quarter), kShortest, kLongest);
    }
    lock.lock();
  }
}

void TrafficStats::countEvent(int64_t seconds, bool blocked, std::string_view name, std::string_view process,
                              std::string_view user, std::string_view list, std::string_view rule) {
  // Division rounding toward minus infinity: floorDiv(-1, 60) is 0 - 1 = -1, so a time just before
  // 0 falls into period -1, not period 0.
  const auto floorDiv = [](int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); };
  const int64_t day = floorDiv(seconds, 86400), generation = floorDiv(seconds, kGeneration);
  addTo(minutes_, kMinutes, floorDiv(seconds, 60), blocked);
  addTo(tenSeconds_, kTenSeconds, floorDiv(seconds, 10), blocked);
  // The day counters move only forward: an event of an older day counts in the totals alone.
  if (day > day_) {
    day_ = day;
    queriesToday_ = blocksToday_ = 0;
  }
  if (day == day_) {
    ++queriesToday_;
    if (blocked) ++blocksToday_;
  }
  ++queriesTotal_;
  if (blocked) ++blocksTotal_;

  // Each generation goes in the slot given by its period's parity.
  Generation& g = generations_[((generation % 2) + 2) % 2];
  if (g.period != generation) {
    if (g.period > generation) return;  // older than both generations
    // A newer period reuses the slot of the period two back and starts its summaries empty.
    g.clear();
    g.period = generation;
  }
  ++g.events;
  if (!name.empty()) {
    g.askedNames.add(name);
    if (blocked) g.blockedNames.add(name);
  }
  if (!process.empty()) {
    // Process, a NUL, the user: built here, off the packet path, cut at the
    // key's length as the packet path's copy cuts them.
    process = process.substr(0, kProgramBytes - 1);
    user = user.substr(0, kProgramBytes - 1 - process.size());
    char key[kProgramBytes];
    std::memcpy(key, process.data(), process.size());
    key[process.size()] = '\0';
    std::memcpy(key + process.size() + 1, user.data(), user.size());
    g.programs.add(std::string_view(key, process.size() + 1 + user.size()));
  }
  if (!list.empty()) g.lists.add(list);
  if (!rule.empty()) g.rules.add(rule);
}

TrafficStats::Series TrafficStats::series(const Bucket* buckets, int size, int step, int64_t nowPeriod) {
  Series s;
  s.step = step;
  // Example: nowPeriod 1000, size 360 and step 10 give start 6410, and element 0 is period 641;
  // any bucket whose stamp is another period reads as zero.
  s.start = (nowPeriod - size + 1) * step;
  s.allowed.resize(size);
  s.blocked.resize(size);
  for (int i = 0; i < size; ++i) {
    const int64_t period = nowPeriod - size + 1 + i;
    const Bucket& b = buckets[((period % size) + size) % size];
    if (b.stamp == period) {
      s.allowed[i] = b.allowed;
      s.blocked[i] = b.blocked;
    }
  }
  return s;
}

std::vector<TrafficStats::Top> TrafficStats::merged(const TopCounter& current, const TopCounter* previous,
                                                    size_t top) {
  std::unordered_map<std::string, TopCounter::Item> all;
  for (auto& item : current.items()) all.emplace(item.key, std::move(item));
  if (previous) {
    // A key that a full summary does not hold may still have been seen
    // there, up to that summary's smallest count, which joins its count and
    // its error; the error bound stays the sum of the two summaries' N/k.
    const auto prevItems = previous->items();
    const auto smallest = [](const std::vector<TopCounter::Item>& items, size_t capacity) -> uint64_t {
      if (items.size() < capacity) return 0;
      uint64_t least = UINT64_MAX;
      for (const auto& item : items) least = std::min(least, item.count);
      return least;
    };
    const uint64_t currentMin = smallest(current.items(), current.capacity());
    const uint64_t previousMin = smallest(prevItems, previous->capacity());
    for (auto& [key, item] : all) {
      // A current key the previous summary does not hold may still have been seen there, up to
      // previousMin, which is 0 while that summary is not full.
      if (previous->find(key).count == 0) item.count += previousMin, item.error += previousMin;
    }
    for (const auto& item : prevItems) {
      auto [it, fresh] = all.emplace(item.key, item);
      if (fresh) {
        // A key held only in the previous summary gets the current summary's possible share in the
        // same way.
        it->second.count += currentMin;
        it->second.error += currentMin;
      } else {
        it->second.count += item.count;
        it->second.error += item.error;
      }
    }
  }
  std::vector<TopCounter::Item> items;
  items.reserve(all.size());
  for (auto& [key, item] : all) items.push_back(std::move(item));
  const size_t n = std::min(top, items.size());
  // Only the first n places are sorted: larger count first, with ties broken by key so the order
  // is stable between snapshots.
  std::partial_sort(items.begin(), items.begin() + n, items.end(), [](const auto& a, const auto& b) {
    return a.count != b.count ? a.count > b.count : a.key < b.key;
  });
  std::vector<Top> out;
  for (size_t i = 0; i < n; ++i) out.push_back({std::move(items[i].key), {}, items[i].count, items[i].error});
  return out;
}

TrafficStats::Snapshot TrafficStats::snapshot(int64_t now, size_t top) {
  const auto floorDiv = [](int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); };
  Snapshot s;
  s.now = now;
  s.dayStart = floorDiv(now, 86400) * 86400;
  const int64_t generation = floorDiv(now, kGeneration);
  std::lock_guard lock(mu_);
  // Draining under the same lock makes the snapshot include every event queued or journaled before
  // the call.
  drainLocked();
  s.dropped = dropped();
  // The day counters are reported only if they belong to the day of `now`; otherwise they stay 0.
  if (day_ == floorDiv(now, 86400)) {
    s.queriesToday = queriesToday_;
    s.blocksToday = blocksToday_;
  }
  s.queriesTotal = queriesTotal_;
  s.blocksTotal = blocksTotal_;
  s.perMinute = series(minutes_, kMinutes, 60, floorDiv(now, 60));
  s.perTenSeconds = series(tenSeconds_, kTenSeconds, 10, floorDiv(now, 10));
  const Generation* cur = nullptr;
  const Generation* prev = nullptr;
  for (const Generation& g : generations_) {
    if (g.period == generation) cur = &g;
    if (g.period == generation - 1) prev = &g;
  }
  // The top lists start at the previous generation when it still exists, otherwise at the current
  // one.
  s.topSince = (prev ? generation - 1 : generation) * kGeneration;
  s.topEvents = (cur ? cur->events : 0) + (prev ? prev->events : 0);
  // The pointer to member picks the same summary out of each generation.
  const auto pick = [&](TopCounter Generation::*which) {
    if (!cur && !prev) return std::vector<Top>{};
    if (!cur) return merged(prev->*which, nullptr, top);
    return merged(cur->*which, prev ? &(prev->*which) : nullptr, top);
  };
  s.blockedNames = pick(&Generation::blockedNames);
  s.askedNames = pick(&Generation::askedNames);
  s.programs = pick(&Generation::programs);
  for (Top& t : s.programs) {
    const size_t nul = t.key.find('\0');
    // The program key is split at its NUL into process and user, undoing programKey.
    if (nul != std::string::npos) {
      t.user = t.key.substr(nul + 1);
      t.key.resize(nul);
    }
  }
  s.lists = pick(&Generation::lists);
  s.rules = pick(&Generation::rules);
  s.memoryBytes = sizeof(*this) + (packet_.slots + shared_.slots) * sizeof(Lane::Slot) +
                  generations_[0].memoryBytes() + generations_[1].memoryBytes() - 2 * sizeof(Generation);
  return s;
}

namespace {

void appendSeries(std::string& out, const TrafficStats::Series& s) {
  // Writes {"allowed":[..],"blocked":[..],"start":..,"step":..}.
  const auto list = [&out](const std::vector<uint64_t>& values) {
    out.push_back('[');
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out.push_back(',');
      appendJsonInt(out, static_cast<int64_t>(values[i]));
    }
    out.push_back(']');
  };
  out += "{\"allowed\":";
  list(s.allowed);
  out += ",\"blocked\":";
  list(s.blocked);
  out += ",\"start\":";
  appendJsonInt(out, s.start);
  out += ",\"step\":";
  appendJsonInt(out, s.step);
  out.push_back('}');
}

// [{"count":..,"error":..,"<keyName>":..[,"user":..]}, ...]
void appendTop(std::string& out, const std::vector<TrafficStats::Top>& top, std::string_view keyName,
               bool withUser) {
  out.push_back('[');
  for (size_t i = 0; i < top.size(); ++i) {
    if (i) out.push_back(',');
    out += "{\"count\":";
    appendJsonInt(out, static_cast<int64_t>(top[i].count));
    out += ",\"error\":";
    appendJsonInt(out, static_cast<int64_t>(top[i].error));
    out += ",\"";
    out += keyName;
    out += "\":";
    appendJsonString(out, top[i].key);
    if (withUser) {
      out += ",\"user\":";
      appendJsonString(out, top[i].user);
    }
    out.push_back('}');
  }
  out.push_back(']');
}

}  // namespace

std::string statsJson(const StatsTiles& t, const TrafficStats::Snapshot& s) {
  const auto boolean = [](bool b) { return b ? "true" : "false"; };
  const auto count = [](std::string& out, uint64_t n) { appendJsonInt(out, static_cast<int64_t>(n)); };
  std::string out;
  out.reserve(32 * 1024);
  // Keys are written in ascending byte order at each level, so a new key must be placed in that
  // order.
  out += "{\"dropped_events\":";
  count(out, s.dropped);
  out += ",\"memory_bytes\":";
  count(out, s.memoryBytes);
  out += ",\"now\":";
  appendJsonInt(out, s.now);
  out += ",\"per_minute\":";
  appendSeries(out, s.perMinute);
  out += ",\"per_ten_seconds\":";
  appendSeries(out, s.perTenSeconds);
  out += ",\"tiles\":{\"blocks_today\":";
  count(out, s.blocksToday);
  out += ",\"blocks_total\":";
  count(out, s.blocksTotal);
  out += ",\"capture_driver_level\":";
  out += boolean(t.driverLevel);
  out += ",\"capture_enabled\":";
  out += boolean(t.captureEnabled);
  out += ",\"capture_last_error\":";
  appendJsonString(out, t.captureLastError);
  out += ",\"capture_provider\":";
  appendJsonString(out, t.captureProvider);
  out += ",\"day_start\":";
  appendJsonInt(out, s.dayStart);
  out += ",\"names_in_lists\":";
  count(out, t.namesInLists);
  out += ",\"policy_mode\":";
  appendJsonString(out, t.policyMode);
  out += ",\"policy_rules\":";
  count(out, t.policyRules);
  out += ",\"queries_today\":";
  count(out, s.queriesToday);
  out += ",\"queries_total\":";
  count(out, s.queriesTotal);
  out += ",\"run_mode\":";
  appendJsonString(out, t.runMode);
  out += ",\"uptime_seconds\":";
  appendJsonInt(out, t.uptimeSeconds);
  out += "},\"top\":{\"asked_names\":";
  appendTop(out, s.askedNames, "name", false);
  out += ",\"blocked_names\":";
  appendTop(out, s.blockedNames, "name", false);
  out += ",\"counters\":{\"lists\":";
  // These report the configured number of counters per summary, not how many are in use; lists and
  // rules share kLabelCounters.
  count(out, TrafficStats::kLabelCounters);
  out += ",\"names\":";
  count(out, TrafficStats::kNameCounters);
  out += ",\"programs\":";
  count(out, TrafficStats::kProgramCounters);
  out += ",\"rules\":";
  count(out, TrafficStats::kLabelCounters);
  out += "},\"events\":";
  count(out, s.topEvents);
  out += ",\"lists\":";
  appendTop(out, s.lists, "list", false);
  out += ",\"programs\":";
  appendTop(out, s.programs, "process", true);
  out += ",\"rules\":";
  appendTop(out, s.rules, "rule", false);
  out += ",\"since\":";
  appendJsonInt(out, s.topSince);
  out += "}}";
  return out;
}

}  // namespace quelvane
