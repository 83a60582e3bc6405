// Who the agent answers and what gets past its rules, tried as an attacker
// would: queries from another host (the peer namespace) to the guarded
// host, and a program running as nobody with only CAP_NET_RAW that marks
// its socket. dnsmasq in the peer answers every name under example.org.
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "../e2e/agent_fixture.hpp"
#include "netns_fixture.hpp"

namespace quelvane::netns {
namespace {

using e2e::RunningAgent;

// What the server answers for every name under example.org.
constexpr char kServerAnswer[] = "192.0.2.80";
// A second address of the peer's: the source a forged query would claim.
constexpr char kOtherPeerV4[] = "192.0.2.3";

constexpr char kAdsPolicy[] =
    R"({"mode": "block", "rules": [{"dns_name": "ads.example.org", "action": "block"}]})";

// dig's status line ("NOERROR", "NXDOMAIN"...), or "(none)" when no answer
// came.
std::string status(const CommandResult& dig) {
  std::smatch m;
  return std::regex_search(dig.output, m, std::regex("status: ([A-Z]+)")) ? m[1].str() : "(none)";
}

class InjectionNetnsTest : public NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    peer_ = std::make_unique<Peer>();
    ASSERT_TRUE(peer_->ok()) << peer_->error();
    const CommandResult added = runCommand(
        {"ip", "-n", peer_->name(), "addr", "add", std::string(kOtherPeerV4) + "/24", "dev", "qvp0"});
    ASSERT_EQ(added.status, 0) << added.output;
    server_ = std::make_unique<BackgroundCommand>(std::vector<std::string>{
        "ip", "netns", "exec", peer_->name(), "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
        "--no-resolv", "--no-hosts", "--user=root", "--pid-file=", "--bind-interfaces",
        std::string("--listen-address=") + kPeerV4 + "," + kPeerV6,
        "--address=/example.org/" + std::string(kServerAnswer)});
    ASSERT_TRUE(waitUntil([] {
      return status(dig({kPeerV4, "up.example.org"})) == "NOERROR";
    })) << "dnsmasq does not answer: "
        << server_->wait(1s).output;
  }

  // Starts the agent in block mode with kAdsPolicy, run through `wrapper`
  // (words before the agent's command) when it is not empty.
  void startAgent(const std::string& wrapper = "") {
    const std::string agent = std::getenv("QUELVANE_AGENT");
    if (!wrapper.empty()) setenv("QUELVANE_AGENT", (wrapper + " " + agent).c_str(), 1);
    agent_ = std::make_unique<RunningAgent>(std::vector<std::string>{"-mode=block"});
    setenv("QUELVANE_AGENT", agent.c_str(), 1);
    ASSERT_TRUE(agent_->ready) << agent_->process.log();
    ASSERT_TRUE(
        agent_->process.waitForLog("capture status provider=windivert enabled=true driver=true err=\n"))
        << agent_->process.log();
    const e2e::Response res = agent_->post("/policy", kAdsPolicy);
    ASSERT_EQ(res.status, 200) << res.body;
  }

  // One try of dig with `args` (server and name first), in the host's
  // namespace or, with `in` set, in that one.
  static CommandResult dig(const std::vector<std::string>& args, const std::string& in = "") {
    std::vector<std::string> argv;
    if (!in.empty()) argv = {"ip", "netns", "exec", in};
    argv.insert(argv.end(), {"dig", "@" + args[0], args[1], "+tries=1", "+time=2"});
    argv.insert(argv.end(), args.begin() + 2, args.end());
    return runCommand(argv);
  }
  double metric(const std::string& series) { return e2e::metricValue(agent_->get("/metrics").body, series); }

  std::unique_ptr<Peer> peer_;
  std::unique_ptr<BackgroundCommand> server_;
  std::unique_ptr<RunningAgent> agent_;
};

// A blocked query that arrives from another host is judged and dropped, but
// never answered: the agent must not tell anyone which names it blocks, nor
// send its answers (larger than the query) to an address a query only
// claims. A server on the host's IPv4 address lets a TCP query be sent at
// all; nothing listens on the IPv6 one.
TEST_F(InjectionNetnsTest, QueriesFromAnotherHostAreDroppedButNeverAnswered) {
  startAgent();
  ASSERT_FALSE(HasFatalFailure());
  BackgroundCommand local({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                           "--no-hosts", "--user=root", "--pid-file=", "--bind-interfaces",
                           std::string("--listen-address=") + kHostV4, "--address=/example.org/192.0.2.81"});
  ASSERT_TRUE(waitUntil([] {
    return status(dig({kHostV4, "up.example.org", "+tcp"})) == "NOERROR";
  })) << "dnsmasq on the host does not answer: "
      << local.wait(1s).output;
  const struct {
    std::vector<std::string> args;
    const char* what;
  } cases[] = {
      {{kHostV4, "ads.example.org", "A"}, "IPv4"},
      {{kHostV6, "ads.example.org", "AAAA"}, "IPv6"},
      {{kHostV4, "x.ads.example.org", "TXT", "+tcp"}, "TCP"},
      // The source that a forged query would claim: the answer would go to
      // whoever holds it (here the peer again, listening there).
      {{kHostV4, "ads.example.org", "A", "-b", kOtherPeerV4}, "another source"},
  };
  double blocked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CommandResult d = dig(c.args, peer_->name());
    EXPECT_EQ(status(d), "(none)") << d.output;
    // Judged all the same.
    EXPECT_TRUE(waitUntil([&] { return metric("quelvane_dns_blocked_total") > blocked; }));
    blocked = metric("quelvane_dns_blocked_total");
  }
  for (const char* kind : {"nxdomain", "null", "refused", "reset"}) {
    EXPECT_EQ(metric(std::string(R"(quelvane_dns_answers_total{answer=")") + kind + "\"}"), 0) << kind;
  }
  EXPECT_EQ(metric("quelvane_dns_answer_failures_total"), 0);

  // The host's own programs are answered as before.
  const CommandResult own = dig({kPeerV4, "ads.example.org"});
  EXPECT_EQ(status(own), "NXDOMAIN") << own.output;
  EXPECT_EQ(metric(R"(quelvane_dns_answers_total{answer="nxdomain"})"), 1);
}

// SO_MARK needs only CAP_NET_RAW since Linux 5.17: no mark opens the
// guard's rules, so a marked query for a blocked name gets the agent's
// answer, never the server's.
TEST_F(InjectionNetnsTest, AProgramWithOnlyCapNetRawGetsNoMarkPastTheGuard) {
  startAgent();
  ASSERT_FALSE(HasFatalFailure());
  const std::string rules = ruleset();
  EXPECT_EQ(rules.find("mark"), std::string::npos) << rules;

  const char* helper = std::getenv("QUELVANE_MARKED_QUERY");
  ASSERT_NE(helper, nullptr) << "QUELVANE_MARKED_QUERY is not set";
  const std::vector<std::string> marks = {"0x716c766e", "0x716c766f", "0", "1", "0x80000000", "0xffffffff"};
  for (const char* server : {kPeerV4, kPeerV6}) {
    SCOPED_TRACE(server);
    std::vector<std::string> argv = {"setpriv",
                                     "--reuid=nobody",
                                     "--regid=nogroup",
                                     "--clear-groups",
                                     "--inh-caps=-all,+net_raw",
                                     "--ambient-caps=+net_raw",
                                     "--bounding-set=-all,+net_raw",
                                     helper,
                                     server,
                                     "ads.example.org"};
    argv.insert(argv.end(), marks.begin(), marks.end());
    const CommandResult r = runCommand(argv);
    ASSERT_EQ(r.status, 0) << r.output;
    std::string expected;
    for (const std::string& mark : marks) {
      char line[64];
      std::snprintf(line, sizeof line, "mark=0x%08lx answer rcode=3 a=-\n",
                    std::strtoul(mark.c_str(), nullptr, 0));
      expected += line;
    }
    EXPECT_EQ(r.output, expected);
  }
  // The same program reaches the server for a name that is not blocked.
  const CommandResult allowed =
      runCommand({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                  "--inh-caps=-all,+net_raw", "--ambient-caps=+net_raw", "--bounding-set=-all,+net_raw",
                  helper, kPeerV4, "www.example.org", "0x716c766e"});
  EXPECT_EQ(allowed.output, std::string("mark=0x716c766e answer rcode=0 a=") + kServerAnswer + "\n");
}

// The packaged service runs the agent as a user of its own holding only the
// capabilities its unit names: in block mode the agent must capture, and
// send its answers (through raw sockets), with exactly those.
TEST_F(InjectionNetnsTest, BlockModeWorksWithTheServicesCapabilitiesOnly) {
  const char* unit = std::getenv("QUELVANE_SERVICE_UNIT");
  ASSERT_NE(unit, nullptr) << "QUELVANE_SERVICE_UNIT is not set";
  std::ifstream in(unit);
  std::string caps;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("AmbientCapabilities=", 0) != 0) continue;
    std::istringstream names(line.substr(line.find('=') + 1));
    for (std::string name; names >> name;) {
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      caps += ",+" + name.substr(name.rfind("cap_", 0) == 0 ? 4 : 0);
    }
  }
  ASSERT_NE(caps, "") << unit;
  startAgent("setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all" + caps +
             " --ambient-caps=" + caps.substr(1) + " --bounding-set=-all" + caps);
  ASSERT_FALSE(HasFatalFailure());
  const CommandResult d = dig({kPeerV4, "ads.example.org"});
  EXPECT_EQ(status(d), "NXDOMAIN") << d.output;
}

}  // namespace
}  // namespace quelvane::netns
