// GET /events/stream: every event the agent records, as one line of JSON
// each, to every open stream. One feeding thread reads the recorded events
// from the State (the capture thread never waits for it or for a consumer),
// encodes each event once, and appends the line to each stream's bounded
// backlog; a stream whose consumer reads too slowly skips what does not fit
// and its consumer sees the gap in "seq".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "control/http_server.hpp"

namespace quelvane {

class State;

class EventStreams : public std::enable_shared_from_this<EventStreams> {
 public:
  struct Options {
    size_t maxStreams = 64;
    // Bytes a stream holds for its consumer, queued and being sent.
    size_t backlogBytes = 4 * 1024 * 1024;
    // A line feed alone goes to a stream that has had nothing for this long.
    std::chrono::milliseconds heartbeat = std::chrono::seconds(15);
    // Runs first on the feeding thread (benchmarks lower its priority).
    std::function<void()> onFeederStart;
  };

  // `state` must outlive the result. The feeding thread starts with the
  // first stream and rests while no stream is open.
  static std::shared_ptr<EventStreams> create(State& state) { return create(state, Options()); }
  static std::shared_ptr<EventStreams> create(State& state, Options options);
  // Ends every stream and stops the feeding thread.
  ~EventStreams();
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  // A new stream of the events recorded from now on, preceded, when `after`
  // is set, by the events still held whose seq is greater than it (all of
  // them when `after` is beyond the newest seq, which then came from an
  // earlier run); nullptr
  // when maxStreams are open. The stream counts as open until it is closed
  // or ended and let go of.
  std::shared_ptr<BodyStream> open(std::optional<uint64_t> after);

  // Events skipped so far, summed over every stream (one event skipped for
  // two streams counts twice).
  uint64_t skippedEvents() const { return skipped_.load(std::memory_order_relaxed); }
  size_t openStreams() const;

  class Stream;

 private:
  friend class Stream;
  EventStreams(State& state, Options options);
  void feed();
  void remove(Stream* stream);

  State& state_;
  const Options options_;
  std::atomic<uint64_t> skipped_{0};

  mutable std::mutex mu_;  // guards the fields below; taken before a stream's own lock, never after
  std::vector<std::shared_ptr<Stream>> streams_;
  uint64_t fed_ = 0;  // the seq up to which events have gone to the streams
  bool stopping_ = false;
  std::condition_variable resting_;  // the feeder waits here while no stream is open
  std::atomic<bool> stop_{false};  // stopping_ for the feeder's wait, outside mu_
  std::thread feeder_;
};

}  // namespace quelvane
