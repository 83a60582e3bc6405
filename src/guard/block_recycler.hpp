// Keeps blocks of events that nobody holds any more for the next ones a log
// needs, so that steady appending does not allocate. A block comes here when
// the last block list holding it goes (the log's or a reader's), on the
// thread that lets go of that list. Block needs a constructor from
// constructorArgs..., and reset(), which makes a recycled block new.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace quelvane {

template <typename Block, size_t kSpare>
class BlockRecycler {
 public:
  BlockRecycler() = default;
  BlockRecycler(const BlockRecycler&) = delete;
  BlockRecycler& operator=(const BlockRecycler&) = delete;
  ~BlockRecycler() {
    for (auto& slot : spare_) delete slot.load(std::memory_order_acquire);
  }

  // Both sides read a slot before changing it: an atomic exchange takes the
  // slot's cache line from the other core even when it has nothing to do,
  // where a read leaves it shared.
  void give(Block* block) {
    for (auto& slot : spare_) {
      Block* empty = nullptr;
      // Release: the last reads of the block come before its reuse.
      if (slot.load(std::memory_order_relaxed) == nullptr &&
          slot.compare_exchange_strong(empty, block, std::memory_order_release, std::memory_order_relaxed)) {
        return;
      }
    }
    delete block;
  }

  // A spare block for which fits(block) holds, made new, or else a new
  // Block(args...). A spare that does not fit is freed.
  template <typename Fits, typename... Args>
  std::shared_ptr<Block> take(const std::shared_ptr<BlockRecycler>& self, Fits&& fits, Args&&... args) {
    Block* block = nullptr;
    for (auto& slot : spare_) {
      if (slot.load(std::memory_order_relaxed) == nullptr) continue;
      block = slot.exchange(nullptr, std::memory_order_acquire);
      if (block && fits(*block)) break;
      delete block;
      block = nullptr;
    }
    if (block) {
      block->reset();
    } else {
      block = new Block(std::forward<Args>(args)...);
    }
    return std::shared_ptr<Block>(block, [self](Block* b) { self->give(b); });
  }

  std::shared_ptr<Block> take(const std::shared_ptr<BlockRecycler>& self) {
    return take(self, [](const Block&) { return true; });
  }

 private:
  std::array<std::atomic<Block*>, kSpare> spare_{};
};

}  // namespace quelvane
