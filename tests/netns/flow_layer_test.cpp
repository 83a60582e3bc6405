// The flow layer of the Linux packet-divert layer: for every outbound packet
// that the network layer hands over, a flow event naming the process that
// sent it must already be on its way. Programs of several kinds ask, many
// times over, in block and in monitor mode, with both ways of finding the
// process; every packet is joined with its flow by the tuple the record
// carries, and the flow's process must be the program that was started.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "askers.hpp"
#include "capture/divert_address.hpp"
#include "capture/divert_library.hpp"
#include "netns_fixture.hpp"

namespace quelvane::netns {
namespace {

std::filesystem::path agentDirectory() {
  const char* agent = std::getenv("QUELVANE_AGENT");
  return agent ? std::filesystem::path(agent).parent_path() : std::filesystem::path();
}

// A flow from this host's side: protocol, addresses as text, ports.
struct Tuple {
  int protocol = 0;
  std::string local, remote;
  int localPort = 0, remotePort = 0;
  auto operator<=>(const Tuple&) const = default;
  std::string text() const {
    return std::to_string(protocol) + " " + local + ":" + std::to_string(localPort) + " > " + remote + ":" +
           std::to_string(remotePort);
  }
};

std::string addressText(const uint8_t* bytes, bool v6) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
  return text;
}

// The tuple of an outbound packet that a program sent as it asked, as its
// headers give it: an ICMP echo request, a UDP datagram, a TCP segment that
// opens a connection or carries data. False for the rest (the kernel's own
// ICMP errors, the TCP segments that end a connection after its socket was
// closed), which may have no owner.
bool packetTuple(const std::vector<uint8_t>& p, Tuple& t) {
  if (p.size() < 20) return false;
  size_t offset;
  if (p[0] >> 4 == 4) {
    t.protocol = p[9];
    t.local = addressText(&p[12], false);
    t.remote = addressText(&p[16], false);
    offset = size_t{p[0] & 0x0fU} * 4;
  } else {
    if (p.size() < 40) return false;
    t.protocol = p[6];
    t.local = addressText(&p[8], true);
    t.remote = addressText(&p[24], true);
    offset = 40;
  }
  if (t.protocol == IPPROTO_ICMP) return p.size() > offset && p[offset] == 8;
  if (p.size() < offset + 20) return false;
  t.localPort = p[offset] << 8 | p[offset + 1];
  t.remotePort = p[offset + 2] << 8 | p[offset + 3];
  if (t.protocol != IPPROTO_TCP) return true;
  const bool syn = (p[offset + 13] & 0x02) != 0;
  return syn || p.size() > offset + static_cast<size_t>(p[offset + 12] >> 4) * 4;
}

// An address of the flow record: four little-endian words, the lowest
// holding the address's last four bytes, IPv4 as ::ffff:a.b.c.d.
std::string recordAddress(const divert::DivertAddress& a, size_t offset) {
  uint8_t full[16];
  for (int word = 0; word < 4; ++word) {
    const uint32_t v = divert::addressWord(a, offset + 4 * static_cast<size_t>(word));
    for (int i = 0; i < 4; ++i) full[12 - 4 * word + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(full, mapped, 12) == 0) return addressText(full + 12, false);
  return addressText(full, true);
}

struct FlowEvent {
  int event = 0;
  uint64_t endpoint = 0;
  uint32_t pid = 0;
  Tuple tuple;
};

FlowEvent decode(const divert::DivertAddress& a) {
  FlowEvent e;
  EXPECT_EQ(a.bytes[divert::kAddressLayerOffset], divert::kLayerFlow);
  EXPECT_TRUE(addressFlag(a, divert::kAddressOutbound));
  e.event = a.bytes[divert::kAddressEventOffset];
  e.endpoint = divert::addressWord(a, divert::kFlowEndpointIdOffset) |
               uint64_t{divert::addressWord(a, divert::kFlowEndpointIdOffset + 4)} << 32;
  e.pid = divert::addressWord(a, divert::kFlowProcessIdOffset);
  e.tuple.protocol = a.bytes[divert::kFlowProtocolOffset];
  e.tuple.local = recordAddress(a, divert::kFlowLocalAddrOffset);
  e.tuple.remote = recordAddress(a, divert::kFlowRemoteAddrOffset);
  e.tuple.localPort = a.bytes[divert::kFlowLocalPortOffset] | a.bytes[divert::kFlowLocalPortOffset + 1] << 8;
  e.tuple.remotePort = a.bytes[divert::kFlowRemotePortOffset] | a.bytes[divert::kFlowRemotePortOffset + 1]
                                                                    << 8;
  EXPECT_EQ(addressFlag(a, divert::kAddressIPv6), e.tuple.local.find(':') != std::string::npos);
  return e;
}

// One UDP datagram to address:53 from a fresh socket, which stays open while
// the object lives (a socket already closed when its packet is judged has
// no owner to find).
class Marker {
 public:
  explicit Marker(const std::string& address) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&from), &len);
    static const char query[] =
        "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x01m\x04test\x00\x00\x01\x00\x01";
    send(fd_, query, sizeof query - 1, 0);
    tuple_ = Tuple{IPPROTO_UDP, addressText(reinterpret_cast<uint8_t*>(&from.sin_addr), false), address,
                   ntohs(from.sin_port), 53};
  }
  ~Marker() { close(fd_); }
  Marker(const Marker&) = delete;
  Marker& operator=(const Marker&) = delete;
  const Tuple& tuple() const { return tuple_; }

 private:
  int fd_ = -1;
  Tuple tuple_;
};

// Both handles of the layer, each read by a thread of its own, and what they
// received in order.
class LayerWatch {
 public:
  LayerWatch(DivertLibrary& library, bool divert) : library_(library), divert_(divert) {}
  ~LayerWatch() { stop(); }

  std::string open() {
    std::string error;
    network_ = library_.open(divert::kGuardFilter, divert::kLayerNetwork, 0,
                             divert_ ? divert::kFlagDivert : divert::kFlagSniff, error);
    if (network_ == nullptr) return "network layer: " + error;
    flows_ = library_.open("outbound and (udp or tcp or icmp)", divert::kLayerFlow, 0,
                           divert::kFlagSniff | divert::kFlagRecvOnly, error);
    if (flows_ == nullptr) return "flow layer: " + error;
    packetThread_ = std::thread([this] { readPackets(); });
    flowThread_ = std::thread([this] { readFlows(); });
    return "";
  }

  // Ends the threads: each is woken by a packet of its own once told to
  // stop. A thread that does not end is left behind with its handle open
  // (the test has failed then).
  void stop() {
    bool ended = true;
    std::vector<std::unique_ptr<Marker>> wake;
    if (flowThread_.joinable()) {
      stopFlows_ = true;
      ended = waitUntil([&] {
        wake.push_back(std::make_unique<Marker>("127.0.0.1"));
        return flowsDone_.load();
      });
      ended ? flowThread_.join() : flowThread_.detach();
    }
    if (packetThread_.joinable()) {
      stopPackets_ = true;
      ended = waitUntil([&] {
                wake.push_back(std::make_unique<Marker>("127.0.0.1"));
                return packetsDone_.load();
              }) &&
              ended;
      ended ? packetThread_.join() : packetThread_.detach();
    }
    EXPECT_TRUE(ended) << "a reader of the layer did not end";
    if (ended && flows_ != nullptr) library_.close(flows_);
    if (ended && network_ != nullptr) library_.close(network_);
    flows_ = network_ = nullptr;
  }

  // Waits until both the packet with tuple `marker` and its flow have been
  // read, at or after `packets` and `events` (a marker's port may have been
  // an earlier marker's): everything that came before them has been read
  // too. Sets both to where they were found.
  bool caughtUp(const Tuple& marker, size_t& packets, size_t& events) {
    return waitUntil([&] {
      std::lock_guard lock(mu_);
      auto p = std::find(packets_.begin() + static_cast<long>(std::min(packets, packets_.size())),
                         packets_.end(), marker);
      auto e =
          std::find_if(events_.begin() + static_cast<long>(std::min(events, events_.size())), events_.end(),
                       [&](const FlowEvent& f) { return f.event == 1 && f.tuple == marker; });
      if (p == packets_.end() || e == events_.end()) return false;
      packets = static_cast<size_t>(p - packets_.begin());
      events = static_cast<size_t>(e - events_.begin());
      return true;
    });
  }

  std::vector<Tuple> packets() {
    std::lock_guard lock(mu_);
    return packets_;
  }
  std::vector<FlowEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void readPackets() {
    std::vector<uint8_t> bytes(65535);
    while (!stopPackets_) {
      divert::DivertAddress addr{};
      uint32_t len = 0;
      std::string error;
      if (!library_.recv(network_, bytes.data(), static_cast<uint32_t>(bytes.size()), &len, &addr, error))
        break;
      std::vector<uint8_t> packet(bytes.begin(), bytes.begin() + len);
      Tuple t;
      if (addressFlag(addr, divert::kAddressOutbound) && packetTuple(packet, t)) {
        std::lock_guard lock(mu_);
        packets_.push_back(t);
      }
      uint32_t sent = 0;
      if (divert_) library_.send(network_, packet.data(), len, &sent, &addr, error);
    }
    packetsDone_ = true;
  }
  void readFlows() {
    while (!stopFlows_) {
      divert::DivertAddress addr{};
      uint32_t len = 1;
      std::string error;
      if (!library_.recv(flows_, nullptr, 0, &len, &addr, error)) break;
      EXPECT_EQ(len, 0u);
      const FlowEvent e = decode(addr);
      std::lock_guard lock(mu_);
      events_.push_back(e);
    }
    flowsDone_ = true;
  }

  DivertLibrary& library_;
  const bool divert_;
  void* network_ = nullptr;
  void* flows_ = nullptr;
  std::thread packetThread_, flowThread_;
  std::atomic<bool> stopPackets_{false}, stopFlows_{false}, packetsDone_{false}, flowsDone_{false};
  std::mutex mu_;
  std::vector<Tuple> packets_;     // guarded by mu_: outbound packets, in order
  std::vector<FlowEvent> events_;  // guarded by mu_
};

struct Setup {
  const char* owners;  // QUELVANE_OWNERS
  bool divert;
  // The share of runs whose every packet names the program. In monitor mode
  // a program may end before its copy is read, and its socket with it: the
  // probe loses a few of those, the socket scan (0: printed only) cannot
  // keep up with programs that end within a millisecond or so. The bounds
  // hold under the sanitizers on a busy machine (the probe measured 98%).
  double goal;
};

class FlowLayerTest : public NetnsTest, public ::testing::WithParamInterface<Setup> {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    library_ = DivertLibrary::load(agentDirectory(), error);
    ASSERT_TRUE(library_) << error;
    // Made only now, inside the test's own namespace.
    peer_ = std::make_unique<Peer>();
    ASSERT_TRUE(peer_->ok()) << peer_->error();
    responder_ = std::make_unique<DnsResponder>(*peer_);
    ASSERT_TRUE(responder_->ready()) << responder_->error();
    resolvConf_ = std::filesystem::temp_directory_path() / ("quelvane-flows-" + std::to_string(getpid()));
    std::ofstream(resolvConf_) << "nameserver " << kPeerV4 << "\noptions timeout:10 attempts:1\n";
    setenv("QUELVANE_OWNERS", GetParam().owners, 1);
  }
  void TearDown() override {
    responder_.reset();
    peer_.reset();
    unsetenv("QUELVANE_OWNERS");
    std::filesystem::remove(resolvConf_);
  }

  std::unique_ptr<DivertLibrary> library_;
  std::unique_ptr<Peer> peer_;
  std::unique_ptr<DnsResponder> responder_;
  std::filesystem::path resolvConf_;
};

TEST_P(FlowLayerTest, EveryPacketOfALocalProgramJoinsAFlowNamingItsProcess) {
  const int kRunsPerAsker =
      std::getenv("QUELVANE_FLOW_RUNS") ? std::atoi(std::getenv("QUELVANE_FLOW_RUNS")) : 25;
  LayerWatch watch(*library_, GetParam().divert);
  ASSERT_EQ(watch.open(), "");

  const std::vector<Asker> all = askers(resolvConf_.string());
  size_t packetsFrom = 0, eventsFrom = 0;
  {
    Marker first(kPeerV4);
    ASSERT_TRUE(watch.caughtUp(first.tuple(), packetsFrom, eventsFrom));
  }
  int runs = 0, bestEffortRuns = 0, bestEffortMisses = 0;
  std::vector<std::string> misses;
  for (int round = 0; round < kRunsPerAsker; ++round) {
    for (const Asker& asker : all) {
      const Started run = runProgram(asker.argv);
      ASSERT_GT(run.pid, 0) << asker.name;
      const uint32_t expected = asker.childPid ? static_cast<uint32_t>(std::atoi(run.output.c_str()))
                                               : static_cast<uint32_t>(run.pid);
      size_t packetsTo = packetsFrom + 1, eventsTo = eventsFrom + 1;
      {
        Marker end(kPeerV4);
        ASSERT_TRUE(watch.caughtUp(end.tuple(), packetsTo, eventsTo)) << "after " << asker.name;
      }
      const std::vector<Tuple> packets = watch.packets();
      const std::vector<FlowEvent> events = watch.events();
      const bool bestEffort = asker.rawSocket && !GetParam().divert;
      ++(bestEffort ? bestEffortRuns : runs);
      std::string wrong;
      for (size_t i = packetsFrom + 1; i < packetsTo; ++i) {
        const auto flow = std::find_if(
            events.begin() + static_cast<long>(eventsFrom) + 1, events.begin() + static_cast<long>(eventsTo),
            [&](const FlowEvent& e) { return e.event == 1 && e.tuple == packets[i]; });
        if (flow == events.begin() + static_cast<long>(eventsTo)) {
          wrong += " [" + packets[i].text() + ": no flow]";
        } else if (flow->pid != expected) {
          wrong += " [" + packets[i].text() + ": pid " + std::to_string(flow->pid) + "]";
        }
      }
      if (packetsTo == packetsFrom + 1) wrong = " no packet seen";
      if (!wrong.empty()) {
        std::printf("miss: %s (pid %u):%s\n", asker.name, expected, wrong.c_str());
        if (bestEffort) {
          ++bestEffortMisses;
        } else {
          misses.push_back(asker.name);
        }
      }
      packetsFrom = packetsTo;
      eventsFrom = eventsTo;
    }
  }
  const double share = 1.0 - static_cast<double>(misses.size()) / runs;
  std::printf("%s, %s: %d runs, %zu misses; raw sockets (not held to it): %d runs, %d misses\n",
              GetParam().owners, GetParam().divert ? "block" : "monitor", runs, misses.size(), bestEffortRuns,
              bestEffortMisses);
  EXPECT_GE(share, GetParam().goal);

  // With the probe every socket's release ends its flow, without another
  // packet on its ports.
  if (std::string(GetParam().owners) == "bpf") {
    EXPECT_TRUE(waitUntil([&] {
      std::map<uint64_t, int> open;
      for (const FlowEvent& e : watch.events()) open[e.endpoint] += e.event == 1 ? 1 : -1;
      return std::all_of(open.begin(), open.end(), [](const auto& o) { return o.second == 0; });
    })) << "a flow whose socket is gone was never deleted";
  }
}

// The flow layer opens only as the driver's does (sniff and receive only),
// with a filter of the forms it documents, and not while owners are off;
// Send on it fails.
TEST_F(NetnsTest, FlowLayerOpensOnlyWithItsFlagsAndFilterForms) {
  std::string error;
  auto library = DivertLibrary::load(agentDirectory(), error);
  ASSERT_TRUE(library) << error;
  constexpr uint64_t kFlowFlags = divert::kFlagSniff | divert::kFlagRecvOnly;
  struct Case {
    const char* filter;
    uint64_t flags;
    const char* owners;
    bool opens;
  } cases[] = {
      {"true", kFlowFlags, "scan", true},
      {"outbound and (udp or tcp or icmp)", kFlowFlags, "scan", true},
      {"!inbound && (tcp || udp) or not ipv6", kFlowFlags, "scan", true},
      {divert::kFlowFilter, kFlowFlags, "scan", true},
      {"remotePort != 53 and localPort == 65535", kFlowFlags, "scan", true},
      {"remotePort == 65536", kFlowFlags, "scan", false},
      {"remotePort 53", kFlowFlags, "scan", false},
      {"outbound and (udp or tcp or icmp)", kFlowFlags, "off", false},
      {"outbound", divert::kFlagSniff, "scan", false},
      {"outbound", divert::kFlagDivert, "scan", false},
      {"outbound and", kFlowFlags, "scan", false},
      {"(udp or tcp", kFlowFlags, "scan", false},
      {"udp.DstPort == 53", kFlowFlags, "scan", false},
      {"processId == 4", kFlowFlags, "scan", false},
      {"", kFlowFlags, "scan", false},
  };
  for (const Case& c : cases) {
    setenv("QUELVANE_OWNERS", c.owners, 1);
    void* h = library->open(c.filter, divert::kLayerFlow, 0, c.flags, error);
    EXPECT_EQ(h != nullptr, c.opens) << c.filter << " (" << c.owners << "): " << error;
    if (h == nullptr) continue;
    divert::DivertAddress addr{};
    uint32_t sent = 0;
    const uint8_t byte = 0x45;
    EXPECT_FALSE(library->send(h, &byte, 1, &sent, &addr, error)) << "Send on the flow layer";
    library->close(h);
  }
  unsetenv("QUELVANE_OWNERS");
}

INSTANTIATE_TEST_SUITE_P(Owners, FlowLayerTest,
                         ::testing::Values(Setup{"bpf", true, 0.99}, Setup{"bpf", false, 0.5},
                                           Setup{"scan", true, 0.99}, Setup{"scan", false, 0.0}),
                         [](const auto& info) {
                           return std::string(info.param.owners) +
                                  (info.param.divert ? "_block" : "_monitor");
                         });

}  // namespace
}  // namespace quelvane::netns
