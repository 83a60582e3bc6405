// The cancellable context shared by the main thread, the capture thread and
// the /shutdown route. Cancelling it is the one signal that asks the capture
// thread to stop; cancelling twice is harmless.
#pragma once

#include <atomic>

namespace quelvane {

class RunContext {
 public:
  void cancel() { cancelled_.store(true, std::memory_order_release); }
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> cancelled_{false};
};

}  // namespace quelvane
