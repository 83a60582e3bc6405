// Blocked DNS queries answered at once, seen by a real resolver client:
// dig in the agent's namespace asks dnsmasq in the peer's, through the
// agent in block mode with the Linux packet-divert layer.
#include <chrono>
#include <regex>

#include "../e2e/agent_fixture.hpp"
#include "netns_fixture.hpp"

namespace quelvane::netns {
namespace {

namespace json = boost::json;
using e2e::RunningAgent;
using Clock = std::chrono::steady_clock;

// What the server answers for every name under example.org.
constexpr char kServerV4Answer[] = "192.0.2.80";
constexpr char kServerV6Answer[] = "2001:db8::80";

struct Dig {
  CommandResult result;
  std::chrono::milliseconds elapsed{};
  std::string status() const {
    std::smatch m;
    return std::regex_search(result.output, m, std::regex("status: ([A-Z]+)")) ? m[1].str() : "(none)";
  }
  int queryTimeMs() const {
    std::smatch m;
    return std::regex_search(result.output, m, std::regex("Query time: ([0-9]+) msec")) ? std::stoi(m[1]) : -1;
  }
  // The records of one section ("ANSWER", "AUTHORITY") as dig prints them.
  std::string section(const std::string& name) const {
    const size_t start = result.output.find(";; " + name + " SECTION:\n");
    if (start == std::string::npos) return "";
    const size_t from = result.output.find('\n', start) + 1;
    return result.output.substr(from, result.output.find("\n\n", from) - from);
  }
};

// One query, one try. `extra` adds options such as +tcp.
Dig dig(const std::string& server, const std::string& name, const std::string& type,
        const std::vector<std::string>& extra = {}, const char* wait = "+time=2") {
  std::vector<std::string> argv = {"dig", "@" + server, name, type, "+tries=1", wait};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Dig d;
  const auto start = Clock::now();
  d.result = runCommand(argv);
  d.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return d;
}

class DnsAnswerNetnsTest : public NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    peer_ = std::make_unique<Peer>();
    ASSERT_TRUE(peer_->ok()) << peer_->error();
    // dnsmasq answers every name under example.org itself and nothing else.
    server_ = std::make_unique<BackgroundCommand>(std::vector<std::string>{
        "ip", "netns", "exec", peer_->name(), "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
        "--no-resolv", "--no-hosts", "--user=root", "--pid-file=", "--bind-interfaces",
        std::string("--listen-address=") + kPeerV4 + "," + kPeerV6, "--address=/example.org/" +
        std::string(kServerV4Answer), "--address=/example.org/" + std::string(kServerV6Answer)});
    ASSERT_TRUE(waitUntil([] {
      return dig(kPeerV4, "up.example.org", "A").status() == "NOERROR" &&
             dig(kPeerV6, "up.example.org", "AAAA").status() == "NOERROR";
    })) << "dnsmasq does not answer: " << server_->wait(1s).output;
  }

  std::unique_ptr<RunningAgent> startAgent(const std::string& mode) {
    auto agent = std::make_unique<RunningAgent>(std::vector<std::string>{"-mode=" + mode});
    EXPECT_TRUE(agent->ready) << agent->process.log();
    EXPECT_TRUE(agent->process.waitForLog("capture status provider=windivert enabled=true driver=true err=\n"))
        << agent->process.log();
    return agent;
  }
  static void setPolicy(RunningAgent& agent, const std::string& body) {
    const e2e::Response res = agent.post("/policy", body);
    ASSERT_EQ(res.status, 200) << res.body;
  }
  static double metric(RunningAgent& agent, const std::string& series) {
    return e2e::metricValue(agent.get("/metrics").body, series);
  }
  static bool hasDnsEvents(RunningAgent& agent) {
    const json::value events = agent.getJson("/events");
    for (const json::value& v : events.as_array()) {
      const json::string& protocol = v.at("protocol").as_string();
      if (protocol == "udp" || protocol == "tcp") return true;
    }
    return false;
  }

  std::unique_ptr<Peer> peer_;
  std::unique_ptr<BackgroundCommand> server_;
};

constexpr char kNamePolicy[] = R"({"mode": "block", "rules": [
    {"name": "ads", "dns_name": "ads.example.org", "action": "block"},
    {"name": "refused", "dns_name": "refused.example.org", "action": "block", "dns_answer": " Refused "},
    {"name": "null", "dns_name": "null.example.org", "action": "block", "dns_answer": "null"}]})";

TEST_F(DnsAnswerNetnsTest, BlockedNamesAreAnsweredAtOnceAsTheirRulesSay) {
  auto agent = startAgent("block");
  ASSERT_FALSE(HasFailure());
  setPolicy(*agent, kNamePolicy);

  // The blocked name and a name below it, over both families: NXDOMAIN at
  // once, with the SOA that lets the asker cache it.
  for (const char* server : {kPeerV4, kPeerV6}) {
    for (const char* name : {"ads.example.org", "tracker.ads.example.org"}) {
      SCOPED_TRACE(std::string(server) + " " + name);
      const Dig d = dig(server, name, "A");
      EXPECT_EQ(d.status(), "NXDOMAIN") << d.result.output;
      EXPECT_GE(d.queryTimeMs(), 0) << d.result.output;
      EXPECT_LE(d.queryTimeMs(), 50) << d.result.output;
      const std::string authority = d.section("AUTHORITY");
      EXPECT_TRUE(std::regex_search(authority, std::regex(std::string("^") + name +
                                                          R"(\.\s+60\s+IN\s+SOA\s+quelvane\.invalid\. )"
                                                          R"(blocked\.quelvane\.invalid\. 1 3600 600 86400 60)")))
          << d.result.output;
      EXPECT_EQ(d.section("ANSWER"), "") << d.result.output;
    }
    // A sibling is not covered: the server answers.
    const Dig sibling = dig(server, "www.example.org", "A");
    EXPECT_EQ(sibling.status(), "NOERROR") << sibling.result.output;
    EXPECT_NE(sibling.section("ANSWER").find(kServerV4Answer), std::string::npos) << sibling.result.output;
  }

  const Dig refused = dig(kPeerV4, "refused.example.org", "A");
  EXPECT_EQ(refused.status(), "REFUSED") << refused.result.output;
  EXPECT_LE(refused.queryTimeMs(), 50) << refused.result.output;

  const struct {
    const char* server;
    const char* type;
    const char* address;
  } nulls[] = {{kPeerV4, "A", "0.0.0.0"}, {kPeerV6, "AAAA", "::"}};
  for (const auto& n : nulls) {
    const Dig d = dig(n.server, "null.example.org", n.type);
    EXPECT_EQ(d.status(), "NOERROR") << d.result.output;
    EXPECT_TRUE(std::regex_search(d.section("ANSWER"),
                                  std::regex(std::string(R"(^null\.example\.org\.\s+60\s+IN\s+)") + n.type +
                                             R"(\s+)" + n.address + "$")))
        << d.result.output;
  }
  // Another type of a null-answered name: no data, with the SOA.
  const Dig mx = dig(kPeerV4, "null.example.org", "MX");
  EXPECT_EQ(mx.status(), "NOERROR") << mx.result.output;
  EXPECT_EQ(mx.section("ANSWER"), "") << mx.result.output;
  EXPECT_NE(mx.section("AUTHORITY").find("SOA"), std::string::npos) << mx.result.output;

  // Over TCP the connection is reset: dig gives up at once instead of
  // waiting out its five seconds. (dig itself takes a while to start and
  // end here; an answered query over TCP shows how long.)
  const Dig answered = dig(kPeerV4, "www.example.org", "A", {"+tcp"}, "+time=5");
  EXPECT_EQ(answered.status(), "NOERROR") << answered.result.output;
  const Dig tcp = dig(kPeerV4, "ads.example.org", "A", {"+tcp"}, "+time=5");
  EXPECT_NE(tcp.status(), "NOERROR") << tcp.result.output;
  EXPECT_EQ(tcp.section("ANSWER"), "") << tcp.result.output;
  EXPECT_NE(tcp.result.output.find("connection reset"), std::string::npos) << tcp.result.output;
  EXPECT_LT(tcp.elapsed, answered.elapsed + 1s) << tcp.result.output;

  EXPECT_EQ(metric(*agent, R"(quelvane_dns_answers_total{answer="nxdomain"})"), 4);
  EXPECT_EQ(metric(*agent, R"(quelvane_dns_answers_total{answer="refused"})"), 1);
  EXPECT_EQ(metric(*agent, R"(quelvane_dns_answers_total{answer="null"})"), 3);
  EXPECT_GE(metric(*agent, R"(quelvane_dns_answers_total{answer="reset"})"), 1);
  EXPECT_EQ(metric(*agent, "quelvane_dns_answer_failures_total"), 0);
  EXPECT_FALSE(hasDnsEvents(*agent));
}

TEST_F(DnsAnswerNetnsTest, PortRulesStillDropAndObservingModesAnswerNothing) {
  {
    auto agent = startAgent("block");
    ASSERT_FALSE(HasFailure());
    // A rule without DNS keys drops the query as before: no answer at all.
    setPolicy(*agent, R"({"mode": "block", "rules": [
        {"dst": "192.0.2.2", "protocol": "udp", "dst_port": 53, "action": "block"}]})");
    const Dig d = dig(kPeerV4, "ads.example.org", "A", {}, "+time=1");
    EXPECT_NE(d.result.status, 0) << d.result.output;
    EXPECT_NE(d.result.output.find("timed out"), std::string::npos) << d.result.output;
    EXPECT_EQ(d.status(), "(none)") << d.result.output;
    EXPECT_GE(metric(*agent, "quelvane_dns_blocked_total"), 1);
    for (const char* kind : {"nxdomain", "null", "refused", "reset"}) {
      EXPECT_EQ(metric(*agent, std::string(R"(quelvane_dns_answers_total{answer=")") + kind + "\"}"), 0) << kind;
    }
  }
  // Monitor: the verdict is only "block-dry-run" and the server answers.
  auto agent = startAgent("monitor");
  ASSERT_FALSE(HasFailure());
  setPolicy(*agent, kNamePolicy);
  const Dig d = dig(kPeerV4, "ads.example.org", "A");
  EXPECT_EQ(d.status(), "NOERROR") << d.result.output;
  EXPECT_NE(d.section("ANSWER").find(kServerV4Answer), std::string::npos) << d.result.output;
  EXPECT_TRUE(waitUntil([&] { return metric(*agent, R"(quelvane_verdicts_total{action="block-dry-run"})") >= 1; }));
  EXPECT_EQ(metric(*agent, R"(quelvane_dns_answers_total{answer="nxdomain"})"), 0);
  EXPECT_FALSE(hasDnsEvents(*agent));
  // The stream shows the query with its name and the verdict it would get.
  e2e::RawConnection stream(agent->port);
  ASSERT_TRUE(stream.send("GET /events/stream?after=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_TRUE(stream.readUntil(R"("dns_name":"ads.example.org","dns_type":"A")")) << stream.received();
  const std::string text = stream.received();
  const size_t name = text.find(R"("dns_name":"ads.example.org")");
  ASSERT_NE(name, std::string::npos) << text;
  // The same event's verdict: no line ends between the two.
  const size_t action = text.rfind(R"("action":)", name);
  ASSERT_NE(action, std::string::npos) << text;
  EXPECT_EQ(text.substr(action, name - action).find('\n'), std::string::npos) << text;
  const std::string dryRun = R"("action":"block-dry-run")";
  EXPECT_EQ(text.compare(action, dryRun.size(), dryRun), 0) << text;
}

}  // namespace
}  // namespace quelvane::netns
