// The Linux packet-divert layer (libwindivert.so, built next to the agent)
// through the agent's own loader, inside a fresh network namespace.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "capture/divert_address.hpp"
#include "capture/divert_library.hpp"
#include "capture/packet_parser.hpp"
#include "netns_fixture.hpp"

namespace quelvane::netns {
namespace {

constexpr uint64_t kDivert = divert::kFlagDivert;
constexpr uint64_t kSniff = divert::kFlagSniff;
using divert::kGuardFilter;

std::filesystem::path agentDirectory() {
  const char* agent = std::getenv("QUELVANE_AGENT");
  return agent ? std::filesystem::path(agent).parent_path() : std::filesystem::path();
}

// A UDP socket bound to a loopback address and port.
class UdpSocket {
 public:
  UdpSocket(const std::string& address, uint16_t port) {
    const bool v6 = address.find(':') != std::string::npos;
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const timeval limit{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (port != 0) bound_ = bind(fd_, address, port);
  }
  ~UdpSocket() { close(fd_); }
  bool bound() const { return bound_; }

  void sendTo(const std::string& address, uint16_t port, const std::string& payload) const {
    sockaddr_storage sa{};
    const socklen_t len = fill(sa, address, port);
    sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sa), len);
  }
  std::string receive() const {
    char buf[512];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::string("(nothing: ") + std::strerror(errno) + ")"
                 : std::string(buf, static_cast<size_t>(n));
  }

 private:
  static socklen_t fill(sockaddr_storage& sa, const std::string& address, uint16_t port) {
    if (address.find(':') == std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in*>(&sa);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, address.c_str(), &a->sin_addr);
      return sizeof *a;
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&sa);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    return sizeof *a;
  }
  bool bind(int fd, const std::string& address, uint16_t port) const {
    sockaddr_storage sa{};
    const socklen_t len = fill(sa, address, port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0;
  }

  int fd_ = -1;
  bool bound_ = false;
};

// One received packet: its bytes, the address record, and the parse.
struct Received {
  std::vector<uint8_t> bytes;
  divert::DivertAddress addr{};
  ParsedPacket parsed;
  std::string error;  // set when the receive failed or nothing arrived
};

class DivertLayerTest : public NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    library_ = DivertLibrary::load(agentDirectory(), error);
    ASSERT_TRUE(library_) << error;
  }
  void TearDown() override {
    for (void* h : open_) library_->close(h);
  }

  void* open(uint64_t flags, std::string& error) {
    void* h = library_->open(kGuardFilter, 0, 0, flags, error);
    if (h != nullptr) open_.push_back(h);
    return h;
  }
  void close(void* h) {
    std::erase(open_, h);
    library_->close(h);
  }

  // Waits for the next packet. Should none come within kPatience, a packet
  // of its own (UDP to 127.0.0.1:53, which both rule sets take) ends the
  // wait and the receive is reported as failed.
  Received receive(void* h) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, fired = false;
    std::thread watchdog([&] {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, kPatience, [&] { return done; })) return;
      fired = true;
      UdpSocket(kLoopbackV4, 0).sendTo(kLoopbackV4, 53, "watchdog");
    });
    Received r;
    r.bytes.resize(65535);
    uint32_t len = 0;
    std::string error;
    const bool ok =
        library_->recv(h, r.bytes.data(), static_cast<uint32_t>(r.bytes.size()), &len, &r.addr, error);
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    watchdog.join();
    r.bytes.resize(ok ? len : 0);
    if (!ok) r.error = "receive failed: " + error;
    if (fired) r.error = "no packet within the time limit";
    r.parsed = parseGuardPacket(r.bytes);
    return r;
  }

  bool send(void* h, const Received& r, std::string& error) {
    uint32_t sent = 0;
    return library_->send(h, r.bytes.data(), static_cast<uint32_t>(r.bytes.size()), &sent, &r.addr,
                          error);
  }

  static constexpr char kLoopbackV4[] = "127.0.0.1";
  std::unique_ptr<DivertLibrary> library_;
  std::vector<void*> open_;
};

TEST_F(DivertLayerTest, OpenRefusesAnythingButTheGuardFilterOnTheNetworkLayer) {
  const struct {
    const char* filter;
    int layer;
    int16_t priority;
    uint64_t flags;
  } cases[] = {
      {"icmp", 0, 0, kSniff},           {"true", 0, 0, kDivert}, {"", 0, 0, kDivert},
      {kGuardFilter, 1, 0, kSniff},     {kGuardFilter, 0, 0, 2}, {kGuardFilter, 0, 0, 4},
      {kGuardFilter, 0, 30001, kSniff},
  };
  for (const auto& c : cases) {
    std::string error;
    void* h = library_->open(c.filter, c.layer, c.priority, c.flags, error);
    EXPECT_EQ(h, nullptr) << c.filter << " layer " << c.layer << " flags " << c.flags;
    EXPECT_EQ(error, "Invalid argument");
  }
  EXPECT_EQ(ruleset(), "");
}

TEST_F(DivertLayerTest, SniffDeliversOneCopyOfEachGuardPacketAndNothingElse) {
  // Listeners keep the kernel from answering with port-unreachable errors,
  // which would be ICMP packets of their own.
  UdpSocket dns4(kLoopbackV4, 53), other4(kLoopbackV4, 5353), dns6("::1", 53);
  ASSERT_TRUE(dns4.bound() && other4.bound() && dns6.bound());
  std::string error;
  void* h = open(kSniff, error);
  ASSERT_NE(h, nullptr) << error;

  UdpSocket client4(kLoopbackV4, 0), client6("::1", 0);
  client4.sendTo(kLoopbackV4, 5353, "not dns");
  client6.sendTo("::1", 53, "dns over ipv6");
  ASSERT_EQ(runCommand({"ping", "-6", "-c1", "-W5", "::1"}).status, 0);  // ICMPv6: not taken
  ASSERT_EQ(runCommand({"ping", "-c1", "-W5", kLoopbackV4}).status, 0);
  DnsQuery refusedDot(DnsQuery::kTcp, kLoopbackV4,
                      853);  // the SYN is taken, the reset from 853 is not
  EXPECT_FALSE(refusedDot.answered(kPatience));
  DnsQuery refusedHttp(DnsQuery::kTcp, kLoopbackV4, 80);
  EXPECT_FALSE(refusedHttp.answered(kPatience));
  client4.sendTo(kLoopbackV4, 53, "last");

  const struct {
    const char* protocol;
    const char* src;
    int64_t dstPort;
    int64_t type;
  } expected[] = {
      {"udp", "::1", 53, 0},        {"icmp", kLoopbackV4, 0, 8}, {"icmp", kLoopbackV4, 0, 0},
      {"tcp", kLoopbackV4, 853, 0}, {"udp", kLoopbackV4, 53, 0},
  };
  for (const auto& e : expected) {
    const Received r = receive(h);
    ASSERT_EQ(r.error, "");
    ASSERT_TRUE(r.parsed.relevant);
    EXPECT_EQ(r.parsed.event.Protocol, e.protocol);
    EXPECT_EQ(r.parsed.event.Src, e.src);
    EXPECT_EQ(r.parsed.event.Dst, e.src);
    EXPECT_EQ(r.parsed.event.DstPort, e.dstPort);
    EXPECT_EQ(r.parsed.event.Type, e.type);
  }

  // A copy waits for nothing, so there is nothing to send back.
  client4.sendTo(kLoopbackV4, 53, "one more");
  const Received copy = receive(h);
  ASSERT_EQ(copy.error, "");
  EXPECT_FALSE(send(h, copy, error));
  EXPECT_EQ(error, "Invalid argument");
}

TEST_F(DivertLayerTest, DivertHoldsEachPacketUntilSentAndDropsOneNotSentBack) {
  UdpSocket server(kLoopbackV4, 53);
  ASSERT_TRUE(server.bound());
  std::string error;
  void* h = open(kDivert, error);
  ASSERT_NE(h, nullptr) << error;
  UdpSocket client(kLoopbackV4, 0);

  client.sendTo(kLoopbackV4, 53, "first");
  const Received first = receive(h);
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(first.parsed.event.DstPort, 53);
  ASSERT_TRUE(send(h, first, error)) << error;
  EXPECT_EQ(server.receive(), "first");

  client.sendTo(kLoopbackV4, 53, "dropped");
  const Received dropped = receive(h);
  ASSERT_EQ(dropped.error, "");
  client.sendTo(kLoopbackV4, 53, "third");
  const Received third = receive(h);  // the packet not sent back is dropped here
  ASSERT_EQ(third.error, "");
  ASSERT_TRUE(send(h, third, error)) << error;
  EXPECT_EQ(server.receive(), "third");

  // A packet that is not the one held goes out as a new packet, the held
  // one still waiting. The rules take it again, and the next receive lets
  // it through without handing it over: it was judged when it was made.
  ASSERT_TRUE(send(h, dropped, error)) << error;
  client.sendTo(kLoopbackV4, 53, "fourth");
  const Received fourth = receive(h);
  ASSERT_EQ(fourth.error, "");
  EXPECT_EQ(std::string(fourth.bytes.end() - 6, fourth.bytes.end()), "fourth");
  EXPECT_EQ(server.receive(), "dropped");
  Received changed = fourth;
  changed.bytes.back() = '!';
  changed.bytes[26] = changed.bytes[27] = 0;  // no UDP checksum
  ASSERT_TRUE(send(h, changed, error)) << error;
  ASSERT_TRUE(send(h, fourth, error)) << error;
  EXPECT_EQ(server.receive(), "fourth");
  client.sendTo(kLoopbackV4, 53, "fifth");
  const Received fifth = receive(h);
  ASSERT_EQ(fifth.error, "");
  EXPECT_EQ(std::string(fifth.bytes.end() - 5, fifth.bytes.end()), "fifth");
  EXPECT_EQ(server.receive(), "fourt!");
  // Known once: the same bytes from a program are a packet like any other.
  const std::string again(changed.bytes.begin() + 28, changed.bytes.end());
  client.sendTo(kLoopbackV4, 53, again);
  const Received copy = receive(h);
  ASSERT_EQ(copy.error, "");
  EXPECT_EQ(std::string(copy.bytes.begin() + 28, copy.bytes.end()), "fourt!");
}

// Recv fills the driver's documented fields; a packet made up from scratch
// and sent as inbound is delivered to the local socket it is addressed to.
TEST_F(DivertLayerTest, RecordsGiveDirectionAndInterfaceAndSendInjectsMadeUpAnswers) {
  UdpSocket server(kLoopbackV4, 53), server6("::1", 53);
  ASSERT_TRUE(server.bound() && server6.bound());
  std::string error;
  void* h = open(kDivert, error);
  ASSERT_NE(h, nullptr) << error;
  const unsigned loopback = if_nametoindex("lo");
  ASSERT_NE(loopback, 0u);

  for (const char* address : {kLoopbackV4, "::1"}) {
    SCOPED_TRACE(address);
    const bool v6 = std::string(address) == "::1";
    UdpSocket client(address, 0);
    client.sendTo(address, 53, "query");
    const Received query = receive(h);
    ASSERT_EQ(query.error, "");
    EXPECT_TRUE(addressFlag(query.addr, divert::kAddressOutbound));
    EXPECT_TRUE(addressFlag(query.addr, divert::kAddressLoopback));
    EXPECT_FALSE(addressFlag(query.addr, divert::kAddressSniffed));
    EXPECT_EQ(addressFlag(query.addr, divert::kAddressIPv6), v6);
    EXPECT_EQ(addressWord(query.addr, divert::kAddressIfIdxOffset), loopback);

    // The query's packet turned around, with an answer for a payload.
    std::vector<uint8_t> answer = query.bytes;
    const size_t ip = v6 ? 40 : 20;
    answer.resize(ip + 8);
    if (v6) {
      std::swap_ranges(answer.begin() + 8, answer.begin() + 24, answer.begin() + 24);
      answer[4] = 0;
      answer[5] = 8 + 6;
    } else {
      std::swap_ranges(answer.begin() + 12, answer.begin() + 16, answer.begin() + 16);
      answer[2] = 0;
      answer[3] = static_cast<uint8_t>(20 + 8 + 6);
      answer[10] = answer[11] = 0;  // the kernel fills in an IPv4 header's checksum
    }
    std::swap_ranges(answer.begin() + static_cast<long>(ip), answer.begin() + static_cast<long>(ip + 2),
                     answer.begin() + static_cast<long>(ip + 2));
    answer[ip + 4] = 0;
    answer[ip + 5] = 8 + 6;
    answer[ip + 6] = answer[ip + 7] = 0;  // no UDP checksum (IPv4), fixed below for IPv6
    for (const char c : std::string("answer")) answer.push_back(static_cast<uint8_t>(c));
    if (v6) {
      uint32_t sum = 0;
      for (size_t i = 8; i < 40; i += 2) sum += static_cast<uint32_t>(answer[i] << 8 | answer[i + 1]);
      sum += 17 + 14;
      for (size_t i = ip; i < answer.size(); i += 2) sum += static_cast<uint32_t>(answer[i] << 8 | answer[i + 1]);
      while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
      answer[ip + 6] = static_cast<uint8_t>(~sum >> 8);
      answer[ip + 7] = static_cast<uint8_t>(~sum);
    }
    Received reply = query;
    reply.bytes = answer;
    setAddressFlag(reply.addr, divert::kAddressOutbound, false);
    ASSERT_TRUE(send(h, reply, error)) << error;
    EXPECT_EQ(client.receive(), "answer");
    // The answer is not queued: the next packet received is the next query.
    client.sendTo(address, 53, "next");
    const Received next = receive(h);
    ASSERT_EQ(next.error, "");
    EXPECT_EQ(std::string(next.bytes.end() - 4, next.bytes.end()), "next");
    ASSERT_TRUE(send(h, next, error)) << error;
    EXPECT_EQ((v6 ? server6 : server).receive(), "next");

    // A copy that differs only where the UDP checksum does not look (flow
    // label, identification) goes out as a new packet; the rules take it
    // again, and the layer lets it through without handing it over.
    Received copy = next;
    copy.bytes[v6 ? 3 : 5] ^= 0x5a;
    ASSERT_TRUE(send(h, copy, error)) << error;
    client.sendTo(address, 53, "last");
    const Received last = receive(h);
    ASSERT_EQ(last.error, "");
    EXPECT_EQ(std::string(last.bytes.end() - 4, last.bytes.end()), "last");
    EXPECT_EQ((v6 ? server6 : server).receive(), "next");
    ASSERT_TRUE(send(h, last, error)) << error;
    EXPECT_EQ((v6 ? server6 : server).receive(), "last");
  }
}

TEST_F(DivertLayerTest, OpenReplacesLeftoverTablesAndCloseRestoresTheRuleset) {
  for (const uint64_t flags : {kDivert, kSniff}) {
    // The host's own firewall, which the layer must leave as it is.
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"nft", "add", "table", "inet", "hostfw"},
             {"nft", "add", "chain", "inet", "hostfw", "out", "{", "type", "filter", "hook", "output",
              "priority", "0", ";", "}"},
             {"nft", "add", "rule", "inet", "hostfw", "out", "udp", "dport", "53", "counter"},
             {"iptables-nft", "-A", "OUTPUT", "-p", "icmp", "-j", "ACCEPT"},
         }) {
      const CommandResult r = runCommand(step);
      ASSERT_EQ(r.status, 0) << step[1] << ": " << r.output;
    }
    const std::string before = ruleset();
    // What a killed run leaves behind on a kernel without table owners.
    ASSERT_EQ(runCommand({"nft", "add", "table", "ip", "quelvane"}).status, 0);
    ASSERT_EQ(runCommand({"nft", "add", "chain", "ip", "quelvane", "stale"}).status, 0);

    std::string error;
    void* h = open(flags, error);
    ASSERT_NE(h, nullptr) << error;
    const std::string during = ruleset();
    EXPECT_EQ(during.find("stale"), std::string::npos) << during;
    EXPECT_NE(during.find(flags == kDivert ? "queue num 24873 bypass" : "log group 24873"), std::string::npos)
        << during;
    EXPECT_NE(during.find("table ip6 quelvane"), std::string::npos) << during;
    EXPECT_NE(during.find("table inet hostfw"), std::string::npos) << during;

    close(h);
    EXPECT_EQ(ruleset(), before);
    ASSERT_EQ(runCommand({"nft", "flush", "ruleset"}).status, 0);
  }
}

TEST_F(DivertLayerTest, SecondOpenIsRefusedWhileTheFirstHoldsTheCapture) {
  std::string error;
  void* first = open(kDivert, error);
  ASSERT_NE(first, nullptr) << error;
  const std::string rules = ruleset();

  EXPECT_EQ(open(kDivert, error), nullptr);
  EXPECT_EQ(error, "Device or resource busy");
  EXPECT_EQ(open(kSniff, error), nullptr);  // the tables belong to the first
  EXPECT_EQ(error, "Device or resource busy");
  EXPECT_EQ(ruleset(), rules);

  close(first);
  void* again = open(kDivert, error);
  EXPECT_NE(again, nullptr) << error;
}

}  // namespace
}  // namespace quelvane::netns
