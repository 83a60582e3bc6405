// Load without loss, against the agent as a child process on loopback:
// 32 clients for 20 seconds mix synthetic events under blocking policies with
// event reads and clears, status reads and policy replacements, while 2000
// idle connections are held open. Afterwards the block counter must equal
// the number of synthetic events exactly, a probe must have been answered
// within a second throughout, and the agent's memory must be back within a
// small margin of where it was before the run.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "../e2e/agent_process.hpp"
#include "guard/event_journal.hpp"

namespace quelvane::load {
namespace {

using namespace std::chrono_literals;
using e2e::AgentProcess;
namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 32;
constexpr auto kRunTime = 20s;
constexpr auto kWarmUpTime = 3s;
constexpr int kIdleConnections = 2000;
constexpr auto kAnswerWithin = 1s;
// Growth of the agent's resident memory from before the run to after it
// that still counts as "back where it was": allocator caches and the event
// list, which was full before and is full after, but no per-request leak
// (the run makes well over 100,000 requests). The stream's journal is not
// full before the run (it keeps 65,536 events, far more than the warm-up
// records) and fills during it: its blocks when full come on top.
constexpr long kJournalKiB = static_cast<long>(
    (EventJournal::kCapacity / EventJournal::kBlockEvents + 1) * EventJournal::kBlockBytes / 1024);
constexpr long kMemoryMarginKiB = 4 * 1024 + kJournalKiB;

// Blocking policies the clients install in turn: every one blocks the
// synthetic event (127.0.0.1 -> 8.8.8.8, ICMP type 8), each with its own
// label, so that every synthetic event is judged "block" whichever policy
// is in force when it arrives.
const std::vector<std::string> kLabels = {"load-dst", "load-type", "load-default", "load-direction"};
const std::vector<std::string> kPolicies = {
    R"({"mode":"block","rules":[{"name":"load-dst","dst":"8.8.8.8","action":"block"}]})",
    R"({"mode":"block","rules":[{"name":"other","icmp_type":0,"action":"allow"},)"
    R"({"name":"load-type","icmp_type":"8","action":"Block"}]})",
    R"({"mode":"BLOCK","default_action":"block","rules":[{"name":"other","src":"192.0.2.1","action":"allow"},)"
    R"({"name":"other","enabled":false,"action":"allow"},{"name":"load-default"}]})",
    R"({"mode":"block","rules":[{"name":"load-direction","direction":"outbound","protocol":"*","action":"block"}]})",
};

// An HTTP/1.1 client on one connection; reconnects when the agent closed it
// or when `persistent` is false.
class Client {
 public:
  Client(uint16_t port, bool persistent) : port_(port), persistent_(persistent) {}

  // Sends one request and returns the status and body; throws on any
  // connection failure.
  std::pair<int, std::string> request(const std::string& method, const std::string& target,
                                      const std::string& body = {}) {
    if (!socket_.is_open()) socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    http::request<http::string_body> req{method == "GET" ? http::verb::get : http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    req.keep_alive(persistent_);
    req.body() = body;
    req.prepare_payload();
    http::write(socket_, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(16 << 20);
    http::read(socket_, buffer_, parser);
    auto res = parser.release();
    if (!res.keep_alive()) {
      boost::system::error_code ignored;
      socket_.close(ignored);
      buffer_.clear();
    }
    return {static_cast<int>(res.result_int()), std::move(res.body())};
  }

 private:
  uint16_t port_;
  bool persistent_;
  net::io_context ioc_;
  tcp::socket socket_{ioc_};
  boost::beast::flat_buffer buffer_;
};

// What the clients saw, merged.
struct Tally {
  std::atomic<long> mockEvents{0};  // answered 200: each one judged "block"
  std::atomic<long> requests{0};
  std::mutex mu;
  std::vector<std::string> faults;  // the first few
  void fault(std::string what) {
    std::lock_guard lock(mu);
    if (faults.size() < 10) faults.push_back(std::move(what));
  }
};

void checkEvents(const std::string& body, Tally& tally) {
  const auto events = boost::json::parse(body).as_array();
  if (events.size() > 1000) tally.fault("more than 1000 events held");
  for (const auto& v : events) {
    const auto& e = v.as_object();
    if (e.at("action") != "block") tally.fault("an event judged " + boost::json::serialize(e.at("action")));
    const auto* rule = e.if_contains("rule");
    if (!rule || std::find(kLabels.begin(), kLabels.end(), rule->as_string()) == kLabels.end()) {
      tally.fault("event label " + (rule ? boost::json::serialize(*rule) : std::string("missing")));
    }
  }
}

// One client: a random mix of the five requests until `until`.
void runClient(uint16_t port, int id, Clock::time_point until, Tally& tally) {
  Client client(port, id % 2 == 0);  // half keep their connection, half reconnect each time
  std::mt19937 random(static_cast<unsigned>(id));
  long lastBlocked = 0;
  try {
    while (Clock::now() < until) {
      const int pick = static_cast<int>(random() % 100);
      tally.requests.fetch_add(1);
      if (pick < 40) {
        const auto [status, body] = client.request("POST", "/mock-event");
        if (status == 200 && body == "{\"ok\":true}\n") {
          tally.mockEvents.fetch_add(1);
        } else {
          tally.fault("/mock-event: " + body);
        }
      } else if (pick < 55) {
        const auto [status, body] = client.request("GET", "/events");
        if (status != 200) tally.fault("/events: " + std::to_string(status));
        checkEvents(body, tally);
      } else if (pick < 65) {
        const auto [status, body] = client.request("POST", "/events/clear");
        const auto reply = boost::json::parse(body).as_object();
        if (status != 200 || reply.at("ok") != true || reply.at("cleared").as_int64() > 1000) {
          tally.fault("/events/clear: " + body);
        }
      } else if (pick < 85) {
        const auto [status, body] = client.request("GET", "/status");
        const auto doc = boost::json::parse(body).as_object();
        const long blocked = static_cast<long>(doc.at("packets_blocked").as_int64());
        if (status != 200 || blocked < lastBlocked) tally.fault("/status: " + body);
        lastBlocked = blocked;
      } else {
        const std::string& policy = kPolicies[random() % kPolicies.size()];
        const auto [status, body] = client.request("POST", "/policy", policy);
        if (status != 200) tally.fault("/policy: " + body);
      }
    }
  } catch (const std::exception& e) {
    tally.fault(std::string("client ") + std::to_string(id) + ": " + e.what());
  }
}

// Connections that connect and then send nothing, or only the start of a
// request that never ends.
std::vector<std::unique_ptr<tcp::socket>> openIdleConnections(net::io_context& ioc, uint16_t port, int count) {
  std::vector<std::unique_ptr<tcp::socket>> idle;
  const std::string partial = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < count; ++i) {
    auto s = std::make_unique<tcp::socket>(ioc);
    s->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    if (i % 2 == 1) net::write(*s, net::buffer(partial));
    idle.push_back(std::move(s));
  }
  return idle;
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

size_t openDescriptors(pid_t pid) {
  const auto dir = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
  return static_cast<size_t>(std::distance(begin(dir), end(dir)));
}

// Waits until the agent holds no more descriptors than `count` (connections
// it has closed); false after the patience of the end-to-end tests.
bool waitForDescriptors(pid_t pid, size_t count) {
  const auto deadline = Clock::now() + e2e::kPatience;
  while (openDescriptors(pid) > count) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);  // polling interval
  }
  return true;
}

// Runs the client mix for `duration` with `idle` idle connections held open
// and a probe that measures how long a new connection waits for GET /status.
// Returns the slowest probe.
Clock::duration runMix(uint16_t port, Clock::duration duration, int idle, Tally& tally) {
  net::io_context ioc;
  auto held = openIdleConnections(ioc, port, idle);
  const auto until = Clock::now() + duration;
  std::vector<std::thread> clients;
  for (int id = 0; id < kClients; ++id) clients.emplace_back(runClient, port, id, until, std::ref(tally));
  Clock::duration slowest{};
  while (Clock::now() < until) {
    const auto start = Clock::now();
    try {
      Client probe(port, false);
      const auto [status, body] = probe.request("GET", "/status");
      if (status != 200) tally.fault("probe: " + body);
    } catch (const std::exception& e) {
      tally.fault(std::string("probe: ") + e.what());
    }
    slowest = std::max(slowest, Clock::now() - start);
    std::this_thread::sleep_for(50ms);  // probe interval, not a wait for a condition
  }
  for (auto& c : clients) c.join();
  return slowest;
}

TEST(Load, NoBlockIsLostAndTheAgentStaysResponsiveAndLean) {
  // Room for the idle connections, the clients and the agent's own files.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t needed = kIdleConnections + 4 * kClients + 256;
  if (files.rlim_cur < needed) {
    ASSERT_GE(files.rlim_max, needed) << "the open-file limit cannot hold " << kIdleConnections << " connections";
    files.rlim_cur = needed;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }

  // The mode "Block" is not one that starts capture, but lower-cased it is
  // "block", so synthetic events can be judged "block" without any packet
  // driver being touched.
  const uint16_t port = e2e::freePort();
  AgentProcess agent({"-mode=Block", "-listen=127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(e2e::waitForPort(port)) << agent.log();
  ASSERT_EQ(Client(port, false).request("POST", "/policy", kPolicies[0]).first, 200);

  // Descriptors of the agent with no connection open; every connection the
  // runs below open is closed when they end, and waited for.
  const size_t baseDescriptors = openDescriptors(agent.pid());

  // A short run first, so that one-time allocations (thread caches, a full
  // event list, the idle sessions' first use) are part of "before".
  Tally warmUp;
  runMix(port, kWarmUpTime, kIdleConnections, warmUp);
  ASSERT_TRUE(warmUp.faults.empty()) << warmUp.faults.front();
  ASSERT_TRUE(waitForDescriptors(agent.pid(), baseDescriptors));
  const long before = residentKiB(agent.pid());
  const long blockedBefore = static_cast<long>(
      boost::json::parse(Client(port, false).request("GET", "/status").second).at("packets_blocked").as_int64());

  Tally tally;
  const auto slowest = runMix(port, kRunTime, kIdleConnections, tally);
  for (const auto& f : tally.faults) ADD_FAILURE() << f;

  const auto status = boost::json::parse(Client(port, false).request("GET", "/status").second).as_object();
  EXPECT_EQ(status.at("packets_blocked").as_int64() - blockedBefore, tally.mockEvents.load());
  EXPECT_EQ(status.at("dns_blocked").as_int64(), 0);
  EXPECT_LE(slowest, kAnswerWithin) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
                                     << " ms for the slowest probe";

  ASSERT_TRUE(waitForDescriptors(agent.pid(), baseDescriptors));
  const long after = residentKiB(agent.pid());
  EXPECT_LE(after - before, kMemoryMarginKiB) << "resident memory " << before << " KiB before, " << after
                                              << " KiB after";
  std::printf("load: %ld requests, %ld synthetic events blocked, slowest probe %lld ms, memory %ld -> %ld KiB\n",
              tally.requests.load(), tally.mockEvents.load(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()), before,
              after);

  agent.interrupt();
  EXPECT_EQ(agent.waitExit(), 0);
}

}  // namespace
}  // namespace quelvane::load
