// QUELVANE_EVENT_FILE: every event the agent records, appended to a file as
// the line GET /events/stream sends for it, for log shippers to read. A
// writing thread of its own follows the State's journal as a stream does, so
// the capture thread never waits for the disk; events that the journal lets
// go before the writer gets to them are lost to the file, counted, and seen
// by its readers as a gap in "seq". The file is rotated by size and can be
// reopened after an outside rotation.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quelvane {

class State;

struct EventFileOptions {
  std::string path;
  // A file that would grow beyond this starts afresh: it becomes
  // "<path>.1", the older ones move up by one, and "<path>.<keep>" goes.
  uint64_t maxBytes = 100ull << 20;
  unsigned keep = 5;
};

// The options from the environment (QUELVANE_EVENT_FILE,
// QUELVANE_EVENT_FILE_MAX_BYTES, QUELVANE_EVENT_FILE_KEEP), `defaultPath`
// when the first is not set; nullopt when the file is off (an empty path).
// A malformed number leaves its default and a line for the log in `warning`.
std::optional<EventFileOptions> eventFileOptions(const std::string& defaultPath, std::string& warning);

class EventFile {
 public:
  // Starts the writing thread: the events recorded from now on go to the
  // file. `state` must outlive this.
  EventFile(State& state, EventFileOptions options);
  // Writes what has been recorded so far, then stops.
  ~EventFile();
  // The same within `limit` (a writer held up by its disk is left behind):
  // before the process ends. Whether the writer got done in time.
  bool stopWithin(std::chrono::milliseconds limit);
  EventFile(const EventFile&) = delete;
  EventFile& operator=(const EventFile&) = delete;

  // Closes the file and opens it again by its name before the next write:
  // after another program has renamed it away. Any thread may call it.
  void reopen();

  // Events that did not reach the file: let go of by the journal before the
  // writer read them, or not written because of an error.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Failed opens, writes and renames of the file.
  uint64_t errors() const { return errors_.load(std::memory_order_relaxed); }
  // The seq of the newest event handled (written or dropped).
  uint64_t handledSeq() const { return handled_.load(std::memory_order_acquire); }

 private:
  class Writer;
  void run();

  State& state_;
  const EventFileOptions options_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> errors_{0};
  std::atomic<uint64_t> handled_{0};
  std::atomic<bool> reopen_{false};
  std::atomic<bool> stop_{false};
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;  // guarded by doneMu_
  std::thread writer_;
};

}  // namespace quelvane
