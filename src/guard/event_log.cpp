#include "guard/event_log.hpp"

#include <algorithm>
#include <utility>

#include "guard/json_writer.hpp"
#include "guard/prefetch.hpp"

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

void EventLog::Block::reset() {
  delete json_.exchange(nullptr, std::memory_order_acquire);
  filled_.store(0, std::memory_order_relaxed);
}

EventLog::EventLog() : recycler_(std::make_shared<Recycler>()) {}

EventLog::~EventLog() = default;

void EventLog::startBlock() {
  auto next = std::make_shared<BlockList>();
  if (list_) {
    // Every block is full here. With kMaxBlocks of them, the first one holds
    // only events beyond the capacity once the new block has one: it goes.
    const size_t from = list_->count == kMaxBlocks ? 1 : 0;
    for (size_t i = from; i < list_->count; ++i) next->blocks[next->count++] = list_->blocks[i];
  }
  // The block after this one is taken now, so that its first slot can be
  // prefetched while this one fills.
  next->blocks[next->count++] = nextBlock_ ? std::move(nextBlock_) : recycler_->take(recycler_);
  nextBlock_ = recycler_->take(recycler_);
  list_ = std::move(next);
  lastFill_ = 0;
}

void EventLog::append(const Event& event, uint64_t seq) {
  const bool newBlock = !list_ || lastFill_ == kBlockEvents;
  if (newBlock) startBlock();
  Block& block = *list_->blocks[list_->count - 1];
  block.events_[lastFill_] = event;
  // Release: a reader that sees the new fill sees the event written.
  block.filled_.store(++lastFill_, std::memory_order_release);
  if (newBlock) published_ = list_;
  // The next append's slot, fetched while the caller handles another packet.
  const Event& nextSlot = lastFill_ < kBlockEvents ? block.events_[lastFill_] : nextBlock_->events_[0];
  prefetchForWrite(&nextSlot, sizeof(Event));
  if (count_ < kCapacity) ++count_;
  lastSeq_ = seq;
  version_.store(version_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void EventLog::clear() {
  count_ = 0;
  version_.store(version_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

EventLog::View EventLog::view() const {
  View v;
  v.lastSeq_ = lastSeq_;
  v.list_ = published_;
  if (!v.list_) return v;
  // The blocks before the last are full; the list's last event is the
  // newest one appended.
  const size_t n = v.list_->count;
  const size_t total = (n - 1) * kBlockEvents + v.list_->blocks[n - 1]->filled();
  v.count_ = std::min(total, count_);
  v.first_ = total - v.count_;
  return v;
}

void EventLog::View::appendJson(std::string& out) const {
  out.reserve(out.size() + count_ * 192 + 2);
  out.push_back('[');
  const size_t start = out.size();
  size_t index = first_ % kBlockEvents;
  size_t left = count_;
  for (size_t b = first_ / kBlockEvents; left > 0; ++b) {
    const Block& block = *list_->blocks[b];
    const size_t end = std::min(kBlockEvents, index + left);
    left -= end - index;
    if (index == end) {
      // A first block whose events are all beyond the capacity.
    } else if (end == kBlockEvents) {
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
