// What the HTTP server allows its clients, so that none of them can take the
// API away from the others: the time and the rate a request must keep, how
// large its head may grow, the memory its body may hold, and which
// connections go first when descriptors run short. The server applies them;
// the numbers and the bookkeeping are here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace quelvane {

// Largest request body accepted; larger ones get 413.
inline constexpr size_t kMaxRequestBody = 64 * 1024 * 1024;

// Largest request head, counted as a whole: the request line and every
// field, then every chunk extension of a chunked body and its trailer
// section. More gets 431.
inline constexpr size_t kMaxHeadBytes = 16 * 1024;

// A failing accept is tried again after this pause: an error that persists
// (no descriptor left, and nothing that can be closed) must not spin.
inline constexpr std::chrono::milliseconds kAcceptPause{50};
// The connections closed at once when accept finds no descriptor left.
inline constexpr size_t kDrainOnAcceptFailure = 16;

// What the server allows its clients: by holding connections open without
// finishing a request, by taking every descriptor, by sending bodies larger
// than memory can hold at once, or by leaving an answer unread. A response
// has no time limit as long as its client reads it.
struct HttpLimits {
  // A request's head must be complete this long after its first byte;
  // otherwise it is answered 408 and its connection closed.
  std::chrono::milliseconds headTime = std::chrono::seconds(10);
  // A request's body must make progress at least this often; otherwise the
  // same.
  std::chrono::milliseconds bodyStallTime = std::chrono::seconds(30);
  // Once a body has taken this long, what it has brought must average at
  // least bodyMinRate bytes a second whenever more of it arrives; otherwise
  // the same. A trickle cannot hold its room in the budget.
  std::chrono::milliseconds bodyRateGrace = std::chrono::seconds(10);
  size_t bodyMinRate = 1024;
  // The bytes that the bodies being received may hold, across all
  // connections; a body that does not fit in what is left is refused with
  // 503 "server busy". Room for three bodies of the largest size.
  size_t bodyBudget = 3 * kMaxRequestBody;
  // Descriptors kept free for everything else the agent opens (saving the
  // policy, its log): once the connections would take them, connections are
  // closed, those that owe nothing (idle or still sending a request head)
  // oldest first, then those still sending a body, slowest first.
  size_t descriptorReserve = 32;
  // An answer (not a stream) whose client takes none of it for this long
  // ends its connection.
  std::chrono::milliseconds answerUnreadTime = std::chrono::seconds(60);
};

// The memory that the request bodies being received may hold, across all
// connections. Thread-safe.
class BodyBudget {
 public:
  explicit BodyBudget(size_t bytes) : left_(bytes) {}

  // Takes `bytes` when that much is left.
  bool take(size_t bytes);
  void give(size_t bytes) { left_.fetch_add(bytes, std::memory_order_relaxed); }

 private:
  std::atomic<size_t> left_;
};

// What one request's body holds of the budget, given back when the body is
// done with.
class BodyRoom {
 public:
  explicit BodyRoom(BodyBudget& budget) : budget_(budget) {}
  ~BodyRoom() { release(); }
  BodyRoom(const BodyRoom&) = delete;
  BodyRoom& operator=(const BodyRoom&) = delete;

  // Holds `bytes` in all; false, holding what it did, when the budget has
  // not that much left.
  bool growTo(size_t bytes);
  size_t held() const { return held_; }
  void release() { budget_.give(std::exchange(held_, 0)); }

 private:
  BodyBudget& budget_;
  size_t held_ = 0;
};

// The bytes of one request's head, from its request line to the end of its
// trailer section, against kMaxHeadBytes.
class HeadAllowance {
 public:
  // Counts `bytes` more; false once the head is over the limit.
  bool take(size_t bytes) {
    used_ += bytes;
    return used_ <= kMaxHeadBytes;
  }
  // Whether `pending` bytes that wait for the end of their line (part of a
  // field, a chunk extension or the trailer section) may still be part of
  // a head within the limit.
  bool fits(size_t pending) const { return used_ + pending <= kMaxHeadBytes; }
  void reset() { used_ = 0; }

 private:
  size_t used_ = 0;
};

// How fast a body is coming. Written by its connection; its rate is read by
// whoever chooses connections to close.
class BodyPace {
 public:
  using Clock = std::chrono::steady_clock;

  // The body begins now, `bytes` of it already here.
  void start(Clock::time_point now, size_t bytes);
  void add(size_t bytes) { bytes_.fetch_add(bytes, std::memory_order_relaxed); }
  // Whether the body has averaged less than `limits.bodyMinRate` after its
  // grace.
  bool tooSlow(Clock::time_point now, const HttpLimits& limits) const;
  // Bytes a second since the start (the first second counted as a whole).
  double rate(Clock::time_point now) const;

 private:
  std::atomic<Clock::rep> start_{0};
  std::atomic<size_t> bytes_{0};
};

}  // namespace quelvane
