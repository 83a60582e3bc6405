#include "control/event_streams.hpp"

#include <condition_variable>
#include <mutex>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "guard/json_writer.hpp"
#include "guard/state.hpp"

namespace quelvane {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 30s;

Event ping(int n) {
  Event e;
  e.TS = 1700000000.0 + n;
  e.Src = "127.0.0.1";
  e.Dst = "198.51.100." + std::to_string(n % 250);
  e.Protocol = "icmp";
  e.Type = 8;
  e.Action = "allow";
  e.Provider = "windivert";
  return e;
}

// The consumer's side of one stream, as the HTTP server drives it: it takes
// what is ready and, when nothing is, waits for the stream's wake-up.
class Consumer {
 public:
  explicit Consumer(std::shared_ptr<BodyStream> stream) : stream_(std::move(stream)) {
    // The wake-up may come after this consumer is gone: it holds only the
    // signal.
    stream_->start([signal = signal_] {
      std::lock_guard lock(signal->mu);
      signal->woken = true;
      signal->cv.notify_all();
    });
  }
  ~Consumer() { stream_->close(); }

  // Takes until the body holds `lines` lines or ends; returns the lines.
  std::vector<std::string> readLines(size_t lines) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (split().size() < lines && !ended_ && std::chrono::steady_clock::now() < deadline) step(deadline);
    return split();
  }
  // Takes what is ready now, without waiting.
  std::vector<std::string> readReady() {
    for (;;) {
      const auto take = stream_->take(body_);
      if (take == BodyStream::Take::kEnd) ended_ = true;
      if (take != BodyStream::Take::kData) return split();
    }
  }
  // Takes until the body ends (true) or kPatience passes.
  bool readToEnd() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!ended_ && std::chrono::steady_clock::now() < deadline) step(deadline);
    return ended_;
  }

 private:
  std::vector<std::string> split() const {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = body_.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(body_.substr(start, nl - start));
    }
    return out;
  }
  void step(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(signal_->mu);
    signal_->woken = false;
    lock.unlock();
    switch (stream_->take(body_)) {
      case BodyStream::Take::kData:
        return;
      case BodyStream::Take::kEnd:
        ended_ = true;
        return;
      case BodyStream::Take::kWait:
        lock.lock();
        signal_->cv.wait_until(lock, deadline, [&] { return signal_->woken; });
        return;
    }
  }

  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  const std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
  std::shared_ptr<BodyStream> stream_;
  std::string body_;
  bool ended_ = false;
};

uint64_t seqOf(const std::string& line) { return boost::json::parse(line).at("seq").to_number<uint64_t>(); }

class EventStreamsTest : public testing::Test {
 protected:
  void record(int from, int to) {
    for (int n = from; n <= to; ++n) state_.addEvent(ping(n));
  }
  // Each line is the event as GET /events writes it, with its seq added.
  void expectLine(const std::string& line, uint64_t seq) {
    Event e = ping(static_cast<int>(seq));
    e.Direction = "outbound";
    std::string want = toJson(e);
    want.pop_back();
    want += ",\"seq\":" + std::to_string(seq) + "}";
    EXPECT_EQ(line, want);
  }

  State state_{"monitor", "127.0.0.1:24873", StartTime::now(), {"127.0.0.1"}, nullptr};
};

TEST_F(EventStreamsTest, LiveLinesAndReplayFromAfter) {
  auto streams = EventStreams::create(state_);
  record(1, 5);
  Consumer live(streams->open(std::nullopt));  // from now on: 6 onwards
  Consumer replay(streams->open(3));           // 4 and 5 first
  Consumer beyond(streams->open(7));           // from another run: all held, 1 onwards
  Consumer newest(streams->open(5));           // nothing to replay
  record(6, 10);
  const auto liveLines = live.readLines(5);
  ASSERT_EQ(liveLines.size(), 5u);
  for (size_t i = 0; i < 5; ++i) expectLine(liveLines[i], 6 + i);
  const auto replayLines = replay.readLines(7);
  ASSERT_EQ(replayLines.size(), 7u);
  for (size_t i = 0; i < 7; ++i) expectLine(replayLines[i], 4 + i);
  const auto beyondLines = beyond.readLines(10);
  ASSERT_EQ(beyondLines.size(), 10u);
  for (size_t i = 0; i < 10; ++i) expectLine(beyondLines[i], 1 + i);
  const auto newestLines = newest.readLines(5);
  ASSERT_EQ(newestLines.size(), 5u);
  EXPECT_EQ(seqOf(newestLines[0]), 6u);
  EXPECT_EQ(streams->skippedEvents(), 0u);
}

// Events cleared before the feeding thread reached them still go out; after
// a clear, `after` finds only what is held.
TEST_F(EventStreamsTest, ClearLosesNothingForOpenStreams) {
  auto streams = EventStreams::create(state_);
  Consumer live(streams->open(std::nullopt));
  for (int round = 0; round < 20; ++round) {
    record(round * 3 + 1, round * 3 + 3);
    state_.clearEvents();
  }
  const auto lines = live.readLines(60);
  ASSERT_EQ(lines.size(), 60u);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(seqOf(lines[i]), i + 1);
  record(61, 62);
  Consumer resumed(streams->open(0));
  const auto again = resumed.readLines(2);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(seqOf(again[0]), 61u);
}

// A consumer that takes nothing gets what fits in its backlog; the rest is
// skipped and counted, and the lines it gets show the gap. Another consumer
// that keeps reading loses nothing.
TEST_F(EventStreamsTest, FullBacklogSkipsAndCounts) {
  EventStreams::Options options;
  options.backlogBytes = 4096;
  auto streams = EventStreams::create(state_, options);
  Consumer stalled(streams->open(std::nullopt));
  Consumer reading(streams->open(std::nullopt));
  std::vector<std::string> read;
  for (int n = 1; n <= 200; n += 10) {
    record(n, n + 9);
    read = reading.readLines(static_cast<size_t>(n + 9));
  }
  ASSERT_EQ(read.size(), 200u);
  for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(seqOf(read[i]), i + 1);

  const auto got = stalled.readReady();
  ASSERT_FALSE(got.empty());
  ASSERT_LT(got.size(), 200u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(seqOf(got[i]), i + 1);  // what fitted, from the start
  // Once read, the stream goes on with what comes next.
  record(201, 201);
  const auto after = stalled.readLines(got.size() + 1);
  EXPECT_EQ(seqOf(after.back()), 201u);
  EXPECT_EQ(streams->skippedEvents(), 200u - got.size());
}

// A DNS query whose question was read goes out with its name and type
// after "rule" and before "seq"; one without a name goes out only when it is
// not let through, and then without the two keys.
TEST_F(EventStreamsTest, DnsQueriesGoOutWithNameAndType) {
  state_.setPolicy(Policy{"block", "allow", {boost::json::object{{"dst", "192.0.2.53"}, {"action", "block"}}}});
  auto streams = EventStreams::create(state_);
  Consumer live(streams->open(std::nullopt));
  const auto query = [](const char* dst, const char* name, const char* type) {
    Event e = ping(0);
    e.Dst = dst;
    e.Protocol = "udp";
    e.SrcPort = 40000;
    e.DstPort = 53;
    e.Type = 0;
    e.DnsName = name;
    e.DnsType = type;
    return e;
  };
  state_.addEvent(query("198.51.100.53", "ads.example.org", "AAAA"));
  state_.addEvent(query("198.51.100.53", "", ""));  // let through, nothing to say
  state_.addEvent(query("192.0.2.53", "", ""));
  state_.addEvent(query("192.0.2.53", "tracker.example.org", "HTTPS"));
  const auto lines = live.readLines(3);
  ASSERT_EQ(lines.size(), 3u);
  const auto endsWith = [](const std::string& line, std::string_view tail) {
    return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
  };
  EXPECT_PRED2(endsWith, lines[0],
               R"("action":"allow","provider":"windivert","dns_name":"ads.example.org","dns_type":"AAAA","seq":1})");
  EXPECT_PRED2(endsWith, lines[1], R"("action":"block-dry-run","provider":"windivert","rule":"rule-1","seq":2})");
  EXPECT_PRED2(endsWith, lines[2],
               R"("rule":"rule-1","dns_name":"tracker.example.org","dns_type":"HTTPS","seq":3})");
  // The list shows none of them.
  EXPECT_EQ(state_.snapshotEvents(), std::vector<Event>{});
}

// The program behind a packet goes out in the stream after the question and
// before "seq", each field only when known; GET /events' list stays without it.
TEST_F(EventStreamsTest, OwnerGoesOutAfterTheQuestion) {
  auto streams = EventStreams::create(state_);
  Consumer live(streams->open(std::nullopt));
  Event owned = ping(1);
  owned.Pid = 4242;
  owned.Process = "/usr/bin/ping";
  owned.User = "alice \"a\"";
  Event query = ping(2);
  query.Protocol = "udp";
  query.Type = 0;
  query.SrcPort = 40000;
  query.DstPort = 53;
  query.DnsName = "example.org";
  query.DnsType = "A";
  query.Pid = 1300;
  query.Process = "C:\\Windows\\System32\\svchost.exe";
  query.User = "NT AUTHORITY\\NETWORK SERVICE";
  query.Service = "Dnscache";
  Event unowned = ping(3);
  state_.addEvent(owned);
  state_.addEvent(query);
  state_.addEvent(unowned);
  const auto lines = live.readLines(3);
  ASSERT_EQ(lines.size(), 3u);
  const auto endsWith = [](const std::string& line, std::string_view tail) {
    return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
  };
  EXPECT_PRED2(
      endsWith, lines[0],
      R"("provider":"windivert","pid":4242,"process":"/usr/bin/ping","user":"alice \"a\"","seq":1})");
  EXPECT_PRED2(endsWith, lines[1],
               R"("dns_type":"A","pid":1300,"process":"C:\\Windows\\System32\\svchost.exe",)"
               R"("user":"NT AUTHORITY\\NETWORK SERVICE","service":"Dnscache","seq":2})");
  EXPECT_PRED2(endsWith, lines[2], R"("provider":"windivert","seq":3})");
  const std::vector<Event> listed = state_.snapshotEvents();
  ASSERT_EQ(listed.size(), 2u);  // the DNS event is not listed
  for (const char* key : {"pid", "process", "user", "service"}) {
    EXPECT_EQ(toJson(listed).find(key), std::string::npos) << key;
  }
}

// A consumer that resumes far behind, many times the list's size and up to
// the journal's capacity, gets every event it missed, and the lines
// recorded while it reads them, although they add up to many times its
// backlog. DNS events, which the list never holds, are among them.
TEST_F(EventStreamsTest, ResumeFarBehindLosesNothing) {
  EventStreams::Options options;
  options.backlogBytes = 64 * 1024;
  auto streams = EventStreams::create(state_, options);
  const auto query = [](int n) {
    Event e = ping(n);
    e.Protocol = "udp";
    e.DstPort = 53;
    e.DnsName = "host" + std::to_string(n) + ".example.org";
    e.DnsType = "A";
    return e;
  };
  const int total = static_cast<int>(EventJournal::kCapacity) + 5000;
  for (int n = 1; n <= total; ++n) state_.addEvent(n % 4 ? query(n) : ping(n));
  const uint64_t oldest = state_.journal().firstSeq();
  ASSERT_LE(oldest, 5001u);
  int last = total;
  for (const uint64_t from : {uint64_t{5000}, static_cast<uint64_t>(total - 1500)}) {
    SCOPED_TRACE(from);
    Consumer resumed(streams->open(from));
    // Recorded while the consumer reads what it missed.
    for (int i = 0; i < 200; ++i) state_.addEvent(ping(++last));
    const size_t want = static_cast<size_t>(last) - from;
    const auto lines = resumed.readLines(want);
    ASSERT_EQ(lines.size(), want);
    bool inOrder = true;
    for (size_t i = 0; i < lines.size(); ++i) inOrder = inOrder && seqOf(lines[i]) == from + 1 + i;
    EXPECT_TRUE(inOrder);
    EXPECT_NE(lines[1].find("\"dns_name\":\"host"), std::string::npos);
    EXPECT_EQ(streams->skippedEvents(), 0u);
  }
}

TEST_F(EventStreamsTest, HeartbeatWhenIdle) {
  EventStreams::Options options;
  options.heartbeat = 20ms;
  auto streams = EventStreams::create(state_, options);
  Consumer idle(streams->open(std::nullopt));
  const auto lines = idle.readLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "");
}

// Streams opened after every earlier one was closed (the feeder rested in
// between) start where they should: none of the events recorded meanwhile
// is sent twice or lost to `after`.
TEST_F(EventStreamsTest, StreamsOpenedAfterARestStartWhereTheyShould) {
  auto streams = EventStreams::create(state_);
  for (int round = 0; round < 3; ++round) {
    const int base = round * 20;
    {
      Consumer first(streams->open(std::nullopt));
      record(base + 1, base + 5);
      const auto lines = first.readLines(5);
      ASSERT_EQ(lines.size(), 5u);
      EXPECT_EQ(seqOf(lines[0]), static_cast<uint64_t>(base + 1));
    }
    EXPECT_EQ(streams->openStreams(), 0u);
    record(base + 6, base + 15);
    Consumer live(streams->open(std::nullopt));
    Consumer resumed(streams->open(base + 10));
    record(base + 16, base + 20);
    const auto liveLines = live.readLines(5);
    ASSERT_EQ(liveLines.size(), 5u);
    for (size_t i = 0; i < 5; ++i) expectLine(liveLines[i], base + 16 + i);
    const auto resumedLines = resumed.readLines(10);
    ASSERT_EQ(resumedLines.size(), 10u);
    for (size_t i = 0; i < 10; ++i) expectLine(resumedLines[i], base + 11 + i);
    EXPECT_EQ(live.readReady().size(), 5u) << "nothing more";
  }
  EXPECT_EQ(streams->skippedEvents(), 0u);
}

TEST_F(EventStreamsTest, CapAndEnd) {
  EventStreams::Options options;
  options.maxStreams = 3;
  auto streams = EventStreams::create(state_, options);
  std::vector<std::shared_ptr<BodyStream>> open;
  for (int i = 0; i < 3; ++i) open.push_back(streams->open(std::nullopt));
  EXPECT_FALSE(streams->open(std::nullopt));
  open.back()->close();
  open.pop_back();
  EXPECT_EQ(streams->openStreams(), 2u);
  auto again = streams->open(std::nullopt);
  ASSERT_NE(again, nullptr);

  // finish ends a stream after what it holds; its slot is free at once.
  Consumer ending(std::move(again));
  record(1, 2);
  EXPECT_EQ(ending.readLines(2).size(), 2u);
  open[0]->finish();
  EXPECT_EQ(streams->openStreams(), 2u);
  // Letting the streams' owner go ends every stream.
  streams.reset();
  EXPECT_TRUE(ending.readToEnd());
}

}  // namespace
}  // namespace quelvane
