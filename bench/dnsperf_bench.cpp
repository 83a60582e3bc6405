// DNS load through the Linux packet-divert layer (root only): dnsperf in a
// network namespace of its own asks dnsmasq in a peer namespace, every query
// judged by the agent in block mode. The agent holds a policy of 1,000,000
// dns_name rules in one configuration and an empty policy in the other; the
// two take turns, round after round, so that the machine's other load falls
// on both alike. The queried names are under none of the rules, so every
// query costs the index its full walk of label suffixes and then passes.
//
//   dnsperf_bench [seconds per round, default 5] [path of the agent]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "e2e/agent_process.hpp"
#include "e2e/http_client.hpp"
#include "netns/netns_support.hpp"

namespace {

using namespace quelvane;
using namespace quelvane::netns;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr int kRules = 1'000'000;
constexpr int kQueriedNames = 10'000;
constexpr int kOutstanding = 100;
constexpr double kGoal = 0.9;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "dnsperf_bench: %s\n", what.c_str());
  std::exit(1);
}

// A policy of `rules` block rules on names of two to four labels, none of
// which covers a queried name.
std::string namePolicy(int rules) {
  std::string body = R"({"mode":"block","rules":[)";
  body.reserve(static_cast<size_t>(rules) * 64 + 64);
  for (int i = 0; i < rules; ++i) {
    if (i) body += ',';
    body += R"({"dns_name":")";
    char name[64];
    switch (i % 3) {
      case 0:
        std::snprintf(name, sizeof name, "n%d.test", i);
        break;
      case 1:
        std::snprintf(name, sizeof name, "ads%d.tracker.test", i);
        break;
      default:
        std::snprintf(name, sizeof name, "x%d.cdn%d.ads.test", i, i % 97);
        break;
    }
    body += name;
    body += R"(","action":"block","name":"list"})";
  }
  return body + "]}";
}

// Queries per second that dnsperf reports for one run of `seconds`.
double dnsperf(const std::string& dataFile, double seconds) {
  const CommandResult r = runCommand(
      {"dnsperf", "-s", kPeerV4, "-d", dataFile, "-l", std::to_string(seconds), "-q", std::to_string(kOutstanding),
       "-t", "2"},
      std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 60'000));
  std::smatch m;
  if (r.status != 0 || !std::regex_search(r.output, m, std::regex(R"(Queries per second:\s+([0-9.]+))"))) {
    fail("dnsperf: " + r.output);
  }
  return std::stod(m[1]);
}

class Agent {
 public:
  Agent() : port_(e2e::freePort()), process_({"-mode=block", "-listen=127.0.0.1:" + std::to_string(port_)}) {
    if (!e2e::waitForPort(port_) || !process_.waitForLog("capture status provider=windivert enabled=true")) {
      fail("agent not capturing: " + process_.log());
    }
  }
  ~Agent() {
    process_.sendSignal(SIGTERM);
    process_.waitExit();
  }
  // Installs `body`; returns the seconds it took.
  double install(const std::string& body) {
    const auto start = Clock::now();
    const e2e::Response res = e2e::request(port_, "POST", "/policy", body);
    if (res.status != 200) fail("policy refused: " + res.body.substr(0, 200));
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  uint16_t port_;
  e2e::AgentProcess process_;
};

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) fail("needs root, to make network namespaces and firewall rules");
  const double seconds = argc > 1 && std::atof(argv[1]) > 0 ? std::atof(argv[1]) : 5.0;
  setenv("QUELVANE_AGENT", argc > 2 ? argv[2] : QUELVANE_BENCH_AGENT, 1);

  if (const std::string error = enterFreshNamespace(); !error.empty()) fail(error);
  Peer peer;
  if (!peer.ok()) fail(peer.error());
  // dnsmasq answers every name under example.org itself, from memory.
  BackgroundCommand server({"ip", "netns", "exec", peer.name(), "dnsmasq", "--keep-in-foreground",
                            "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--user=root", "--pid-file=",
                            "--bind-interfaces", std::string("--listen-address=") + kPeerV4,
                            "--address=/example.org/192.0.2.80", "--dns-forward-max=1000"});
  const bool up = waitUntil([] {
    return runCommand({"dig", std::string("@") + kPeerV4, "up.example.org", "+tries=1", "+time=1", "+short"})
               .output.find("192.0.2.80") != std::string::npos;
  });
  if (!up) fail("dnsmasq does not answer: " + server.wait(std::chrono::seconds(1)).output);

  const std::string dataFile = "/tmp/dnsperf_bench-" + std::to_string(getpid()) + ".txt";
  {
    std::ofstream out(dataFile);
    for (int i = 0; i < kQueriedNames; ++i)
      out << "host" << i << ".site" << i % 50 << ".example.org " << (i % 2 ? "AAAA" : "A") << "\n";
  }
  const std::string empty = R"({"mode":"block","rules":[]})";
  const std::string large = namePolicy(kRules);

  std::vector<double> withEmpty, withLarge, installs;
  {
    Agent agent;
    for (int round = 0; round < kRounds; ++round) {
      agent.install(empty);
      withEmpty.push_back(dnsperf(dataFile, seconds));
      installs.push_back(agent.install(large));
      withLarge.push_back(dnsperf(dataFile, seconds));
    }
  }
  const double none = dnsperf(dataFile, seconds);
  std::remove(dataFile.c_str());

  const auto list = [](const std::vector<double>& v, const char* format) {
    std::string out;
    for (const double x : v) {
      char cell[32];
      std::snprintf(cell, sizeof cell, format, x);
      if (!out.empty()) out.append(", ");
      out.append(cell);
    }
    return out;
  };
  // On a shared machine single rounds swing widely either way: the median
  // of the per-round ratios (each pair measured back to back) is the figure.
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> ratios;
  for (size_t i = 0; i < withEmpty.size(); ++i) ratios.push_back(withLarge[i] / withEmpty[i]);
  const double ratio = median(ratios);
  std::printf("dnsperf, %d queries outstanding, %d rounds of %.0f s, UDP to dnsmasq in a peer namespace\n",
              kOutstanding, kRounds, seconds);
  std::printf("  %-44s %s queries/s\n", "agent -mode=block, empty policy", list(withEmpty, "%.0f").c_str());
  std::printf("  %-44s %s queries/s\n", "agent -mode=block, 1,000,000 dns_name rules", list(withLarge, "%.0f").c_str());
  std::printf("  %-44s %.0f queries/s\n", "no agent (after the rounds)", none);
  std::printf("  per-round ratios: %s\n", list(ratios, "%.2f").c_str());
  std::printf("  installing the 1,000,000-rule policy (%zu MB): %s s\n", large.size() >> 20,
              list(installs, "%.2f").c_str());
  std::printf(
      "summary\t12. DNS queries/s through the Linux layer, block mode, 1,000,000 dns_name rules "
      "(dnsperf -q %d to dnsmasq, medians of %d x %.0f s; ratio: median of per-round ratios)\t%.0f queries/s\t"
      "empty policy: %.0f queries/s\t%.2fx\t>= %.2fx: %s\n",
      kOutstanding, kRounds, seconds, median(withLarge), median(withEmpty), ratio, kGoal,
      ratio >= kGoal ? "met" : "not met");
  return 0;
}
