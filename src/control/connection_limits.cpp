/*
 * Keeps the shared body budget with a compare-and-swap loop, grows one body's share by differences
 * only, and judges a body's pace from its stored start and byte count.
 */
#include "control/connection_limits.hpp"

#include <algorithm>

namespace quelvane {

bool BodyBudget::take(size_t bytes) {
  size_t left = left_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads `left`, so the check repeats against the newest value and the
    // budget never goes negative.
    if (left < bytes) return false;
  } while (!left_.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
  return true;
}

bool BodyRoom::growTo(size_t bytes) {
  if (bytes <= held_) return true;
  // Growing from 100 to 250 takes only 150.
  if (!budget_.take(bytes - held_)) return false;
  held_ = bytes;
  return true;
}

void BodyPace::start(Clock::time_point now, size_t bytes) {
  bytes_.store(bytes, std::memory_order_relaxed);
  start_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

bool BodyPace::tooSlow(Clock::time_point now, const HttpLimits& limits) const {
  const auto took = now - Clock::time_point(Clock::duration(start_.load(std::memory_order_relaxed)));
  if (took <= limits.bodyRateGrace) return false;
  const double seconds = std::chrono::duration<double>(took).count();
  return static_cast<double>(bytes_.load(std::memory_order_relaxed)) <
         seconds * static_cast<double>(limits.bodyMinRate);
}

double BodyPace::rate(Clock::time_point now) const {
  const auto took = now - Clock::time_point(Clock::duration(start_.load(std::memory_order_relaxed)));
  // A body 200 ms old with 500 bytes rates 500, not 2500.
  const double seconds = std::max(1.0, std::chrono::duration<double>(took).count());
  return static_cast<double>(bytes_.load(std::memory_order_relaxed)) / seconds;
}

}  // namespace quelvane
