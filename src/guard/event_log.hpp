// The list GET /events shows: the newest kCapacity events that are listed
// (not DNS queries), oldest first, since the latest clear. Every event the
// journal records gets its seq there (event_journal.hpp); the listed ones
// are appended here as well, with the same seq. Events are kept in
// fixed-size blocks named by an immutable block list. The owner appends
// under its own lock; readers hold that lock only to copy the list's
// pointer, then copy or encode the events from it without the lock, so
// readers never hold up the capture thread's appends for longer than that. A
// full block never changes while anyone can see it, so its JSON is encoded
// once and reused by every later reader.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "guard/block_recycler.hpp"
#include "guard/records.hpp"

namespace quelvane {

class EventLog {
 public:
  static constexpr size_t kCapacity = 1000;
  static constexpr size_t kBlockEvents = 50;
  static_assert(kCapacity % kBlockEvents == 0);
  // A list holds the blocks of the newest kCapacity events and the block
  // being started: at most one block more than the capacity needs.
  static constexpr size_t kMaxBlocks = kCapacity / kBlockEvents + 1;

  class Block;
  // The blocks in use, oldest first; only the last one may still be filling.
  // A list never changes once published: the log makes a new one when it
  // starts a block, once every kBlockEvents appends.
  struct BlockList {
    std::array<std::shared_ptr<Block>, kMaxBlocks> blocks;
    size_t count = 0;
  };

  // The log's events at one moment.
  class View {
   public:
    size_t size() const { return count_; }
    // The seq of the newest event appended when the view was taken (in the
    // view or not; 0 before the first): the view's own newest event's seq
    // when the view holds any.
    uint64_t lastSeq() const { return lastSeq_; }
    // Calls f(const Event&) for every event, oldest first.
    template <typename F>
    void forEach(F&& f) const;
    // Appends the JSON array of the events, byte for byte what appendJson
    // writes for the same events in a vector.
    void appendJson(std::string& out) const;

   private:
    friend class EventLog;
    std::shared_ptr<const BlockList> list_;
    size_t first_ = 0;  // index of the oldest event, counted from the first block's start
    size_t count_ = 0;
    uint64_t lastSeq_ = 0;
  };

  EventLog();
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // The owner serializes append, size and clear (State calls them under its
  // lock).

  // Appends a copy of `event`, recorded with `seq`; beyond kCapacity events
  // the oldest goes. REQUIRES: seq is above every seq appended before.
  void append(const Event& event, uint64_t seq);
  // The same with the seq after the last one, for a log of its own.
  void append(const Event& event) { append(event, lastSeq_ + 1); }
  // Events held: appended since the latest clear, at most kCapacity.
  size_t size() const { return count_; }
  // The seq of the newest event appended, cleared or not; 0 before the first.
  uint64_t lastSeq() const { return lastSeq_; }
  // Empties the log as view() and size() see it. The journal keeps its
  // events, so that a reader following every event loses none to a clear.
  void clear();

  // Serialized with append and clear by the owner, like them: a pointer
  // copy (see the top of this file). The view stays valid and unchanged
  // whatever the log does afterwards.
  View view() const;
  // Counts the changes (appends and clears) since the log was made. A view
  // taken after reading version() holds every change up to that version.
  uint64_t version() const { return version_.load(std::memory_order_acquire); }

 private:
  // A reader that lets go of an old view hands back every block retired
  // since, up to a whole list's worth at once: room for all of them, so
  // that none is freed only for the log to allocate a new one soon after.
  using Recycler = BlockRecycler<Block, kMaxBlocks>;
  void startBlock();

  std::shared_ptr<BlockList> list_;                       // the owner's copy
  std::shared_ptr<Block> nextBlock_;                      // the block to start after the last one
  std::shared_ptr<const BlockList> published_;  // the readers'
  size_t count_ = 0;     // events held, at most kCapacity
  size_t lastFill_ = 0;  // events in the last block
  uint64_t lastSeq_ = 0;
  std::atomic<uint64_t> version_{0};
  const std::shared_ptr<Recycler> recycler_;
};

class EventLog::Block {
 public:
  Block() = default;
  ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  const Event& operator[](size_t i) const { return events_[i]; }
  // How many events have been written; those never change afterwards.
  size_t filled() const { return filled_.load(std::memory_order_acquire); }

 private:
  friend class EventLog;
  template <typename, size_t>
  friend class BlockRecycler;
  struct Json;
  // The JSON of this block's events. REQUIRES: the block is full. Encoded
  // by the first reader that needs it; cleared when the block is recycled.
  const Json* json() const;
  // Makes a recycled block new. REQUIRES: nobody else holds it.
  void reset();

  std::array<Event, kBlockEvents> events_;
  std::atomic<size_t> filled_{0};
  mutable std::atomic<const Json*> json_{nullptr};
};

// toJson(view) and appendJson(out, view) as for any other value.
inline void appendJson(std::string& out, const EventLog::View& view) { view.appendJson(out); }

template <typename F>
void EventLog::View::forEach(F&& f) const {
  size_t index = first_ % kBlockEvents;
  size_t left = count_;
  for (size_t b = first_ / kBlockEvents; left > 0; ++b) {
    const Block& block = *list_->blocks[b];
    for (; index < kBlockEvents && left > 0; ++index, --left) f(block[index]);
    index = 0;
  }
}

}  // namespace quelvane
