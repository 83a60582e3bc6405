#include "control/event_streams.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "control/event_line.hpp"
#include "guard/state.hpp"

namespace quelvane {

namespace {

using Clock = std::chrono::steady_clock;

// After a batch this small, the feeding thread waits a moment before looking
// again, so that a slow trickle of events does not cost the capture thread a
// wake-up each.
constexpr size_t kSmallBatch = 64;
constexpr auto kGatherTime = std::chrono::milliseconds(1);

// Lines in order with their seq numbers.
struct Lines {
  std::string text;
  std::vector<uint64_t> seqs;
  std::vector<size_t> starts;  // where each line starts; one more entry for the end

  void add(const Event& event, uint64_t seq) {
    seqs.push_back(seq);
    starts.push_back(text.size());
    appendEventLine(text, event, seq);
  }
  void close() { starts.push_back(text.size()); }
  size_t size() const { return seqs.size(); }
  std::string_view line(size_t i) const { return std::string_view(text).substr(starts[i], starts[i + 1] - starts[i]); }
  // The bytes of lines [from, to).
  std::string_view range(size_t from, size_t to) const {
    return std::string_view(text).substr(starts[from], starts[to] - starts[from]);
  }
  void clear() {
    text.clear();
    seqs.clear();
    starts.clear();
  }
};

// Adds the lines of the events in `journal` whose seq is above `after` and
// at most `upTo`.
void addEventsAfter(Lines& lines, const EventJournal::View& journal, uint64_t after, uint64_t upTo) {
  journal.forEachAfter(after, [&](const Event& e, uint64_t seq) {
    if (seq <= upTo) lines.add(e, seq);
  });
}

}  // namespace

class EventStreams::Stream final : public BodyStream {
 public:
  Stream(std::weak_ptr<EventStreams> hub, size_t capacity, uint64_t floor, Clock::time_point now)
      : floor_(floor), lastLine_(now), hub_(std::move(hub)), capacity_(capacity) {}

  void start(std::function<void()> wake) override {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
  }

  Take take(std::string& out) override {
    std::lock_guard lock(mu_);
    // What the last take handed out has been sent, the replay first.
    replay_ -= std::min(replay_, sending_);
    sending_ = 0;
    if (!queued_.empty()) {
      sending_ = queued_.size();
      out.append(queued_);
      queued_.clear();
      return Take::kData;
    }
    if (ended_) return Take::kEnd;
    waiting_ = true;
    return Take::kWait;
  }

  void finish() override {
    end(false);
    if (auto hub = hub_.lock()) hub->remove(this);
  }

  void close() override {
    end(true);
    if (auto hub = hub_.lock()) hub->remove(this);
  }

  // The feeding side, under the hub's lock.

  // Queues `bytes` whole, or nothing when they do not fit; returns whether
  // they fit. A wake-up to make is left in `wake`.
  bool append(std::string_view bytes, std::function<void()>& wake) {
    std::lock_guard lock(mu_);
    if (ended_) return true;  // ending: nothing more is sent, nothing is missed
    if (queued_.size() + sending_ + bytes.size() > capacity_ + replay_) return false;
    queued_.append(bytes);
    takeWake(wake);
    return true;
  }

  // Puts the lines replayed at the start in front of what is queued. They
  // come on top of the backlog: a consumer that resumes far behind gets
  // them all, and the lines recorded while it reads them as well.
  void prepend(std::string_view bytes) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (ended_ || bytes.empty()) return;
      queued_.insert(0, bytes);
      replay_ = bytes.size();
      takeWake(wake);
    }
    if (wake) wake();
  }

  // Lines with a seq up to this are not for this stream.
  uint64_t floor_;
  // When something last went to this stream, for the heartbeat.
  Clock::time_point lastLine_;

 private:
  void end(bool drop) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      if (drop) {
        queued_.clear();
        wake_ = nullptr;
        waiting_ = false;
      }
      takeWake(wake);
    }
    if (wake) wake();
  }

  void takeWake(std::function<void()>& wake) {
    if (waiting_ && wake_) {
      waiting_ = false;
      wake = wake_;
    }
  }

  const std::weak_ptr<EventStreams> hub_;
  const size_t capacity_;
  std::mutex mu_;  // guards the fields below
  std::string queued_;
  size_t sending_ = 0;  // bytes the last take handed out, until the next take
  size_t replay_ = 0;   // bytes of the replay not yet sent, besides the backlog
  bool ended_ = false;
  bool waiting_ = false;  // the last take found nothing: wake at the next change
  std::function<void()> wake_;
};

std::shared_ptr<EventStreams> EventStreams::create(State& state, Options options) {
  return std::shared_ptr<EventStreams>(new EventStreams(state, std::move(options)));
}

EventStreams::EventStreams(State& state, Options options) : state_(state), options_(std::move(options)) {}

EventStreams::~EventStreams() {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    streams.swap(streams_);
  }
  for (auto& s : streams) s->finish();
  resting_.notify_all();
  stop_.store(true);
  state_.wakeEventWaiters();
  if (feeder_.joinable()) feeder_.join();
}

size_t EventStreams::openStreams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

std::shared_ptr<BodyStream> EventStreams::open(std::optional<uint64_t> after) {
  // Read before the lock: the State's lock is never taken inside ours.
  const uint64_t now = state_.lastSeq();
  // An `after` beyond the newest seq was numbered by an earlier run of the
  // agent: this run's events all come after it, from the oldest still held.
  const uint64_t base = after ? (*after > now ? 0 : *after) : now;
  std::shared_ptr<Stream> stream;
  uint64_t joined = 0;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || streams_.size() >= options_.maxStreams) return nullptr;
    if (!feeder_.joinable()) {
      fed_ = now;
      feeder_ = std::thread([this] { feed(); });
    } else if (streams_.empty()) {
      fed_ = now;  // the feeder rests: the events up to now went to no one
      resting_.notify_one();
    }
    joined = fed_;
    stream = std::make_shared<Stream>(weak_from_this(), options_.backlogBytes, std::max(base, joined), Clock::now());
    streams_.push_back(stream);
  }
  // The events up to `joined` have gone to the streams open before this
  // one: this one gets those above `base` that are still held (in the
  // journal, and recorded since the latest clear), ahead of the lines fed
  // to it since it joined.
  if (joined > base) {
    Lines replay;
    const uint64_t from = std::max(base, state_.clearedSeq());
    addEventsAfter(replay, state_.journal(), from, joined);
    replay.close();
    stream->prepend(replay.text);
  }
  return stream;
}

void EventStreams::remove(Stream* stream) {
  std::lock_guard lock(mu_);
  const auto it = std::find_if(streams_.begin(), streams_.end(), [&](const auto& s) { return s.get() == stream; });
  if (it != streams_.end()) streams_.erase(it);
}

void EventStreams::feed() {
  if (options_.onFeederStart) options_.onFeederStart();
  uint64_t fed;
  {
    std::lock_guard lock(mu_);
    fed = fed_;
  }
  Lines lines;
  // Seq ranges [first, last] the feeder found gone before it could read them.
  std::vector<std::pair<uint64_t, uint64_t>> missed;
  std::vector<std::function<void()>> wakes;
  for (;;) {
    lines.clear();
    missed.clear();
    // Every event after `fed` that is still in the journal, cleared or not;
    // those already gone are missed, for every stream.
    const auto [top, gone] =
        state_.journal().follow(fed, [&lines](const Event& e, uint64_t seq) { lines.add(e, seq); });
    if (gone > 0) missed.emplace_back(fed + 1, fed + gone);
    lines.close();

    const Clock::time_point now = Clock::now();
    Clock::time_point nextBeat = now + options_.heartbeat;
    uint64_t skipped = 0;
    {
      std::unique_lock lock(mu_);
      if (stopping_) return;
      if (streams_.empty()) {
        // No one to feed: rest until a stream opens, costing the recording
        // thread nothing meanwhile (no one waits in waitForEvents), and go
        // on from where open() says the new stream joins.
        resting_.wait(lock, [this] { return stopping_ || !streams_.empty(); });
        if (stopping_) return;
        fed = fed_;
        continue;
      }
      for (const auto& stream : streams_) {
        for (const auto& [first, last] : missed) {
          if (last > stream->floor_) skipped += last - std::max(first - 1, stream->floor_);
        }
        // The lines for this stream: those above its floor, as one append
        // while they fit, then one by one.
        size_t from = static_cast<size_t>(
            std::upper_bound(lines.seqs.begin(), lines.seqs.end(), stream->floor_) - lines.seqs.begin());
        std::function<void()> wake;
        if (from < lines.size()) {
          if (stream->append(lines.range(from, lines.size()), wake)) {
            from = lines.size();
          }
          for (; from < lines.size(); ++from) {
            if (!stream->append(lines.line(from), wake)) ++skipped;
          }
          stream->lastLine_ = now;
          // Counted before the lines reach any consumer that comes later.
          skipped_.fetch_add(std::exchange(skipped, 0), std::memory_order_relaxed);
        } else if (now - stream->lastLine_ >= options_.heartbeat) {
          stream->append("\n", wake);
          stream->lastLine_ = now;
        }
        stream->floor_ = std::max(stream->floor_, top);
        if (wake) wakes.push_back(std::move(wake));
        nextBeat = std::min(nextBeat, stream->lastLine_ + options_.heartbeat);
      }
      fed_ = fed = top;
    }
    if (skipped) skipped_.fetch_add(skipped, std::memory_order_relaxed);  // missed only
    for (auto& wake : wakes) wake();
    wakes.clear();

    if (lines.size() == 0) {
      state_.waitForEvents(fed, nextBeat, stop_);
    } else if (lines.size() < kSmallBatch) {
      std::this_thread::sleep_for(kGatherTime);
    }
  }
}

}  // namespace quelvane
