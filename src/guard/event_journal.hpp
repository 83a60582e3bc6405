// The journal: every recorded event, the newest kCapacity of them (fewer
// when they are large: its memory is bounded in bytes), each with its seq,
// for the readers that follow every event (the event streams). It holds
// many more events than the list GET /events shows, so it keeps them
// packed: each event is written as one record of bytes (numbers as varints,
// texts as length and bytes) into a large block, about a third of an
// Event's size in memory. Blocks are named by an immutable block list, as
// in event_log.hpp: the owner appends under its own lock; readers hold that
// lock only to copy the list's pointer, then read records without it. A
// record never changes once written, and a block goes back to be reused
// only when no list holds it any more.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "guard/records.hpp"

namespace quelvane {

template <typename Block, size_t kSpare>
class BlockRecycler;

class EventJournal {
 public:
  // The journal holds at least this many of the newest events: a stream
  // resumed a few seconds late on a busy host finds what it missed here.
  static constexpr size_t kCapacity = 65'536;
  // Its blocks take at most this many bytes, whatever the events' texts:
  // events are let go of, oldest first, before kCapacity of them are held
  // once they average more than about 250 bytes (the longest names take
  // about ten times that). The filling block is counted; a few spare
  // blocks and those that a slow reader's view still holds are not.
  static constexpr size_t kMaxBytes = 16 << 20;
  // A block holds kBlockEvents records or kBlockBytes of them, whichever
  // comes first; typical records are about 100 bytes.
  static constexpr size_t kBlockEvents = 1024;
  static constexpr size_t kBlockBytes = 128 * 1024;

  // An event's fields as its record holds them, the texts read in place
  // rather than copied: for a reader that needs only a few of them. The
  // texts stay valid while the view that passed them is held. The owner's
  // user id is not kept (nor in an Event read back).
  struct Fields {
    double TS = 0;
    int64_t SrcPort = 0, DstPort = 0, Type = 0, Code = 0;
    uint32_t Pid = 0;
    std::string_view Direction, Src, Dst, Protocol, Action, Provider, Rule, DnsName, DnsType, List, Process,
        User, Service;
  };

  class Block;
  // The blocks in use, oldest first; only the last one may still be filling.
  // A list never changes once published: the journal makes a new one when
  // it starts a block.
  struct BlockList {
    std::vector<std::shared_ptr<const Block>> blocks;
  };

  // The journal's events at one moment.
  class View {
   public:
    size_t size() const { return count_; }
    // The seq of the newest event (0 before the first) and of the oldest
    // one held. Seqs have no gaps, so the view's events are firstSeq() to
    // lastSeq().
    uint64_t lastSeq() const { return lastSeq_; }
    uint64_t firstSeq() const { return lastSeq_ - count_ + 1; }
    // Calls f(const Record&, uint64_t seq) for every event whose seq is
    // above `after`, oldest first; Record is Event or Fields. The record
    // passed is only valid during the call. Finds the first one without
    // reading the older ones.
    template <typename Record = Event, typename F>
    void forEachAfter(uint64_t after, F&& f) const;
    // Where a reader that has handled every seq up to `after` stands once
    // it has read what the view holds beyond: the newest seq (never below
    // `after`), and how many seqs just above `after` were gone from the
    // journal before it could read them.
    struct Followed {
      uint64_t top;
      uint64_t missed;  // seqs after + 1 to after + missed
    };
    // Calls f(const Record&, uint64_t seq) for every event above `after`, as
    // forEachAfter does, and tells what that reader missed.
    template <typename Record = Event, typename F>
    Followed follow(uint64_t after, F&& f) const {
      const uint64_t top = std::max(after, lastSeq_);
      if (top == after) return {top, 0};
      if (count_ == 0) return {top, top - after};
      forEachAfter<Record>(after, f);
      return {top, std::max(firstSeq(), after + 1) - after - 1};
    }
    // Calls f(const Event&) for every event, oldest first.
    template <typename F>
    void forEach(F&& f) const {
      forEachAfter(0, [&f](const Event& e, uint64_t) { f(e); });
    }

   private:
    friend class EventJournal;
    std::shared_ptr<const BlockList> list_;
    size_t count_ = 0;
    uint64_t lastSeq_ = 0;
  };

  EventJournal();
  ~EventJournal();
  EventJournal(const EventJournal&) = delete;
  EventJournal& operator=(const EventJournal&) = delete;

  // The owner serializes append and view (State calls them under its lock).

  // Appends `event` and returns its seq: 1 for the first, then counting on.
  uint64_t append(const Event& event);
  // The seq of the newest event; 0 before the first.
  uint64_t lastSeq() const { return lastSeq_; }
  // Events held: at least min(lastSeq(), kCapacity) while that many fit in
  // kMaxBytes, never much more; fewer when they do not (at least the newest
  // block's).
  size_t size() const { return held_; }
  // The memory of the blocks held, at most kMaxBytes.
  size_t bytes() const { return bytes_; }
  // A pointer copy; the view stays valid and unchanged whatever the journal
  // does afterwards.
  View view() const;

 private:
  using Recycler = BlockRecycler<Block, 4>;
  void startBlock(size_t bytes);

  std::shared_ptr<const BlockList> list_;  // published to readers as it is
  std::shared_ptr<Block> last_;            // the filling block, also in list_
  size_t held_ = 0;
  size_t bytes_ = 0;  // the footprints of the blocks in list_
  uint64_t lastSeq_ = 0;
  const std::shared_ptr<Recycler> recycler_;
};

class EventJournal::Block {
 public:
  // A block whose records may take `bytes` bytes.
  explicit Block(size_t bytes);
  ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  uint64_t firstSeq() const { return firstSeq_; }
  // How many records have been written; those never change afterwards.
  size_t filled() const { return filled_.load(std::memory_order_acquire); }
  // Reads record i into `out`, whose strings keep their storage for the
  // next one. REQUIRES: i < filled().
  void read(size_t i, Event& out) const;
  // The same with the texts in place. REQUIRES: i < filled().
  void read(size_t i, Fields& out) const;

 private:
  friend class EventJournal;
  template <typename, size_t>
  friend class BlockRecycler;
  size_t capacity() const { return capacity_; }
  // The memory the block takes: its records' bytes and its own fields.
  size_t footprint() const { return capacity_ + sizeof(Block); }
  // Writes `event` as the next record; false when it does not fit.
  bool write(const Event& event);
  // Makes a recycled block new. REQUIRES: nobody else holds it.
  void reset() {
    used_ = 0;
    filled_.store(0, std::memory_order_relaxed);
  }

  uint64_t firstSeq_ = 0;
  std::unique_ptr<char[]> bytes_;
  size_t capacity_;
  size_t used_ = 0;  // the writer's
  std::array<uint32_t, kBlockEvents> offsets_;
  std::atomic<size_t> filled_{0};
};

template <typename Record, typename F>
void EventJournal::View::forEachAfter(uint64_t after, F&& f) const {
  if (count_ == 0 || after >= lastSeq_) return;
  const auto& blocks = list_->blocks;
  // The last block whose first seq is at most the first one wanted.
  const uint64_t from = std::max(after + 1, firstSeq());
  auto it = std::upper_bound(blocks.begin(), blocks.end(), from,
                             [](uint64_t seq, const auto& block) { return seq < block->firstSeq(); });
  Record event;
  uint64_t seq = from;
  for (--it; it != blocks.end() && seq <= lastSeq_; ++it) {
    const Block& block = **it;
    const uint64_t end = std::min(lastSeq_ + 1, block.firstSeq() + block.filled());
    for (; seq < end; ++seq) {
      block.read(static_cast<size_t>(seq - block.firstSeq()), event);
      f(static_cast<const Record&>(event), seq);
    }
  }
}

}  // namespace quelvane
