// The list of recent events: the newest kCapacity, oldest first. Events are
// kept in fixed-size blocks so that a reader takes the whole list by copying
// a few block pointers, and copies or encodes the events after the owner's
// lock is released. A full block never changes while anyone can see it, so
// its JSON is encoded once and reused by every later reader.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "guard/records.hpp"

namespace quelvane {

class EventLog {
 public:
  static constexpr size_t kCapacity = 1000;
  static constexpr size_t kBlockEvents = 50;
  static_assert(kCapacity % kBlockEvents == 0);
  // The window of kCapacity events touches at most this many blocks.
  static constexpr size_t kMaxBlocks = kCapacity / kBlockEvents + 1;

  class Block;
  using BlockRef = std::shared_ptr<const Block>;

  // The log's events at one moment, readable without the owner's lock.
  class View {
   public:
    size_t size() const { return count_; }
    // Calls f(const Event&) for every event, oldest first.
    template <typename F>
    void forEach(F&& f) const;
    // Appends the JSON array of the events, byte for byte what appendJson
    // writes for the same events in a vector.
    void appendJson(std::string& out) const;

   private:
    friend class EventLog;
    std::array<BlockRef, kMaxBlocks> blocks_;
    size_t blockCount_ = 0;
    size_t first_ = 0;  // index of the oldest event in blocks_[0]
    size_t count_ = 0;
  };

  EventLog() = default;
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // None of the operations below are synchronized: the owner serializes
  // them (State calls them under its lock). Views taken from the log stay
  // valid and unchanged whatever the log does afterwards.

  // Appends a copy of `event`, dropping the oldest when there are then more
  // than kCapacity.
  void append(const Event& event);
  size_t size() const { return count_; }
  View view() const;
  void swap(EventLog& other) noexcept;

 private:
  class Recycler;
  std::shared_ptr<Block> newBlock();
  std::shared_ptr<Block>& blockAt(size_t i) { return ring_[(head_ + i) % kMaxBlocks]; }

  // The blocks in use, oldest at head_; the newest is being filled.
  std::array<std::shared_ptr<Block>, kMaxBlocks> ring_;
  size_t head_ = 0;
  size_t blockCount_ = 0;
  size_t first_ = 0;     // index of the oldest event in the oldest block
  size_t count_ = 0;     // events held, at most kCapacity
  size_t lastFill_ = 0;  // events in the newest block
  std::shared_ptr<Recycler> recycler_;  // made with the first block
};

class EventLog::Block {
 public:
  Block() = default;
  ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  const Event& operator[](size_t i) const { return events_[i]; }

 private:
  friend class EventLog;
  struct Json;
  // The JSON of this block's events once it is full, or null; set once by
  // the first reader that needs it, cleared when the block is recycled.
  const Json* json() const;
  void resetJson();

  std::array<Event, kBlockEvents> events_;
  mutable std::atomic<const Json*> json_{nullptr};
};

// toJson(view) and appendJson(out, view) as for any other value.
inline void appendJson(std::string& out, const EventLog::View& view) { view.appendJson(out); }

template <typename F>
void EventLog::View::forEach(F&& f) const {
  size_t index = first_;
  size_t left = count_;
  for (size_t b = 0; b < blockCount_ && left > 0; ++b) {
    for (; index < kBlockEvents && left > 0; ++index, --left) f((*blocks_[b])[index]);
    index = 0;
  }
}

}  // namespace quelvane
