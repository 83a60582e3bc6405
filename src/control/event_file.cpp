#include "control/event_file.hpp"

#include <charconv>
#include <utility>
#include <vector>

#include "control/event_line.hpp"
#include "control/log.hpp"
#include "guard/state.hpp"
#include "platform/environment.hpp"
#include "platform/line_file.hpp"

namespace quelvane {

namespace {

using Clock = std::chrono::steady_clock;

// As the event streams do: after a batch this small the writer waits a
// moment before looking again, so that a trickle of events does not cost the
// capture thread a wake-up each.
constexpr size_t kSmallBatch = 64;
constexpr auto kGatherTime = std::chrono::milliseconds(1);
// A file that could not be opened or written is tried again after this
// long; the events in between are dropped.
constexpr auto kRetryOpen = std::chrono::seconds(1);
// A rotation that failed is tried again after this long; the lines go on
// into the current file in between.
constexpr auto kRetryRotate = std::chrono::seconds(1);
// At most one log line about the file's errors in this time.
constexpr auto kLogInterval = std::chrono::minutes(1);

std::optional<uint64_t> wholeNumber(const std::string& text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<EventFileOptions> eventFileOptions(const std::string& defaultPath, std::string& warning) {
  EventFileOptions options;
  options.path = environmentValue("QUELVANE_EVENT_FILE").value_or(defaultPath);
  if (options.path.empty()) return std::nullopt;
  if (const auto text = environmentValue("QUELVANE_EVENT_FILE_MAX_BYTES")) {
    const auto value = wholeNumber(*text);
    if (value && *value > 0) {
      options.maxBytes = *value;
    } else {
      warning += "QUELVANE_EVENT_FILE_MAX_BYTES=" + *text + " is not a number of bytes above 0; using " +
                 std::to_string(options.maxBytes) + "\n";
    }
  }
  if (const auto text = environmentValue("QUELVANE_EVENT_FILE_KEEP")) {
    const auto value = wholeNumber(*text);
    if (value && *value <= 1000) {
      options.keep = static_cast<unsigned>(*value);
    } else {
      warning += "QUELVANE_EVENT_FILE_KEEP=" + *text + " is not a number of files from 0 to 1000; using " +
                 std::to_string(options.keep) + "\n";
    }
  }
  if (!warning.empty()) warning.pop_back();
  return options;
}

// The file as the writing thread holds it, with the rotation and the
// reporting of errors. Used by that thread only.
class EventFile::Writer {
 public:
  Writer(EventFile& owner) : owner_(owner), path_(owner.options_.path) {}

  // Appends `lines` (whole lines; `starts` has one more entry for the end),
  // rotating the file before a line that would take it beyond its size.
  // Returns how many lines did not reach the file.
  size_t write(const std::string& lines, const std::vector<size_t>& starts) {
    const size_t count = starts.size() - 1;
    const uint64_t maxBytes = owner_.options_.maxBytes;
    for (size_t i = 0; i < count;) {
      if (!ensureOpen()) return count - i;
      // As many lines as fit.
      const uint64_t room = file_.size() < maxBytes ? maxBytes - file_.size() : 0;
      size_t j = i;
      while (j < count && starts[j + 1] - starts[i] <= room) ++j;
      if (j == i) {
        if (file_.size() == 0) {
          // A line longer than a whole file goes into one of its own.
          j = i + 1;
        } else if (Clock::now() >= rotateAt_ && rotate()) {
          continue;
        } else {
          // The rotation failed (now or a moment ago): the lines go on into
          // the current file, beyond its size, until one succeeds.
          if (!file_.isOpen() && !reopenAfterRotation()) return count - i;
          j = count;
        }
      }
      std::string_view bytes = std::string_view(lines).substr(starts[i], starts[j] - starts[i]);
      std::string mended;
      if (file_.endsMidLine()) {
        // An earlier failed write left part of a line that could not be
        // cut away: end it, so that the next line stands on its own.
        mended = "\n";
        mended += bytes;
        bytes = mended;
      }
      size_t kept = 0;
      if (std::string why = file_.append(bytes, kept); !why.empty()) {
        report(why);
        // Tried again a moment later, on a file opened afresh.
        file_.close();
        retryAt_ = Clock::now() + kRetryOpen;
        // The whole lines that made it stay in the file.
        if (!mended.empty()) kept = kept > 0 ? kept - 1 : 0;
        for (; i < j && starts[i + 1] - starts[i] <= kept; ++i) kept -= starts[i + 1] - starts[i];
        return count - i;
      }
      i = j;
    }
    return 0;
  }

  void reopen() { file_.close(); }

 private:
  bool ensureOpen() {
    if (file_.isOpen()) return true;
    const Clock::time_point now = Clock::now();
    if (now < retryAt_) return false;
    if (std::string why = file_.open(path_); !why.empty()) {
      report(why);
      retryAt_ = now + kRetryOpen;
      return false;
    }
    return true;
  }

  // Moves the file to "<path>.1" and the older ones up by one, then opens a
  // new file. False when the file could not be moved: it is then still the
  // current one, and the rotation is tried again kRetryRotate later.
  bool rotate() {
    file_.close();
    const unsigned keep = owner_.options_.keep;
    std::string why;
    if (keep == 0) {
      why = removeFile(path_);
    } else {
      for (unsigned n = keep; n > 1 && why.empty(); --n) {
        why = renameReplacing(path_ + "." + std::to_string(n - 1), path_ + "." + std::to_string(n));
      }
      if (why.empty()) why = renameReplacing(path_, path_ + ".1");
    }
    if (why.empty()) {
      if (rotationFailing_) logLine("event file " + path_ + ": rotated again");
      rotationFailing_ = false;
      return true;
    }
    // Counted every time, logged once until a rotation succeeds.
    owner_.errors_.fetch_add(1, std::memory_order_relaxed);
    if (!rotationFailing_) {
      logLine("event file " + path_ + ": " + why + "; writing on to " + path_ +
              " beyond its size until a rotation succeeds");
    }
    rotationFailing_ = true;
    rotateAt_ = Clock::now() + kRetryRotate;
    return false;
  }

  // Opens the current file again after a rotation that closed it and then
  // failed. False, reported, when it cannot be opened.
  bool reopenAfterRotation() {
    if (std::string why = file_.open(path_); !why.empty()) {
      report(why);
      retryAt_ = Clock::now() + kRetryOpen;
      return false;
    }
    return true;
  }

  void report(const std::string& why) {
    owner_.errors_.fetch_add(1, std::memory_order_relaxed);
    const Clock::time_point now = Clock::now();
    if (now < nextLog_) {
      ++unreported_;
      return;
    }
    std::string line = "event file " + path_ + ": " + why;
    if (unreported_ > 0)
      line += " (and " + std::to_string(unreported_) + " more errors since the last report)";
    logLine(line);
    unreported_ = 0;
    nextLog_ = now + kLogInterval;
  }

  EventFile& owner_;
  const std::string& path_;
  LineFile file_;
  Clock::time_point retryAt_{};
  Clock::time_point rotateAt_{};
  bool rotationFailing_ = false;
  Clock::time_point nextLog_{};
  uint64_t unreported_ = 0;
};

EventFile::EventFile(State& state, EventFileOptions options) : state_(state), options_(std::move(options)) {
  handled_.store(state_.lastSeq());
  writer_ = std::thread([this] { run(); });
}

EventFile::~EventFile() {
  stop_.store(true);
  state_.wakeEventWaiters();
  if (writer_.joinable()) writer_.join();
}

bool EventFile::stopWithin(std::chrono::milliseconds limit) {
  stop_.store(true);
  state_.wakeEventWaiters();
  std::unique_lock lock(doneMu_);
  const bool done = doneCv_.wait_for(lock, limit, [this] { return done_; });
  lock.unlock();
  if (done) {
    writer_.join();
  } else {
    writer_.detach();
  }
  return done;
}

void EventFile::reopen() {
  reopen_.store(true);
  state_.wakeEventWaiters();
}

void EventFile::run() {
  Writer writer(*this);
  uint64_t written = handled_.load();
  std::string lines;
  std::vector<size_t> starts;
  for (;;) {
    // Read before the journal, so that a stop asked for after the last
    // event was recorded still writes that event.
    const bool stopping = stop_.load();
    if (reopen_.exchange(false)) writer.reopen();
    lines.clear();
    starts.clear();
    // Every event after `written` that is still in the journal; those
    // already gone are missed.
    const auto [top, gone] = state_.journal().follow(written, [&](const Event& e, uint64_t seq) {
      starts.push_back(lines.size());
      appendEventLine(lines, e, seq);
    });
    uint64_t missed = gone;
    starts.push_back(lines.size());

    const size_t count = starts.size() - 1;
    if (count > 0) missed += writer.write(lines, starts);
    if (missed > 0) dropped_.fetch_add(missed, std::memory_order_relaxed);
    written = top;
    handled_.store(written, std::memory_order_release);

    if (stopping) {
      std::lock_guard lock(doneMu_);
      done_ = true;
      doneCv_.notify_all();
      return;
    }
    if (count == 0) {
      // Woken early by new events, a reopen or the stop.
      state_.waitForEvents(written, Clock::now() + std::chrono::seconds(1), stop_);
    } else if (count < kSmallBatch) {
      std::this_thread::sleep_for(kGatherTime);
    }
  }
}

}  // namespace quelvane
