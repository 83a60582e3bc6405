// GET /events/stream end to end: every event in order with its seq, resuming
// with `after`, a consumer that stops reading while the capture records fast,
// the end of the streams on shutdown, and the cap on open streams.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include <boost/json/serialize.hpp>

#include "agent_fixture.hpp"

namespace quelvane::e2e {
namespace {

namespace fs = std::filesystem;

// One GET /events/stream on a connection of its own, its chunked body
// decoded into lines as it comes. Each read decodes only the bytes that are
// new, so that a consumer catching up on megabytes of backlog keeps pace.
class StreamClient {
 public:
  explicit StreamClient(uint16_t port, const std::string& target = "/events/stream") : conn_(port) {
    conn_.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  }
  ~StreamClient() {
    if (!reader_.joinable()) return;
    conn_.shutdown();
    reader_.join();
  }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // From now on a thread of its own reads everything that comes, however
  // long the test takes between two looks at the lines (requests to a slow
  // agent, decoding a long backlog). A consumer whose receive buffer fills
  // up on loopback has segments dropped, and the agent's kernel then
  // retransmits with a timeout that doubles each time: the stream would
  // stall for seconds at a time.
  void readInBackground() {
    reader_ = std::thread([this] { conn_.readToEnd(std::chrono::hours(1)); });
  }

  // The response head: status line and headers.
  std::string head() {
    conn_.readUntil("\r\n\r\n");
    const std::string all = conn_.received();
    return all.substr(0, all.find("\r\n\r\n") + 4);
  }
  bool opened() { return head().rfind("HTTP/1.1 200 OK\r\n", 0) == 0; }

  // The body's lines so far, line feeds and heartbeats (empty lines) dropped.
  const std::vector<std::string>& lines() {
    decode();
    return lines_;
  }

  // Reads until a line holds `text` or `limit` passes; the lines read.
  std::vector<std::string> readUntilLine(const std::string& text, std::chrono::milliseconds limit = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (size_t searched = 0;;) {
      decode();
      for (; searched < lines_.size(); ++searched) {
        if (lines_[searched].find(text) != std::string::npos) return lines_;
      }
      const auto left = std::max(
          std::chrono::milliseconds(0),
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (reader_.joinable()) {
        // The reading thread appends to what was received.
        if (left.count() == 0) return lines_;
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
      } else if (!conn_.readMore(left)) {
        // Once the time is up, what has arrived is still read (readMore
        // takes it without waiting) before giving up: decoding and
        // searching a long backlog can take longer than the limit.
        return lines_;
      }
    }
  }

  // Reads until the agent closes the connection; true when the body ended
  // with its last chunk.
  bool readToCleanEnd() {
    if (reader_.joinable()) {
      reader_.join();
    } else {
      conn_.readToEnd();
    }
    decode();
    return ended_;
  }

 private:
  // Moves the bytes received since the last call through the chunked
  // decoding and splits the body into lines.
  void decode() {
    std::string fresh = conn_.receivedFrom(taken_);
    taken_ += fresh.size();
    wire_ += fresh;
    if (!inBody_) {
      const size_t bodyStart = wire_.find("\r\n\r\n");
      if (bodyStart == std::string::npos) return;
      wire_.erase(0, bodyStart + 4);
      inBody_ = true;
    }
    size_t pos = 0;
    while (!ended_) {
      const size_t eol = wire_.find("\r\n", pos);
      if (eol == std::string::npos) break;
      const size_t size = std::stoul(wire_.substr(pos, eol - pos), nullptr, 16);
      if (wire_.size() < eol + 2 + size + 2) break;
      for (size_t at = eol + 2, end = at + size; at < end;) {
        const size_t nl = wire_.find('\n', at);
        if (nl == std::string::npos || nl >= end) {
          partial_.append(wire_, at, end - at);
          break;
        }
        partial_.append(wire_, at, nl - at);
        if (!partial_.empty()) lines_.push_back(std::move(partial_));
        partial_.clear();
        at = nl + 1;
      }
      pos = eol + 2 + size + 2;
      ended_ = size == 0;
    }
    wire_.erase(0, pos);
  }

  RawConnection conn_;
  std::thread reader_;   // see readInBackground
  size_t taken_ = 0;     // bytes of conn_ moved into wire_
  std::string wire_;     // received and not yet decoded
  bool inBody_ = false;  // the head has been skipped
  std::string partial_;  // the body's last line, not yet ended
  std::vector<std::string> lines_;
  bool ended_ = false;
};

uint64_t seqOf(const std::string& line) { return boost::json::parse(line).at("seq").to_number<uint64_t>(); }

// A stream line without its seq, as GET /events writes the event.
std::string withoutSeq(const std::string& line) {
  boost::json::object o = boost::json::parse(line).as_object();
  o.erase("seq");
  return boost::json::serialize(o);
}

std::string quelvaneSeq(RunningAgent& agent) { return agent.get("/events").header("quelvane-seq"); }

TEST(EventStream, EverySyntheticEventInOrderAndResumedWithAfter) {
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  EXPECT_EQ(quelvaneSeq(agent), "0");

  StreamClient live(agent.port);
  const std::string head = live.head();
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: application/x-ndjson\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;

  for (int i = 0; i < 20; ++i) ASSERT_EQ(agent.post("/mock-event").status, 200);
  EXPECT_EQ(quelvaneSeq(agent), "20");
  // A clear changes nothing for the streams; seq counts on.
  EXPECT_EQ(agent.post("/events/clear").status, 200);
  EXPECT_EQ(quelvaneSeq(agent), "0");
  for (int i = 0; i < 10; ++i) ASSERT_EQ(agent.post("/mock-event").status, 200);
  const Response events = agent.get("/events");
  EXPECT_EQ(events.header("quelvane-seq"), "30");

  const auto lines = live.readUntilLine("\"seq\":30}");
  ASSERT_EQ(lines.size(), 30u);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(seqOf(lines[i]), i + 1) << lines[i];
  // The last ten are the events GET /events holds, byte for byte apart from seq.
  const auto held = boost::json::parse(events.body).as_array();
  ASSERT_EQ(held.size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(withoutSeq(lines[20 + i]), boost::json::serialize(held[i]));

  // `after` resumes with the held events above it, then goes on live.
  StreamClient resumed(agent.port, "/events/stream?after=25");
  ASSERT_TRUE(resumed.opened());
  ASSERT_EQ(agent.post("/mock-event").status, 200);
  const auto again = resumed.readUntilLine("\"seq\":31}");
  ASSERT_EQ(again.size(), 6u);
  for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(seqOf(again[i]), 26 + i);
  EXPECT_EQ(seqOf(live.readUntilLine("\"seq\":31}").back()), 31u);

  for (const char* bad : {"x", "-1", "", "1.5", "+3", "18446744073709551616", "1&after=2"}) {
    const Response res = agent.get(std::string("/events/stream?after=") + bad);
    EXPECT_EQ(res.status, 400) << bad;
  }
  EXPECT_EQ(agent.post("/events/stream").status, 405);
  const Response headOnly = request(agent.port, "HEAD", "/events/stream");
  EXPECT_EQ(headOnly.status, 200);
  EXPECT_EQ(headOnly.header("content-type"), "application/x-ndjson");
}

// A consumer that kept its seq across a restart of the agent: the run id
// tells it the seq numbers started again, and an `after` beyond the newest
// seq gets the new run's events from the oldest held, none skipped.
TEST(EventStream, AStreamAcrossARestart) {
  std::string firstRun;
  {
    RunningAgent agent({"-mode=disabled"});
    ASSERT_TRUE(agent.ready) << agent.process.log();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(agent.post("/mock-event").status, 200);
    const Response events = agent.get("/events");
    firstRun = events.header("quelvane-run");
    EXPECT_EQ(firstRun.size(), 32u);
    EXPECT_EQ(firstRun.find_first_not_of("0123456789abcdef"), std::string::npos) << firstRun;
    // Every answer of both routes carries it, refusals included.
    StreamClient stream(agent.port, "/events/stream?after=3");
    EXPECT_NE(stream.head().find("\r\nQuelvane-Run: " + firstRun + "\r\n"), std::string::npos)
        << stream.head();
    EXPECT_EQ(request(agent.port, "HEAD", "/events/stream").header("quelvane-run"), firstRun);
    const Response refused = agent.get("/events/stream?after=x");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.header("quelvane-run"), firstRun);
    EXPECT_EQ(agent.post("/events").header("quelvane-run"), firstRun);
    EXPECT_EQ(agent.get("/status").header("quelvane-run"), "");
  }

  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(agent.post("/mock-event").status, 200);
  StreamClient resumed(agent.port, "/events/stream?after=5");
  const std::string head = resumed.head();
  ASSERT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_EQ(head.find(firstRun), std::string::npos) << "a new run, a new id: " << head;
  const std::string run = agent.get("/events").header("quelvane-run");
  EXPECT_EQ(run.size(), 32u);
  EXPECT_NE(head.find("\r\nQuelvane-Run: " + run + "\r\n"), std::string::npos) << head;
  ASSERT_EQ(agent.post("/mock-event").status, 200);
  const auto lines = resumed.readUntilLine("\"seq\":3}");
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(seqOf(lines[i]), i + 1) << lines[i];
}

// The capture records events as fast as the stand-in library hands out
// packets while one consumer reads nothing: the capture goes on, the
// counters are exact, and the consumer, once it reads, sees a gap in seq.
TEST(EventStream, ConsumerThatStopsReadingNeverSlowsTheCapture) {
  const char* from = std::getenv("QUELVANE_FAKE_DIVERT_DIR");
  ASSERT_TRUE(from && *from) << "QUELVANE_FAKE_DIVERT_DIR is not set";
  const std::string library = agentIsWindows() ? "WinDivert.dll" : "libwindivert.so";
  const fs::path dir = fs::temp_directory_path() / ("quelvane-stream-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  fs::copy_file(fs::path(from) / library, dir / library);
  const auto agentPath = [](const fs::path& p) {
    if (!agentIsWindows()) return p.string();
    std::string windows = "Z:" + p.string();
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
  };
  // 100,000 pings (about 20 MB of lines: more than the socket buffers and
  // the stream's backlog hold), once the test is ready for them.
  constexpr int kPackets = 100'000;
  {
    std::ofstream script(dir / "script");
    script << "wait-file " << agentPath(dir / "go") << "\n"
           << "repeat " << kPackets << " 4500001c0000400040010000" << "7f000001c6336407" << "0800f7ff00010001\n";
  }
  {
    RunningAgent agent({"-mode=monitor"}, {{"QUELVANE_FAKE_DIVERT_SCRIPT", agentPath(dir / "script")}}, dir.string());
    ASSERT_TRUE(agent.ready) << agent.process.log();
    StreamClient stalled(agent.port);
    ASSERT_TRUE(stalled.opened());
    std::ofstream(dir / "go").close();

    ASSERT_TRUE(eventually([&] { return quelvaneSeq(agent) == std::to_string(kPackets); })) << quelvaneSeq(agent);
    const auto status = agent.status();
    EXPECT_EQ(status.at("capture_enabled"), true);
    EXPECT_EQ(status.at("packets_captured"), 1000);
    EXPECT_EQ(status.at("packets_blocked"), 0);

    // The consumer reads again, without pause from now on: a synthetic
    // event recorded once its backlog has room comes through (those
    // recorded while it is still full are skipped too). The bound is longer
    // than usual: the consumer's TCP window stayed shut while the capture
    // ran, and the agent's kernel probes a shut window at intervals that
    // double, so against a slow (sanitizer) build the flow may take seconds
    // to start again.
    stalled.readInBackground();
    std::vector<std::string> lines;
    uint64_t last = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5 * kPatience;
    for (;;) {
      ASSERT_EQ(agent.post("/mock-event").status, 200);
      last = std::stoull(quelvaneSeq(agent));
      lines = stalled.readUntilLine("\"seq\":" + std::to_string(last) + "}", 200ms);
      if (!lines.empty() && seqOf(lines.back()) == last) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "the consumer got " << lines.size() << " lines";
    }
    // The seq numbers it did not get: before its first line (when the
    // feeding thread itself fell behind) and between its lines.
    uint64_t gaps = seqOf(lines.front()) - 1;
    for (size_t i = 1; i < lines.size(); ++i) {
      ASSERT_GT(seqOf(lines[i]), seqOf(lines[i - 1]));
      gaps += seqOf(lines[i]) - seqOf(lines[i - 1]) - 1;
    }
    EXPECT_GT(gaps, 0u);
    // Every packet read, every event recorded and judged, every skip counted.
    const std::string metrics = agent.get("/metrics").body;
    EXPECT_EQ(metricValue(metrics, "quelvane_packets_captured_total"), kPackets) << metrics;
    EXPECT_EQ(metricValue(metrics, "quelvane_events_recorded_total"), static_cast<double>(last));
    EXPECT_EQ(metricValue(metrics, "quelvane_verdicts_total{action=\"allow\"}"), static_cast<double>(last));
    EXPECT_EQ(metricValue(metrics, "quelvane_stream_skipped_events_total"), static_cast<double>(gaps));
    EXPECT_EQ(agent.status().at("capture_enabled"), true);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// DNS queries go to the stream with their seq, name and type, never to GET
// /events, whose Quelvane-Seq stays its own newest event's; a stream that
// starts from the beginning gets every event, many more than GET /events
// holds.
TEST(EventStream, DnsQueriesInTheStreamOnlyAndResumeBeyondTheList) {
  const char* from = std::getenv("QUELVANE_FAKE_DIVERT_DIR");
  ASSERT_TRUE(from && *from) << "QUELVANE_FAKE_DIVERT_DIR is not set";
  const std::string library = agentIsWindows() ? "WinDivert.dll" : "libwindivert.so";
  const fs::path dir = fs::temp_directory_path() / ("quelvane-dns-stream-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  fs::copy_file(fs::path(from) / library, dir / library);
  const auto agentPath = [](const fs::path& p) {
    if (!agentIsWindows()) return p.string();
    std::string windows = "Z:" + p.string();
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
  };
  // From 127.0.0.1 to 198.51.100.7: a ping, and a DNS query over UDP for
  // the A record of ads.example.org.
  const std::string ping = "4500001c0000400040010000" "7f000001c6336407" "0800f7ff00010001";
  const std::string query = "4500003d0000400040110000" "7f000001c6336407" "c93a003500290000"
                            "123401000001000000000000" "03616473076578616d706c65036f72670000010001";
  constexpr int kEach = 1500;
  {
    std::ofstream script(dir / "script");
    script << "wait-file " << agentPath(dir / "go") << "\n"
           << "repeat " << kEach << " " << ping << "\n"
           << "repeat " << kEach << " " << query << "\n"
           << "packet " << ping << "\n"
           << "packet " << query << "\n";
  }
  {
    RunningAgent agent({"-mode=monitor"}, {{"QUELVANE_FAKE_DIVERT_SCRIPT", agentPath(dir / "script")}}, dir.string());
    ASSERT_TRUE(agent.ready) << agent.process.log();
    ASSERT_EQ(agent.post("/policy", R"({"rules":[{"dst_port":53,"action":"block"}]})").status, 200);
    std::ofstream(dir / "go").close();
    constexpr uint64_t kLast = 2 * kEach + 2;
    ASSERT_TRUE(eventually([&] {
      return metricValue(agent.get("/metrics").body, "quelvane_events_recorded_total") == kLast;
    }));

    const Response events = agent.get("/events");
    EXPECT_EQ(events.header("quelvane-seq"), std::to_string(kLast - 1));
    const auto held = boost::json::parse(events.body).as_array();
    ASSERT_EQ(held.size(), 1000u);
    for (const auto& e : held) ASSERT_EQ(e.at("protocol"), "icmp") << e;
    const auto status = agent.status();
    EXPECT_EQ(status.at("packets_captured"), 1000);
    EXPECT_EQ(status.at("dns_blocked"), 0);
    EXPECT_EQ(metricValue(agent.get("/metrics").body, "quelvane_dns_queries_total"), kEach + 1);

    StreamClient all(agent.port, "/events/stream?after=0");
    all.readInBackground();
    const auto lines = all.readUntilLine("\"seq\":" + std::to_string(kLast) + "}");
    ASSERT_EQ(lines.size(), kLast);
    for (size_t i = 0; i < lines.size(); ++i) {
      const boost::json::object line = boost::json::parse(lines[i]).as_object();
      ASSERT_EQ(line.at("seq"), i + 1);
      const bool dns = (i >= kEach && i < 2 * kEach) || i == kLast - 1;
      ASSERT_EQ(line.at("protocol"), dns ? "udp" : "icmp") << lines[i];
      if (dns) {
        ASSERT_EQ(line.at("action"), "block-dry-run") << lines[i];
        ASSERT_EQ(line.at("dns_name"), "ads.example.org") << lines[i];
        ASSERT_EQ(line.at("dns_type"), "A") << lines[i];
        const std::string keys = R"("rule":"rule-1","dns_name":"ads.example.org","dns_type":"A","seq":)";
        ASSERT_NE(lines[i].find(keys), std::string::npos) << lines[i];
      }
    }
    // The last ping is GET /events' newest event, byte for byte.
    EXPECT_EQ(withoutSeq(lines[kLast - 2]), boost::json::serialize(held.back()));
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

TEST(EventStream, StreamsEndCleanlyOnShutdownAndInterrupt) {
  for (const bool byRoute : {true, false}) {
    RunningAgent agent({"-mode=disabled"});
    ASSERT_TRUE(agent.ready) << agent.process.log();
    StreamClient a(agent.port), b(agent.port);
    ASSERT_TRUE(a.opened());
    ASSERT_TRUE(b.opened());
    ASSERT_EQ(agent.post("/mock-event").status, 200);
    a.readUntilLine("\"seq\":1}");
    if (byRoute) {
      EXPECT_EQ(agent.get("/shutdown").status, 200);
    } else {
      agent.process.interrupt();
    }
    EXPECT_TRUE(a.readToCleanEnd()) << byRoute;
    EXPECT_TRUE(b.readToCleanEnd()) << byRoute;
    ASSERT_EQ(b.lines().size(), 1u);
    EXPECT_EQ(seqOf(b.lines()[0]), 1u);
    if (byRoute) agent.process.interrupt();
    EXPECT_EQ(agent.process.waitExit(), 0);
  }
}

TEST(EventStream, SixtyFiveStreamsAreOneTooMany) {
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  std::vector<std::unique_ptr<StreamClient>> open;
  for (int i = 0; i < 64; ++i) {
    open.push_back(std::make_unique<StreamClient>(agent.port));
    ASSERT_TRUE(open.back()->opened()) << i;
  }
  const Response refused = agent.get("/events/stream");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "too many streams\n");
  // A consumer that goes away gives its place back.
  open.pop_back();
  EXPECT_TRUE(eventually([&] { return StreamClient(agent.port).opened(); }));
  ASSERT_EQ(agent.post("/mock-event").status, 200);
  EXPECT_EQ(seqOf(open.front()->readUntilLine("\"seq\":1}").back()), 1u);
}

}  // namespace
}  // namespace quelvane::e2e
