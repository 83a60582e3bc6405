#include "guard/event_log.hpp"

#include <algorithm>
#include <utility>

#include "guard/json_writer.hpp"

namespace quelvane {

// A full block's encoding: every event's JSON followed by a comma, and where
// each one starts, so that a view beginning inside the block takes a tail.
struct EventLog::Block::Json {
  std::string text;
  std::array<uint32_t, kBlockEvents + 1> offsets;  // the last is text.size()
};

EventLog::Block::~Block() { delete json_.load(std::memory_order_acquire); }

const EventLog::Block::Json* EventLog::Block::json() const {
  if (const Json* done = json_.load(std::memory_order_acquire)) return done;
  auto fresh = std::make_unique<Json>();
  fresh->text.reserve(kBlockEvents * 192);
  for (size_t i = 0; i < kBlockEvents; ++i) {
    fresh->offsets[i] = static_cast<uint32_t>(fresh->text.size());
    quelvane::appendJson(fresh->text, events_[i]);
    fresh->text.push_back(',');
  }
  fresh->offsets[kBlockEvents] = static_cast<uint32_t>(fresh->text.size());
  // Readers may race to encode the same block; the first one's text stays.
  const Json* first = nullptr;
  if (json_.compare_exchange_strong(first, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    return fresh.release();
  }
  return first;
}

void EventLog::Block::resetJson() { delete json_.exchange(nullptr, std::memory_order_acquire); }

// Keeps a few blocks that nobody holds any more for the next ones the log
// needs, so that steady appending does not allocate. A block comes here when
// its last holder lets go of it (the log or a view), on that holder's thread.
class EventLog::Recycler {
 public:
  ~Recycler() {
    for (auto& slot : spare_) delete slot.load(std::memory_order_acquire);
  }

  void give(Block* block) {
    for (auto& slot : spare_) {
      Block* empty = nullptr;
      // Release: the holder's last reads of the block come before its reuse.
      if (slot.compare_exchange_strong(empty, block, std::memory_order_release, std::memory_order_relaxed)) return;
    }
    delete block;
  }

  Block* take() {
    for (auto& slot : spare_) {
      if (Block* block = slot.exchange(nullptr, std::memory_order_acquire)) {
        block->resetJson();
        return block;
      }
    }
    return new Block;
  }

 private:
  std::array<std::atomic<Block*>, 4> spare_{};
};

EventLog::~EventLog() = default;

std::shared_ptr<EventLog::Block> EventLog::newBlock() {
  if (!recycler_) recycler_ = std::make_shared<Recycler>();
  return std::shared_ptr<Block>(recycler_->take(), [recycler = recycler_](Block* b) { recycler->give(b); });
}

void EventLog::append(const Event& event) {
  if (blockCount_ == 0 || lastFill_ == kBlockEvents) {
    blockAt(blockCount_++) = newBlock();
    lastFill_ = 0;
  }
  blockAt(blockCount_ - 1)->events_[lastFill_++] = event;
  if (count_ < kCapacity) {
    ++count_;
    return;
  }
  // One event too many: the oldest goes, and with it the oldest block once
  // none of its events is left.
  if (++first_ == kBlockEvents) {
    ring_[head_].reset();
    head_ = (head_ + 1) % kMaxBlocks;
    --blockCount_;
    first_ = 0;
  }
}

EventLog::View EventLog::view() const {
  View v;
  for (size_t i = 0; i < blockCount_; ++i) v.blocks_[i] = ring_[(head_ + i) % kMaxBlocks];
  v.blockCount_ = blockCount_;
  v.first_ = first_;
  v.count_ = count_;
  return v;
}

void EventLog::swap(EventLog& other) noexcept {
  ring_.swap(other.ring_);
  std::swap(head_, other.head_);
  std::swap(blockCount_, other.blockCount_);
  std::swap(first_, other.first_);
  std::swap(count_, other.count_);
  std::swap(lastFill_, other.lastFill_);
  recycler_.swap(other.recycler_);
}

void EventLog::View::appendJson(std::string& out) const {
  out.reserve(out.size() + count_ * 192 + 2);
  out.push_back('[');
  const size_t start = out.size();
  size_t index = first_;
  size_t left = count_;
  for (size_t b = 0; b < blockCount_ && left > 0; ++b) {
    const Block& block = *blocks_[b];
    const size_t end = std::min(kBlockEvents, index + left);
    left -= end - index;
    if (end == kBlockEvents) {
      // The block was full when the view was taken, so it no longer changes.
      const Block::Json& json = *block.json();
      out.append(json.text, json.offsets[index], json.offsets[kBlockEvents] - json.offsets[index]);
    } else {
      for (size_t i = index; i < end; ++i) {
        quelvane::appendJson(out, block[i]);
        out.push_back(',');
      }
    }
    index = 0;
  }
  if (out.size() > start) {
    out.back() = ']';  // in place of the last event's comma
  } else {
    out.push_back(']');
  }
}

}  // namespace quelvane
