// The agent with the Linux packet-divert layer next to it, run inside a
// network namespace with a peer on the far side of a veth pair: what it
// blocks, what it only observes, and that the host's traffic and firewall
// are as before once it is gone, however it went.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>

#include "../e2e/agent_fixture.hpp"
#include "netns_fixture.hpp"

namespace quelvane::netns {
namespace {

namespace json = boost::json;
using e2e::RunningAgent;

class GuardNetnsTest : public NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    peer_ = std::make_unique<Peer>();
    ASSERT_TRUE(peer_->ok()) << peer_->error();
  }

  // Starts the agent in `mode`; check capturing() before use.
  static std::unique_ptr<RunningAgent> startAgent(const std::string& mode) {
    return std::make_unique<RunningAgent>(std::vector<std::string>{"-mode=" + mode});
  }
  static ::testing::AssertionResult capturing(RunningAgent& agent) {
    if (!agent.ready) return ::testing::AssertionFailure() << "agent not serving: " << agent.process.log();
    if (!agent.process.waitForLog("capture status provider=windivert enabled=true driver=true err=\n")) {
      return ::testing::AssertionFailure() << "capture not running: " << agent.process.log();
    }
    return ::testing::AssertionSuccess();
  }

  static void setPolicy(RunningAgent& agent, const std::string& body) {
    const e2e::Response res = agent.post("/policy", body);
    ASSERT_EQ(res.status, 200) << res.body;
  }
  static int64_t counter(RunningAgent& agent, const char* key) {
    return agent.status().as_object().at(key).as_int64();
  }
  // The recorded events that have every key/value of `want`.
  static std::vector<json::object> eventsWith(RunningAgent& agent, const json::object& want) {
    std::vector<json::object> found;
    const json::value events = agent.getJson("/events");
    for (const json::value& v : events.as_array()) {
      const json::object& e = v.as_object();
      bool all = true;
      for (const auto& [key, value] : want) all = all && e.contains(key) && e.at(key) == value;
      if (all) found.push_back(e);
    }
    return found;
  }
  static bool ping(const char* address, const char* wait = "5") {
    return runCommand({"ping", "-c1", "-W", wait, address}).status == 0;
  }

  std::unique_ptr<Peer> peer_;
};

// Installs a stand-in for the host's own firewall: an nftables table and an
// iptables-nft rule.
void addHostFirewall() {
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"nft", "add", "table", "inet", "hostfw"},
           {"nft", "add", "chain", "inet", "hostfw", "in", "{", "type", "filter", "hook", "input", "priority",
            "0", ";", "}"},
           {"nft", "add", "rule", "inet", "hostfw", "in", "tcp", "dport", "22", "counter", "accept"},
           {"iptables-nft", "-A", "INPUT", "-p", "icmp", "-j", "ACCEPT"},
       }) {
    const CommandResult r = runCommand(step);
    ASSERT_EQ(r.status, 0) << step[1] << ": " << r.output;
  }
}

TEST_F(GuardNetnsTest, BlockModeDropsThePingARuleBlocksAndPassesItOnceAllowed) {
  auto agent = startAgent("block");
  ASSERT_TRUE(capturing(*agent));

  setPolicy(*agent, R"({"mode": "block", "rules": [
      {"name": "no-ping-peer", "dst": "192.0.2.2", "protocol": "icmp", "icmp_type": 8, "action": "block"}]})");
  EXPECT_FALSE(ping(kPeerV4, "1"));
  EXPECT_TRUE(waitUntil([&] { return counter(*agent, "packets_blocked") >= 1; }));
  const auto blocked = eventsWith(*agent, {{"src", kHostV4}, {"dst", kPeerV4}, {"icmp_type", 8}});
  ASSERT_FALSE(blocked.empty());
  for (const json::object& e : blocked) {
    EXPECT_EQ(e.at("action"), "block");
    EXPECT_EQ(e.at("rule"), "no-ping-peer");
    EXPECT_EQ(e.at("direction"), "outbound");
    EXPECT_EQ(e.at("provider"), "windivert");
  }
  EXPECT_TRUE(eventsWith(*agent, {{"src", kPeerV4}}).empty());  // no request got out, so no reply came

  setPolicy(*agent, R"({"mode": "block", "rules": [
      {"name": "ping-peer", "dst": "192.0.2.2", "protocol": "icmp", "action": "allow"}]})");
  ASSERT_EQ(agent->post("/events/clear").status, 200);
  const int64_t blockedBefore = counter(*agent, "packets_blocked");
  EXPECT_TRUE(ping(kPeerV4));
  const auto request = eventsWith(*agent, {{"dst", kPeerV4}, {"icmp_type", 8}});
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(request[0].at("action"), "allow");
  EXPECT_EQ(request[0].at("rule"), "ping-peer");
  const auto reply = eventsWith(*agent, {{"src", kPeerV4}, {"icmp_type", 0}});
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].at("direction"), "inbound");
  EXPECT_EQ(counter(*agent, "packets_blocked"), blockedBefore);

  // The host's loopback traffic passes too, each packet seen once.
  ASSERT_EQ(agent->post("/events/clear").status, 200);
  EXPECT_TRUE(ping("127.0.0.1"));
  const auto local = eventsWith(*agent, {{"src", "127.0.0.1"}, {"dst", "127.0.0.1"}, {"direction", "local"}});
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local[0].at("icmp_type"), 8);
  EXPECT_EQ(local[1].at("icmp_type"), 0);
}

TEST_F(GuardNetnsTest, BlockedDnsQueriesGetNoAnswerAndAreOnlyCounted) {
  DnsResponder responder(*peer_);
  ASSERT_TRUE(responder.ready()) << responder.error();
  auto agent = startAgent("block");
  ASSERT_TRUE(capturing(*agent));

  const struct {
    DnsQuery::Transport transport;
    const char* address;
    uint16_t port;
  } cases[] = {
      {DnsQuery::kUdp, kPeerV4, 53}, {DnsQuery::kTcp, kPeerV4, 53}, {DnsQuery::kTcp, kPeerV4, 853},
      {DnsQuery::kUdp, kPeerV6, 53}, {DnsQuery::kTcp, kPeerV6, 53}, {DnsQuery::kTcp, kPeerV6, 853},
  };
  for (const auto& c : cases) {
    const std::string protocol = c.transport == DnsQuery::kUdp ? "udp" : "tcp";
    const std::string what = protocol + " " + c.address + " port " + std::to_string(c.port);
    const std::string rule = R"({"dst": ")" + std::string(c.address) + R"(", "protocol": ")" + protocol +
                             R"(", "dst_port": )" + std::to_string(c.port);
    setPolicy(*agent, R"({"mode": "block", "rules": [)" + rule + R"(, "action": "block"}]})");
    const int64_t dnsBefore = counter(*agent, "dns_blocked");
    const int64_t blockedBefore = counter(*agent, "packets_blocked");
    {
      DnsQuery query(c.transport, c.address, c.port);
      // Once counted, the query (or its connection's first packet) is held
      // or dropped: an answer could only come from a packet let through.
      EXPECT_TRUE(waitUntil([&] { return counter(*agent, "dns_blocked") > dnsBefore; })) << what;
      EXPECT_FALSE(query.answered(500ms)) << what;
    }
    EXPECT_GE(counter(*agent, "packets_blocked") - blockedBefore, counter(*agent, "dns_blocked") - dnsBefore)
        << what;

    setPolicy(*agent, R"({"mode": "block", "rules": [)" + rule + R"(, "action": "allow"}]})");
    DnsQuery again(c.transport, c.address, c.port);
    EXPECT_TRUE(again.answered(kPatience)) << what;
  }
  EXPECT_TRUE(eventsWith(*agent, {{"protocol", "udp"}}).empty());
  EXPECT_TRUE(eventsWith(*agent, {{"protocol", "tcp"}}).empty());
}

TEST_F(GuardNetnsTest, ObservingModesPassEverythingAndRecordBlockDryRun) {
  DnsResponder responder(*peer_);
  ASSERT_TRUE(responder.ready()) << responder.error();
  for (const std::string mode : {"monitor", "synthetic"}) {
    auto agent = startAgent(mode);
    ASSERT_TRUE(capturing(*agent)) << mode;
    const std::string rules = ruleset();
    EXPECT_NE(rules.find("log group 24873"), std::string::npos) << rules;
    EXPECT_EQ(rules.find("queue"), std::string::npos) << rules;

    setPolicy(*agent, R"({"mode": "block", "default_action": "block", "rules": []})");
    EXPECT_TRUE(ping(kPeerV4)) << mode;
    // Copies arrive on their own time: wait for the event.
    EXPECT_TRUE(waitUntil([&] {
      return !eventsWith(*agent, {{"dst", kPeerV4}, {"icmp_type", 8}, {"action", "block-dry-run"}}).empty();
    })) << mode;
    DnsQuery query(DnsQuery::kUdp, kPeerV4, 53);
    EXPECT_TRUE(query.answered(kPatience)) << mode;
    EXPECT_EQ(counter(*agent, "packets_blocked"), 0) << mode;
    EXPECT_EQ(counter(*agent, "dns_blocked"), 0) << mode;
  }
}

TEST_F(GuardNetnsTest, KilledAgentLeavesPingsFlowing) {
  const std::string before = ruleset();
  auto agent = startAgent("block");
  ASSERT_TRUE(capturing(*agent));

  constexpr int kPings = 60;
  BackgroundCommand pings({"ping", "-c", std::to_string(kPings), "-i", "0.05", "-W", "1", kPeerV4});
  ASSERT_TRUE(waitUntil([&] {
    return eventsWith(*agent, {{"dst", kPeerV4}, {"icmp_type", 8}}).size() >= 3;
  }));
  agent->process.sendSignal(SIGKILL);
  EXPECT_EQ(agent->process.waitExit(), 128 + SIGKILL);

  const CommandResult result = pings.wait(kPatience + std::chrono::seconds(kPings));
  std::set<int> replied;
  const std::regex reply("bytes from [0-9.]+: icmp_seq=([0-9]+)");
  for (auto it = std::sregex_iterator(result.output.begin(), result.output.end(), reply);
       it != std::sregex_iterator(); ++it) {
    replied.insert(std::stoi((*it)[1]));
  }
  // At most the packets held at the moment of the kill are lost; the ones
  // after it pass without the agent.
  EXPECT_GE(replied.size(), static_cast<size_t>(kPings - 2)) << result.output;
  for (int seq = kPings - 20; seq <= kPings; ++seq)
    EXPECT_TRUE(replied.count(seq)) << seq << "\n" << result.output;
  EXPECT_TRUE(waitUntil([&] { return ruleset() == before; })) << ruleset();
}

// A flood of pings from the peer that the policy's last rule blocks: behind
// a million other rules no more of them get through than behind none. (Under
// a flood the queue fills and, failing open, lets packets pass unjudged: a
// policy that makes every judgement slower would let more through.)
// The flood comes at 50,000 a second, which leaves the queue some 20 ms of
// slack; a judgement that scanned a million rules would let nearly all of
// it through. The two policies take turns for three rounds and the best
// round of each is compared, so that a moment when the machine stalls the
// agent counts against neither.
TEST_F(GuardNetnsTest, PingFloodIsBlockedBehindAMillionRulesAsBehindOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer build of the agent falls behind such a flood even behind one
  // rule, and the comparison is one of noise; the plain build shows it.
  GTEST_SKIP() << "a sanitizer build cannot keep up with the flood behind any policy";
#endif
  auto agent = startAgent("block");
  ASSERT_TRUE(capturing(*agent));
  constexpr int kFlood = 20'000;
  constexpr int kPerSecond = 50'000;
  constexpr int kRounds = 3;
  const std::string last = R"({"src":"192.0.2.2","protocol":"icmp","icmp_type":8,"action":"block"})";
  const auto policyOf = [&](size_t others) {
    std::string body = R"({"mode":"block","rules":[)";
    body.reserve(others * 40 + 200);
    for (size_t i = 0; i < others; ++i) {
      body += R"({"src":"10.)" + std::to_string(i >> 16 & 0xFF) + "." + std::to_string(i >> 8 & 0xFF) + "." +
              std::to_string(i & 0xFF) + R"(","action":"block"},)";
    }
    return body + last + "]}";
  };
  const std::string policies[2] = {policyOf(0), policyOf(999'999)};
  std::vector<int> passed[2];
  for (int round = 0; round < kRounds; ++round) {
    for (int big = 0; big < 2; ++big) {
      setPolicy(*agent, policies[big]);
      const int64_t blockedBefore = counter(*agent, "packets_blocked");
      std::string error;
      // Every request is either blocked (and counted) or answered; wait for
      // all of them to be accounted for.
      const int replies = pingFlood(
          *peer_, kFlood, kPerSecond,
          [&](int got) { return counter(*agent, "packets_blocked") - blockedBefore + got >= kFlood; },
          kPatience, error);
      ASSERT_GE(replies, 0) << error;
      passed[big].push_back(replies);
    }
  }
  const auto listed = [](const std::vector<int>& v) {
    std::string out;
    for (const int n : v) out += (out.empty() ? "" : ", ") + std::to_string(n);
    return out;
  };
  const int behindOne = *std::min_element(passed[0].begin(), passed[0].end());
  const int behindMillion = *std::min_element(passed[1].begin(), passed[1].end());
  std::printf("of %d pings per round, got through behind one rule: %s; behind a million: %s\n", kFlood,
              listed(passed[0]).c_str(), listed(passed[1]).c_str());
  EXPECT_LE(behindMillion, behindOne + kFlood / 100)
      << "of " << kFlood << " pings per round, got through behind one rule: " << listed(passed[0])
      << "; behind a million: " << listed(passed[1]);
}

TEST_F(GuardNetnsTest, StoppedAgentLeavesTheHostsRulesetAsItWas) {
  addHostFirewall();
  const std::string before = ruleset();
  for (const std::string mode : {"block", "monitor"}) {
    auto agent = startAgent(mode);
    ASSERT_TRUE(capturing(*agent)) << mode;
    const std::string during = ruleset();
    EXPECT_NE(during.find("table ip quelvane"), std::string::npos) << during;
    EXPECT_NE(during.find("table inet hostfw"), std::string::npos) << during;

    agent->process.interrupt();
    EXPECT_EQ(agent->process.waitExit(), 0) << mode;
    EXPECT_TRUE(waitUntil([&] { return ruleset() == before; })) << mode << ":\n" << ruleset();
    EXPECT_TRUE(ping(kPeerV4)) << mode;
  }
}

}  // namespace
}  // namespace quelvane::netns
