// The figures of the page and of GET /stats: judged events per minute over
// 24 hours and per ten seconds over one hour (allowed and blocked), counts
// per UTC day, and the most frequent blocked names, asked names, programs
// (with their users), lists and rules. Everything lives in memory fixed at
// construction, whatever the traffic: the top lists are Space-Saving
// summaries of a fixed number of counters, whose counts are exact for a key
// held from its first sighting and otherwise too high by at most the
// reported error, which never exceeds N/k (N: events counted by that
// summary, k: its counters).
//
// The events come from two sources. The journal of recorded events (given
// as Options::journal) is followed by seq, as the event streams follow it:
// the packet path, which records its events there anyway, does nothing more
// for the figures. The few events that are not recorded are handed over
// through a bounded queue (no lock, no atomic read-modify-write, no
// allocation): the packet thread has a queue of its own, every other thread
// shares a smaller one under a lock. A counting thread of the figures' own,
// and every reader before it reads, does the counting. An event the journal
// let go before it was counted, or that found its queue full, is left out of
// the figures and counted as dropped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "guard/event_journal.hpp"
#include "guard/records.hpp"

namespace quelvane {

// A Space-Saving summary: `capacity` counters, keys up to `maxKey` bytes
// (longer ones are cut there). Not thread-safe.
class TopCounter {
 public:
  TopCounter(size_t capacity, size_t maxKey);

  // Counts one sighting of `key`: O(1) lookup, O(log k) to keep the
  // smallest counter at hand, no allocation.
  void add(std::string_view key);
  void clear();

  struct Item {
    std::string key;
    uint64_t count = 0;  // at least the true count of `key`
    uint64_t error = 0;  // count - error <= true count
  };
  // The counter of `key` (count 0 when it is not held).
  Item find(std::string_view key) const;
  // Every held counter, in no order.
  std::vector<Item> items() const;
  uint64_t total() const { return total_; }
  size_t capacity() const { return entries_.size(); }
  // The bytes this summary holds, fixed at construction.
  size_t memoryBytes() const;

 private:
  struct Entry {
    uint64_t count = 0;
    uint64_t error = 0;
    size_t hash = 0;
    uint32_t keyLen = 0;
    uint32_t heapPos = 0;
  };
  std::string_view keyOf(uint32_t index) const {
    return {&keys_[size_t(index) * maxKey_], entries_[index].keyLen};
  }
  // The slot holding `index`'s entry, or of the probe's end for a missing key.
  size_t slotOf(std::string_view key, size_t hash) const;
  void unlinkSlot(size_t slot);
  void siftDown(uint32_t pos);
  void siftUp(uint32_t pos);
  void swapHeap(uint32_t a, uint32_t b);

  const size_t maxKey_;
  std::vector<Entry> entries_;
  std::vector<char> keys_;       // entries_.size() * maxKey_ bytes
  std::vector<uint32_t> heap_;   // entry indexes, smallest count first
  std::vector<uint32_t> slots_;  // open addressing: entry index + 1, 0 free
  size_t mask_ = 0;
  uint32_t used_ = 0;
  uint64_t total_ = 0;
};

class TrafficStats {
 public:
  static constexpr int kMinutes = 24 * 60;           // one-minute buckets
  static constexpr int kTenSeconds = 360;            // ten-second buckets: one hour
  static constexpr int64_t kGeneration = 12 * 3600;  // seconds each top summary covers
  static constexpr size_t kNameCounters = 1024;
  static constexpr size_t kProgramCounters = 256;
  static constexpr size_t kLabelCounters = 256;
  // Longest keys, in bytes: longer ones are cut there.
  static constexpr size_t kNameBytes = 256, kProgramBytes = 512, kLabelBytes = 128;
  // Events the packet thread's queue holds before the counting thread takes
  // them; the shared queue holds an eighth of it.
  static constexpr size_t kQueueSlots = 2048;

  struct Options {
    size_t queueSlots = kQueueSlots;  // REQUIRES: a power of two, >= 8
    // Without it the queue is emptied only by snapshot() and drain().
    bool countingThread = true;
    // The journal whose events are counted, each once, from seq 1 on: a view
    // of it at the moment of the call. Empty: only queued events count.
    // REQUIRES: safe to call from the counting thread and from every caller
    // of snapshot() and drain(), until this object is destroyed.
    std::function<EventJournal::View()> journal{};
  };
  TrafficStats() : TrafficStats(Options{}) {}
  explicit TrafficStats(Options options);
  ~TrafficStats();
  TrafficStats(const TrafficStats&) = delete;
  TrafficStats& operator=(const TrafficStats&) = delete;

  // Queues one judged event, to be counted at its own time (Event.TS), in
  // the shared queue. Safe from any number of threads at once; never
  // allocates. When the queue is full the event is dropped.
  void count(const Event& e, bool blocked);
  // The same for the packet thread: the first thread to call it owns the
  // packet queue, and queues there without any lock; any other thread that
  // calls it goes to the shared queue.
  void countOnPacketThread(const Event& e, bool blocked);
  // Counts every event queued so far and every event the journal holds:
  // what the counting thread does.
  void drain();
  // Events left out: the journal let them go before they were counted, or
  // the queue was full.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Events queued and not yet counted.
  size_t queued() const;
  // Why the counting thread could not start (empty when it runs or was not
  // asked for): the figures are then counted only by their readers.
  const std::string& threadError() const { return threadError_; }

  struct Series {
    int64_t start = 0;                       // Unix seconds of the first bucket
    int step = 0;                            // seconds per bucket
    std::vector<uint64_t> allowed, blocked;  // oldest first
  };
  struct Top {
    std::string key;
    std::string user;  // programs only: the user part of the key
    uint64_t count = 0, error = 0;
  };
  struct Snapshot {
    int64_t now = 0;       // Unix seconds the snapshot ends at
    int64_t dayStart = 0;  // start of the current UTC day
    uint64_t queriesToday = 0, blocksToday = 0;
    uint64_t queriesTotal = 0, blocksTotal = 0;
    Series perMinute, perTenSeconds;
    int64_t topSince = 0;  // the top lists count events from here on
    std::vector<Top> blockedNames, askedNames, programs, lists, rules;
    uint64_t topEvents = 0;  // events the top lists have seen since topSince
    uint64_t dropped = 0;    // events left out (dropped())
    size_t memoryBytes = 0;
  };
  // The figures as of `nowSeconds` (Unix seconds), `top` entries per list,
  // with every event queued or recorded in the journal before the call
  // counted.
  Snapshot snapshot(int64_t nowSeconds, size_t top = 10);

  // The key under which a program is counted: process and user.
  static std::string programKey(std::string_view process, std::string_view user);

 private:
  struct Bucket {
    int64_t stamp = -1;  // the bucket's period number; -1: never used
    uint64_t allowed = 0, blocked = 0;
  };
  // The summaries of one period of kGeneration seconds.
  struct Generation {
    int64_t period = -1;
    uint64_t events = 0;
    TopCounter blockedNames{kNameCounters, kNameBytes}, askedNames{kNameCounters, kNameBytes};
    TopCounter programs{kProgramCounters, kProgramBytes};
    TopCounter lists{kLabelCounters, kLabelBytes}, rules{kLabelCounters, kLabelBytes};
    void clear();
    size_t memoryBytes() const;
  };
  // What the packet path hands over: the fields counted, texts cut at their
  // key's length.
  struct Record {
    int64_t seconds = 0;
    bool blocked = false;
    uint16_t name = 0, process = 0, user = 0;  // lengths in text
    uint8_t list = 0, rule = 0;
    char text[kNameBytes + kProgramBytes + 2 * kLabelBytes];
  };
  // A single-producer queue: the producer writes at head, the consumer
  // (who holds mu_) reads up to head and moves tail on.
  struct Lane {
    explicit Lane(size_t slots) : slots(slots), records(new Slot[slots]) {}
    struct alignas(64) Slot {
      Record record;
    };
    const size_t slots;
    const std::unique_ptr<Slot[]> records;
    alignas(64) std::atomic<uint64_t> head{0};
    uint64_t tailSeen = 0;  // the producer's last reading of tail
    alignas(64) std::atomic<uint64_t> tail{0};
  };
  void push(Lane& lane, const Event& e, bool blocked);  // by the lane's one producer
  // These run under mu_; they return how many events they counted.
  size_t take(Lane& lane);
  size_t followJournal();
  void drainLocked();
  // Counts one event (under mu_); the texts are cut as their keys are.
  void countEvent(int64_t seconds, bool blocked, std::string_view name, std::string_view process,
                  std::string_view user, std::string_view list, std::string_view rule);
  // floor(ts), a time no int64_t holds (or NaN) as 0.
  static int64_t secondsOf(double ts);
  void runCounting();
  static void addTo(Bucket* buckets, int size, int64_t period, bool blocked);
  static Series series(const Bucket* buckets, int size, int step, int64_t nowPeriod);
  // The two newest generations merged, biggest first.
  static std::vector<Top> merged(const TopCounter& current, const TopCounter* previous, size_t top);

  const std::function<EventJournal::View()> journal_;
  Lane packet_;
  std::atomic<uintptr_t> packetOwner_{0};  // the owning thread's tag; 0: none yet
  std::mutex sharedMu_;                    // the shared lane's producers take turns
  Lane shared_;
  std::atomic<uint64_t> dropped_{0};

  // The counting thread: woken when a queue is a quarter full; besides, it
  // comes back often enough to read the journal's events before it lets
  // them go (at the latest round's rate, before a quarter of what it holds
  // has been recorded; at most every 2 ms), and at least four times a
  // second.
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool wake_ = false, stop_ = false;  // guarded by wakeMu_
  std::thread counting_;
  std::string threadError_;

  mutable std::mutex mu_;   // its own lock, taken before the journal's owner's
  uint64_t followed_ = 0;   // the journal's seq counted up to
  size_t journalHeld_ = 0;  // the events it held then
  Bucket minutes_[kMinutes];
  Bucket tenSeconds_[kTenSeconds];
  int64_t day_ = -1;
  uint64_t queriesToday_ = 0, blocksToday_ = 0, queriesTotal_ = 0, blocksTotal_ = 0;
  Generation generations_[2];  // indexed by period % 2
};

// What GET /stats shows beside the figures: the agent's state at a glance.
struct StatsTiles {
  std::string runMode, policyMode;
  bool captureEnabled = false, driverLevel = false;
  std::string captureProvider, captureLastError;
  uint64_t namesInLists = 0;
  uint64_t policyRules = 0;
  int64_t uptimeSeconds = 0;
};

// The document of GET /stats, keys in ascending byte order.
std::string statsJson(const StatsTiles& tiles, const TrafficStats::Snapshot& s);

}  // namespace quelvane
