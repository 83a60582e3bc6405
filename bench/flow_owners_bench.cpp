// The cost of naming the process behind each packet in the Linux layer
// (root only), measured through the layer itself with a small driver that
// holds the network handle in block mode and, with owners on, the flow
// handle beside it, reading its events as the agent would:
//   - dnsperf's queries per second (long-lived sockets), owners on against
//     off;
//   - the time of 1,000 `getent hosts` (a new process and socket each) with
//     500 idle processes of 20 open files each beside them, owners on
//     (QUELVANE_OWNERS=bpf, and the socket scan for comparison) against off.
// The configurations take turns, round after round, so that the machine's
// other load falls on all alike. All traffic stays between the bench's own
// namespace and a peer namespace.
//
//   flow_owners_bench [seconds per dnsperf round, default 5]
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../bench/bench_report.hpp"
#include "capture/divert_address.hpp"
#include "capture/divert_library.hpp"
#include "netns/netns_support.hpp"

namespace {

using namespace quelvane;
using namespace quelvane::netns;
using namespace quelvane::bench;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 4;
constexpr int kLookups = 1000;
constexpr int kIdleProcesses = 500;
constexpr int kFilesEach = 20;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "flow_owners_bench: %s\n", what.c_str());
  std::exit(1);
}

// The layer opened as the agent opens it in block mode: every packet passed
// on; with owners, the flow handle read by a thread of its own.
class Driver {
 public:
  Driver(DivertLibrary& library, const char* owners) : library_(library) {
    std::string error;
    if (owners != nullptr) {
      setenv("QUELVANE_OWNERS", owners, 1);
      flows_ = library_.open("outbound and (udp or tcp or icmp)", divert::kLayerFlow, 0,
                             divert::kFlagSniff | divert::kFlagRecvOnly, error);
      if (flows_ == nullptr) fail("flow layer: " + error);
      std::thread([this] {
        divert::DivertAddress addr{};
        uint32_t len = 0;
        std::string e;
        while (library_.recv(flows_, nullptr, 0, &len, &addr, e)) events_.fetch_add(1);
      }).detach();
    }
    network_ = library_.open(divert::kGuardFilter, divert::kLayerNetwork, 0, divert::kFlagDivert, error);
    if (network_ == nullptr) fail("network layer: " + error);
    std::thread([this] {
      std::vector<uint8_t> packet(65535);
      divert::DivertAddress addr{};
      uint32_t len = 0, sent = 0;
      std::string e;
      while (library_.recv(network_, packet.data(), static_cast<uint32_t>(packet.size()), &len, &addr, e)) {
        library_.send(network_, packet.data(), len, &sent, &addr, e);
      }
    }).detach();
  }
  uint64_t events() const { return events_.load(); }

 private:
  DivertLibrary& library_;
  void* network_ = nullptr;
  void* flows_ = nullptr;
  std::atomic<uint64_t> events_{0};
};

// Runs one configuration in a child process (the layer's capture and probe
// live as long as it does) and returns what `measure` printed as a number.
double inChild(const char* owners, const std::function<double()>& measure) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) fail("pipe");
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    std::string error;
    auto library = DivertLibrary::load(std::filesystem::path(QUELVANE_BENCH_LAYER_DIR), error);
    if (!library) fail(error);
    Driver driver(*library, owners);
    const double figure = measure();
    const std::string text = std::to_string(figure);
    if (write(pipeFds[1], text.data(), text.size()) < 0) _exit(1);
    _exit(0);
  }
  close(pipeFds[1]);
  char buf[64] = {};
  const ssize_t n = read(pipeFds[0], buf, sizeof buf - 1);
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("a measuring child failed");
  return std::atof(buf);
}

double dnsperfQps(const std::string& queries, int seconds) {
  const CommandResult r = runCommand({"dnsperf", "-s", kPeerV4, "-d", queries, "-l", std::to_string(seconds),
                                      "-c", "4", "-q", "100", "-t", "5"},
                                     std::chrono::seconds(seconds + 60));
  std::smatch m;
  if (!std::regex_search(r.output, m, std::regex(R"(Queries per second:\s+([0-9.]+))"))) {
    fail("dnsperf: " + r.output);
  }
  return std::stod(m[1]);
}

double getentSeconds(int count) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    // Built by append: GCC 12 at -O3 warns falsely (-Wrestrict) on "n" + string.
    std::string name = "n";
    name += std::to_string(i);
    name += ".test";
    const CommandResult r = runCommand({"getent", "hosts", name});
    if (r.status < 0 || r.status > 2) fail("getent: " + r.output);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "flow_owners_bench: needs root\n");
    return 77;
  }
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (const std::string e = enterFreshNamespace(); !e.empty()) fail(e);
  // glibc's resolver of this process and its children asks the peer only:
  // a mount namespace of their own, with resolv.conf naming the peer.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    fail("mount namespace");
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qv-flows-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "resolv.conf") << "nameserver " << kPeerV4 << "\noptions timeout:5 attempts:1\n";
  if (mount((dir / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    fail("bind resolv.conf");
  }
  {
    std::ofstream q(dir / "queries");
    for (int i = 0; i < 10000; ++i) q << "q" << i << ".test A\n";
  }
  Peer peer;
  if (!peer.ok()) fail(peer.error());
  DnsResponder responder(peer);
  if (!responder.ready()) fail(responder.error());

  // dnsperf: owners off and on (bpf), turn about.
  double offQps = 0, onQps = 0;
  for (int round = 0; round < kRounds; ++round) {
    offQps += inChild(nullptr, [&] { return dnsperfQps((dir / "queries").string(), seconds); });
    onQps += inChild("bpf", [&] { return dnsperfQps((dir / "queries").string(), seconds); });
  }
  offQps /= kRounds;
  onQps /= kRounds;

  // 500 idle processes of 20 open files each, then getent's loop.
  std::vector<pid_t> idle;
  for (int i = 0; i < kIdleProcesses; ++i) {
    const pid_t p = fork();
    if (p == 0) {
      for (int f = 0; f < kFilesEach; ++f) std::fopen("/dev/null", "r");
      pause();
      _exit(0);
    }
    idle.push_back(p);
  }
  const int perRound = kLookups / kRounds;
  double off = 0, bpf = 0, scan = 0;
  for (int round = 0; round < kRounds; ++round) {
    off += inChild(nullptr, [&] { return getentSeconds(perRound); });
    bpf += inChild("bpf", [&] { return getentSeconds(perRound); });
    scan += inChild("scan", [&] { return getentSeconds(perRound); });
  }
  for (pid_t p : idle) kill(p, SIGKILL);
  for (pid_t p : idle) waitpid(p, nullptr, 0);
  umount((dir / "resolv.conf").c_str());
  std::filesystem::remove_all(dir);

  std::printf("dnsperf qps: owners off %.0f, on (bpf) %.0f\n", offQps, onQps);
  std::printf("1,000 getent: owners off %.2f s, bpf %.2f s, socket scan %.2f s\n", off, bpf, scan);
  printSummary("18. DNS queries/s through the Linux layer, owners on (bpf)", format("%.0f", onQps),
               format("%.0f (owners off)", offQps), format("%.3fx", onQps / offQps), ">= 0.95x");
  printSummary("19. 1,000 getent beside 500 idle processes, block mode, owners on (bpf)",
               format("%.2f s", bpf), format("%.2f s (owners off)", off), format("%.3fx", bpf / off),
               "<= 1.15x");
  printSummary("19b. the same, owners by socket scan", format("%.2f s", scan),
               format("%.2f s (owners off)", off), format("%.3fx", scan / off), "(fallback, not held)");
  return 0;
}
