// Who asked, end to end: the real agent, in block and in monitor mode, in a
// namespace whose peer answers DNS; programs of several kinds ask it many
// times over, and every event of their packets in GET /events/stream must
// name the process, executable and user that sent it. Rules on `process`
// and `user` then block one program's query and let another's through.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "../e2e/agent_fixture.hpp"
#include "askers.hpp"
#include "netns_fixture.hpp"

namespace quelvane::netns {
namespace {

namespace json = boost::json;
using e2e::RunningAgent;

// A key of an event as text or as a number; empty or -1 when it has none.
std::string text(const json::object& e, const char* key) {
  const json::value* v = e.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}
long number(const json::object& e, const char* key) {
  const json::value* v = e.if_contains(key);
  return v != nullptr && v->is_int64() ? static_cast<long>(v->get_int64()) : -1;
}

std::string userName(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

// The agent's event stream, read as it comes.
class EventStream {
 public:
  explicit EventStream(uint16_t port) : conn_(port) {
    conn_.send("GET /events/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    reader_ = std::thread([this] { conn_.readToEnd(std::chrono::hours(1)); });
  }
  ~EventStream() {
    conn_.shutdown();
    reader_.join();
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The events received so far, in order.
  const std::vector<json::object>& events() {
    const std::vector<std::string> lines = e2e::chunkedLines(conn_.received());
    for (size_t i = events_.size(); i < lines.size(); ++i)
      events_.push_back(json::parse(lines[i]).as_object());
    return events_;
  }

 private:
  e2e::RawConnection conn_;
  std::thread reader_;
  std::vector<json::object> events_;
};

class OwnerNetnsTest : public NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    peer_ = std::make_unique<Peer>();
    ASSERT_TRUE(peer_->ok()) << peer_->error();
    responder_ = std::make_unique<DnsResponder>(*peer_);
    ASSERT_TRUE(responder_->ready()) << responder_->error();
    resolvConf_ = std::filesystem::temp_directory_path() / ("quelvane-owners-" + std::to_string(getpid()));
    std::ofstream(resolvConf_) << "nameserver " << kPeerV4 << "\noptions timeout:10 attempts:1\n";
  }
  void TearDown() override {
    responder_.reset();
    peer_.reset();
    std::filesystem::remove(resolvConf_);
  }

  std::unique_ptr<RunningAgent> startAgent(const std::string& mode) {
    auto agent = std::make_unique<RunningAgent>(std::vector<std::string>{"-mode=" + mode});
    EXPECT_TRUE(agent->ready) << agent->process.log();
    EXPECT_TRUE(
        agent->process.waitForLog("capture status provider=windivert enabled=true driver=true err=\n"))
        << agent->process.log();
    // The default way of finding processes, which these shares are for.
    EXPECT_TRUE(agent->process.waitForLog("owners: bpf\n")) << agent->process.log();
    return agent;
  }

  std::unique_ptr<Peer> peer_;
  std::unique_ptr<DnsResponder> responder_;
  std::filesystem::path resolvConf_;
};

struct Mode {
  const char* mode;
  // The share of runs whose every event names the program, in a build
  // without and with the sanitizers. In monitor mode the copy is read after
  // the packet has left: the probe reports the flow as the packet leaves,
  // and every process is read as it starts, so one that ended by then is
  // still named (no lookup failed over 1,008 runs). What is still missed is
  // a packet whose copy is judged after its socket's release was read (the
  // flow is forgotten then): glibc's second query (AAAA, on the socket of
  // the first) when the resolver exited at once. Over 1,008 runs 95.5-97% were
  // named; under AddressSanitizer about 82% of 160 before process starts
  // were watched.
  double goal;
  double instrumentedGoal;
};
class OwnerEventsTest : public OwnerNetnsTest, public ::testing::WithParamInterface<Mode> {};

// A packet whose flow is not known yet waits for it (bounded) while others
// pass, so events may come out of order: a run's queries are told by their
// names, and pings (the only echo requests) by their order among themselves.
TEST_P(OwnerEventsTest, EveryEventNamesTheProgramAndUserThatAsked) {
  const int kRunsPerAsker =
      std::getenv("QUELVANE_OWNER_RUNS") ? std::atoi(std::getenv("QUELVANE_OWNER_RUNS")) : 20;
  const bool monitor = std::string(GetParam().mode) == "monitor";
  auto agent = startAgent(GetParam().mode);
  ASSERT_FALSE(HasFailure());
  EventStream stream(agent->port);

  struct Run {
    Asker asker;
    long pid;
  };
  std::vector<Run> runs;
  for (int round = 0; round < kRunsPerAsker; ++round) {
    for (Asker& asker : askers(resolvConf_.string(), "r" + std::to_string(round) + "-")) {
      ASSERT_FALSE(asker.executable.empty()) << asker.name;
      const Started run = runProgram(asker.argv);
      ASSERT_GT(run.pid, 0) << asker.name;
      const long pid = asker.childPid ? std::atol(run.output.c_str()) : run.pid;
      runs.push_back({std::move(asker), pid});
    }
  }
  // Every run's packets, once their events are all there (or the patience
  // is up: the runs without one are misses).
  std::map<std::string, std::vector<json::object>> byName;
  std::vector<json::object> pings;
  const size_t pingRuns =
      std::count_if(runs.begin(), runs.end(), [](const Run& r) { return r.asker.asks.empty(); });
  waitUntil([&] {
    byName.clear();
    pings.clear();
    for (const json::object& e : stream.events()) {
      if (text(e, "direction") != "outbound") continue;
      if (text(e, "protocol") == "icmp") {
        if (number(e, "icmp_type") == 8) pings.push_back(e);
      } else if (number(e, "dst_port") == 53) {
        byName[text(e, "dns_name")].push_back(e);
      }
    }
    return pings.size() >= pingRuns && std::all_of(runs.begin(), runs.end(), [&](const Run& r) {
             return r.asker.asks.empty() || byName.count(r.asker.asks) != 0;
           });
  });

  int held = 0, rawRuns = 0, rawMisses = 0;
  std::vector<std::string> misses;
  size_t ping = 0;
  for (const Run& run : runs) {
    std::vector<json::object> sent;
    if (run.asker.asks.empty()) {
      if (ping < pings.size()) sent.push_back(pings[ping]);
      ++ping;
    } else {
      sent = byName[run.asker.asks];
    }
    std::string wrong = sent.empty() ? " no event" : "";
    for (const json::object& e : sent) {
      if (number(e, "pid") != run.pid || text(e, "process") != run.asker.executable ||
          text(e, "user") != userName(run.asker.uid)) {
        wrong += " " + json::serialize(e);
      }
    }
    // Raw sockets are found through /proc alone (see askers.hpp).
    const bool bestEffort = run.asker.rawSocket && monitor;
    ++(bestEffort ? rawRuns : held);
    if (wrong.empty()) continue;
    std::printf("miss: %s (pid %ld, %s as %s):%s\n", run.asker.name, run.pid, run.asker.executable.c_str(),
                userName(run.asker.uid).c_str(), wrong.c_str());
    bestEffort ? ++rawMisses : (misses.push_back(run.asker.name), 0);
  }
  const double share = 1.0 - static_cast<double>(misses.size()) / held;
  std::printf("%s: %d runs, %zu misses (%.2f%% named); raw sockets (not held to it): %d runs, %d misses\n",
              GetParam().mode, held, misses.size(), 100 * share, rawRuns, rawMisses);
  const std::string metrics = agent->get("/metrics").body;
  std::printf("owner lookups: found %.0f, none %.0f, failed %.0f\n",
              e2e::metricValue(metrics, R"(quelvane_owner_lookups_total{result="found"})"),
              e2e::metricValue(metrics, R"(quelvane_owner_lookups_total{result="none"})"),
              e2e::metricValue(metrics, R"(quelvane_owner_lookups_total{result="failed"})"));
  const char* instrumented = std::getenv("QUELVANE_INSTRUMENTED");
  const bool sanitized = instrumented != nullptr && std::string(instrumented) == "1";
  EXPECT_GE(share, sanitized ? GetParam().instrumentedGoal : GetParam().goal);
}

INSTANTIATE_TEST_SUITE_P(Modes, OwnerEventsTest,
                         ::testing::Values(Mode{"block", 0.995, 0.99}, Mode{"monitor", 0.85, 0.6}),
                         [](const auto& info) { return std::string(info.param.mode); });

// One program's query blocked by a rule on `process` or `user`, another
// program's query for the same name answered by the server.
TEST_F(OwnerNetnsTest, RulesOnProcessAndUserBlockOneProgramsQueryOnly) {
  const std::filesystem::path copy = resolvConf_.string() + "-dig";
  std::filesystem::copy_file(executablePath("dig"), copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  auto agent = startAgent("block");
  ASSERT_FALSE(HasFailure());
  const std::string copyName = copy.filename().string();
  const e2e::Response res = agent->post("/policy", R"({"mode": "block", "rules": [
      {"process": ")" + copy.string() + R"(", "dns_name": "path.test", "action": "block"},
      {"process": " )" + copyName + R"( ", "dns_name": "file.test", "action": "block"},
      {"user": "nobody", "dns_name": "user.test", "action": "block"},
      {"user": "65534", "dns_name": "uid.test", "action": "block"}]})");
  ASSERT_EQ(res.status, 200) << res.body;

  const auto status = [](std::vector<std::string> argv) {
    const CommandResult r = runCommand(argv);
    std::smatch m;
    return std::regex_search(r.output, m, std::regex("status: ([A-Z]+)")) ? m[1].str() : r.output;
  };
  const std::vector<std::string> digArgs = {"@" + std::string(kPeerV4), "+tries=1", "+time=5"};
  const auto asRoot = [&](const std::string& program, const std::string& name) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), digArgs.begin(), digArgs.end());
    argv.push_back(name);
    return argv;
  };
  const auto asNobody = [&](const std::string& name) {
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const std::vector<std::string> dig = asRoot("dig", name);
    argv.insert(argv.end(), dig.begin(), dig.end());
    return argv;
  };
  const struct {
    const char* name;
    std::vector<std::string> blocked, answered;
  } cases[] = {
      {"path.test", asRoot(copy.string(), "path.test"), asRoot("dig", "path.test")},
      {"file.test", asRoot(copy.string(), "file.test"), asRoot("dig", "file.test")},
      {"user.test", asNobody("user.test"), asRoot("dig", "user.test")},
      {"uid.test", asNobody("uid.test"), asRoot(copy.string(), "uid.test")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status(c.blocked), "NXDOMAIN");
    EXPECT_EQ(status(c.answered), "NOERROR");
  }
  // The rules are echoed as sent.
  EXPECT_NE(agent->get("/policy").body.find("\" " + copyName + " \""), std::string::npos);
  std::filesystem::remove(copy);
}

}  // namespace
}  // namespace quelvane::netns
