// The Linux packet-divert layer under load, in network namespaces of its own
// (root only): DNS queries per second from the host to a peer across a veth
// pair, each query diverted to user space and passed back, against a bare
// NFQUEUE accept-all loop measured in the same run; and the round-trip time
// the agent in block mode adds to a ping.
//
//   netfilter_bench [seconds per measurement, default 1] [path of the agent]
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "capture/divert_engine.hpp"
#include "capture/divert_library.hpp"
#include "e2e/agent_process.hpp"
#include "e2e/http_client.hpp"
#include "netns/netns_support.hpp"

namespace {

using namespace quelvane;
using namespace quelvane::netns;
using Clock = std::chrono::steady_clock;

// Queries in flight at once: well under the kernel's queue length, so that
// no packet ever passes the queue because it is full.
constexpr int kWindow = 32;
constexpr uint16_t kBareQueue = 7;
constexpr int kPings = 200;
constexpr int kRounds = 5;

// Sends DNS queries to the peer over UDP, keeping kWindow unanswered, for
// `duration` after a short warm-up. Returns answers per second.
double queriesPerSecond(std::chrono::duration<double> duration) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(53);
  inet_pton(AF_INET, kPeerV4, &peer.sin_addr);
  connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  const std::array<unsigned char, 30> query = {0x51, 0x56, 0x01, 0x00, 0x00, 0x01, 0,   0,   0,   0,
                                               0,    0,    8,    'q',  'u',  'e',  'l', 'v', 'a', 'n',
                                               'e',  4,    't',  'e',  's',  't',  0,   0,   1};
  int inFlight = 0;
  long answers = 0;
  const auto warm = Clock::now() + std::chrono::milliseconds(500);
  Clock::time_point start{}, end{};
  bool measuring = false;
  for (;;) {
    const auto now = Clock::now();
    if (!measuring && now >= warm) {
      measuring = true;
      answers = 0;
      start = now;
      end = now + std::chrono::duration_cast<Clock::duration>(duration);
    }
    if (measuring && now >= end) break;
    while (inFlight < kWindow && send(fd, query.data(), query.size(), 0) > 0) ++inFlight;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) == 0) {
      inFlight = 0;  // a lost query must not shrink the window for good
      continue;
    }
    char buf[512];
    while (recv(fd, buf, sizeof buf, 0) > 0) {
      --inFlight;
      ++answers;
    }
  }
  close(fd);
  return static_cast<double>(answers) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The reference: the least a program can do with each queued packet, read it
// and accept it, over the same library calls the layer uses.
class BareQueueLoop {
 public:
  BareQueueLoop() {
    socket_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID);
    const int bytes = 8 << 20;
    setsockopt(mnl_socket_get_fd(socket_), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    int one = 1;
    mnl_socket_setsockopt(socket_, NETLINK_NO_ENOBUFS, &one, sizeof one);
    alignas(nlmsghdr) char buf[1024];
    nlmsghdr* bind = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, kBareQueue);
    nfq_nlmsg_cfg_put_cmd(bind, AF_UNSPEC, NFQNL_CFG_CMD_BIND);
    mnl_socket_sendto(socket_, bind, bind->nlmsg_len);
    nlmsghdr* params = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, kBareQueue);
    nfq_nlmsg_cfg_put_params(params, NFQNL_COPY_PACKET, 0xffff);
    mnl_socket_sendto(socket_, params, params->nlmsg_len);
    thread_ = std::thread([this] { run(); });
  }
  ~BareQueueLoop() {
    stop_ = true;
    thread_.join();
    mnl_socket_close(socket_);
  }

 private:
  void run() {
    std::vector<char> buf(0xffff + 8192);
    alignas(nlmsghdr) char out[256];
    while (!stop_) {
      pollfd p{mnl_socket_get_fd(socket_), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = mnl_socket_recvfrom(socket_, buf.data(), buf.size());
      if (n <= 0) continue;
      int left = static_cast<int>(n);
      for (auto* m = reinterpret_cast<nlmsghdr*>(buf.data()); mnl_nlmsg_ok(m, left);
           m = mnl_nlmsg_next(m, &left)) {
        nlattr* attr[NFQA_MAX + 1] = {};
        if (nfq_nlmsg_parse(m, attr) < 0 || attr[NFQA_PACKET_HDR] == nullptr) continue;
        const auto* hdr = static_cast<nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
        nlmsghdr* verdict = nfq_nlmsg_put(out, NFQNL_MSG_VERDICT, kBareQueue);
        nfq_nlmsg_verdict_put(verdict, static_cast<int>(ntohl(hdr->packet_id)), NF_ACCEPT);
        mnl_socket_sendto(socket_, verdict, verdict->nlmsg_len);
      }
    }
  }

  mnl_socket* socket_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The layer alone: its Recv and Send in a loop, no parsing, no policy.
class LayerLoop {
 public:
  explicit LayerLoop(const std::filesystem::path& dir) {
    std::string error;
    library_ = DivertLibrary::load(dir, error);
    if (library_)
      handle_ = library_->open(divert::kGuardFilter, divert::kLayerNetwork, 0, divert::kFlagDivert, error);
    if (handle_ == nullptr) {
      std::fprintf(stderr, "netfilter_bench: %s\n", error.c_str());
      std::exit(1);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~LayerLoop() {
    stop_ = true;
    // The loop waits inside Recv: one more query wakes it.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(53);
    inet_pton(AF_INET, kPeerV4, &peer.sin_addr);
    sendto(fd, "wake", 4, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    close(fd);
    thread_.join();
    library_->close(handle_);
  }

 private:
  void run() {
    std::vector<uint8_t> packet(65535);
    divert::DivertAddress addr{};
    std::string error;
    while (!stop_) {
      uint32_t len = 0, sent = 0;
      if (library_->recv(handle_, packet.data(), 65535, &len, &addr, error)) {
        library_->send(handle_, packet.data(), len, &sent, &addr, error);
      }
    }
  }

  std::unique_ptr<DivertLibrary> library_;
  void* handle_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The median round-trip time of kPings pings to the peer, in milliseconds.
double pingMedianMs() {
  const CommandResult pings =
      runCommand({"ping", "-c", std::to_string(kPings), "-i", "0.01", "-W", "1", "-n", kPeerV4}, 60s);
  std::vector<double> times;
  const std::regex time("time=([0-9.]+) ms");
  for (auto it = std::sregex_iterator(pings.output.begin(), pings.output.end(), time);
       it != std::sregex_iterator(); ++it) {
    times.push_back(std::stod((*it)[1]));
  }
  if (times.empty()) return -1;
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void must(const CommandResult& r, const char* what) {
  if (r.status != 0) {
    std::fprintf(stderr, "netfilter_bench: %s: %s\n", what, r.output.c_str());
    std::exit(1);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The agent in block mode, capturing, with a few rules that the measured
// traffic runs through without a match.
class BlockingAgent {
 public:
  BlockingAgent()
      : port_(e2e::freePort()), agent_({"-mode=block", "-listen=127.0.0.1:" + std::to_string(port_)}) {
    if (!e2e::waitForPort(port_) || !agent_.waitForLog("capture status provider=windivert enabled=true")) {
      std::fprintf(stderr, "netfilter_bench: agent not capturing: %s\n", agent_.log().c_str());
      std::exit(1);
    }
    const e2e::Response res = e2e::request(port_, "POST", "/policy", R"({"mode": "block", "rules": [
        {"protocol": "icmp", "dst": "198.51.100.7", "action": "block"},
        {"protocol": "udp", "dst": "192.0.2.99", "dst_port": 53, "action": "block"},
        {"protocol": "tcp", "dst_port": 853, "action": "log"}]})");
    if (res.status != 200) {
      std::fprintf(stderr, "netfilter_bench: policy refused: %s\n", res.body.c_str());
      std::exit(1);
    }
  }
  ~BlockingAgent() {
    agent_.sendSignal(SIGTERM);
    agent_.waitExit();
  }

 private:
  uint16_t port_;
  e2e::AgentProcess agent_;
};

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "netfilter_bench: needs root, to make network namespaces and firewall rules\n");
    return 2;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const std::string agentPath = argc > 2 ? argv[2] : QUELVANE_BENCH_AGENT;
  setenv("QUELVANE_AGENT", agentPath.c_str(), 1);
  const std::filesystem::path agentDir = std::filesystem::path(agentPath).parent_path();
  const std::chrono::duration<double> duration(seconds > 0 ? seconds : 1.0);

  if (const std::string error = enterFreshNamespace(); !error.empty()) {
    std::fprintf(stderr, "netfilter_bench: %s\n", error.c_str());
    return 1;
  }
  Peer peer;
  if (!peer.ok()) {
    std::fprintf(stderr, "netfilter_bench: %s\n", peer.error().c_str());
    return 1;
  }
  DnsResponder responder(peer);
  if (!responder.ready()) {
    std::fprintf(stderr, "netfilter_bench: %s\n", responder.error().c_str());
    return 1;
  }

  // The configurations take turns, round after round, so that a change in
  // the machine's other load falls on all of them alike.
  std::vector<double> none, bare, layer, agent, layerRatio, agentRatio;
  for (int round = 0; round < kRounds; ++round) {
    none.push_back(queriesPerSecond(duration));
    must(runCommand({"iptables-nft", "-A", "OUTPUT", "-p", "udp", "--dport", "53", "-j", "NFQUEUE",
                     "--queue-num", std::to_string(kBareQueue), "--queue-bypass"}),
         "iptables-nft");
    {
      BareQueueLoop loop;
      bare.push_back(queriesPerSecond(duration));
    }
    must(runCommand({"nft", "flush", "ruleset"}), "nft flush ruleset");
    {
      LayerLoop loop(agentDir);
      layer.push_back(queriesPerSecond(duration));
    }
    {
      BlockingAgent blocking;
      agent.push_back(queriesPerSecond(duration));
    }
    layerRatio.push_back(layer.back() / bare.back());
    agentRatio.push_back(agent.back() / bare.back());
  }

  std::printf(
      "UDP DNS queries from the host to a peer namespace over veth, %d in flight; "
      "median of %d rounds of %.1f s\n",
      kWindow, kRounds, duration.count());
  std::printf("  %-36s %10.0f queries/s\n", "no capture", median(none));
  std::printf("  %-36s %10.0f queries/s   baseline\n", "bare NFQUEUE accept loop", median(bare));
  std::printf("  %-36s %10.0f queries/s   %.2fx baseline, median of per-round ratios (goal >= 0.80x)\n",
              "libwindivert.so Recv/Send loop", median(layer), median(layerRatio));
  std::printf("  %-36s %10.0f queries/s   %.2fx baseline, median of per-round ratios (goal >= 0.80x)\n",
              "agent -mode=block, 3 rules", median(agent), median(agentRatio));

  const double pingBare = pingMedianMs();
  double pingAgent;
  {
    BlockingAgent blocking;
    pingAgent = pingMedianMs();
  }
  std::printf(
      "ping round trip to the peer, median of %d: %.3f ms without the agent, %.3f ms with it in "
      "block mode "
      "(+%.3f ms)\n",
      kPings, pingBare, pingAgent, pingAgent - pingBare);
  return 0;
}
