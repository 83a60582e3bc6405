// DNS over TCP through the agent in block mode with the Linux packet-divert
// layer, against dnsmasq in the peer's namespace: a blocked name never gets
// the server's answer however the asker cuts its segments, and the server,
// reset too, goes on answering everyone else at once.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>

#include "../e2e/agent_fixture.hpp"
#include "netns_fixture.hpp"

namespace quelvane::netns {
namespace {

namespace json = boost::json;
using e2e::RunningAgent;
using Clock = std::chrono::steady_clock;

// A query message for `name` (type A) with `id`, framed with its length.
std::string framedQuery(const std::string& name, uint16_t id) {
  std::string m = {static_cast<char>(id >> 8), static_cast<char>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (size_t start = 0; start < name.size();) {
    const size_t dot = std::min(name.find('.', start), name.size());
    m.push_back(static_cast<char>(dot - start));
    m += name.substr(start, dot - start);
    start = dot + 1;
  }
  m += std::string("\0\0\1\0\1", 5);
  return std::string{static_cast<char>(m.size() >> 8), static_cast<char>(m.size())} + m;
}

// A TCP connection to the server's port 53 whose segments the test cuts:
// Nagle's algorithm off, and each write sent alone, once everything before
// it has been acknowledged.
class TcpAsker {
 public:
  explicit TcpAsker(const char* server) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    inet_pton(AF_INET, server, &sa.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    port_ = ntohs(local.sin_port);
  }
  ~TcpAsker() { close(fd_); }
  TcpAsker(const TcpAsker&) = delete;
  TcpAsker& operator=(const TcpAsker&) = delete;

  bool connected() const { return connected_; }
  int port() const { return port_; }

  // Sends `bytes` as one segment after the last one is acknowledged (or at
  // once, without `acked`); with `flags` MSG_OOB its last byte is urgent.
  bool write(const std::string& bytes, int flags = 0, bool acked = true) {
    if (acked && !waitUntil([&] {
          int queued = 0;
          return ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued == 0;
        })) {
      return false;
    }
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | flags) == static_cast<ssize_t>(bytes.size());
  }

  // Reads until the connection ends or `limit` passes: the ids of the
  // responses received, and how it ended ("reset", "closed", "open").
  std::pair<std::vector<uint16_t>, std::string> read(std::chrono::milliseconds limit) {
    std::string in;
    std::string end = "open";
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0) {
        end = errno == ECONNRESET ? "reset" : std::string("error ") + std::strerror(errno);
        break;
      }
      if (n == 0) {
        end = "closed";
        break;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    std::vector<uint16_t> ids;
    for (size_t at = 0; at + 4 <= in.size();) {
      const size_t length = static_cast<unsigned char>(in[at]) << 8 | static_cast<unsigned char>(in[at + 1]);
      if (at + 2 + length > in.size()) break;
      ids.push_back(static_cast<uint16_t>(static_cast<unsigned char>(in[at + 2]) << 8 |
                                          static_cast<unsigned char>(in[at + 3])));
      at += 2 + length;
    }
    return {ids, end};
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int port_ = 0;
};

class TcpFollowNetnsTest : public NetnsTest {
 protected:
  // dnsmasq answers every name under example.org itself. `mode` is
  // --keep-in-foreground (TCP served by a child process per connection) or
  // --no-daemon (TCP served in its main loop, one connection at a time).
  void startServer(const std::string& mode) {
    peer_ = std::make_unique<Peer>();
    ASSERT_TRUE(peer_->ok()) << peer_->error();
    server_ = std::make_unique<BackgroundCommand>(std::vector<std::string>{
        "ip", "netns", "exec", peer_->name(), "dnsmasq", mode, "--conf-file=/dev/null", "--no-resolv",
        "--no-hosts", "--user=root", "--pid-file=", "--bind-interfaces",
        std::string("--listen-address=") + kPeerV4, "--address=/example.org/192.0.2.80"});
    ASSERT_TRUE(waitUntil([] { return dig("www.example.org", {}) == "NOERROR"; }))
        << "dnsmasq does not answer: " << server_->wait(1s).output;
    agent_ = std::make_unique<RunningAgent>(std::vector<std::string>{"-mode=block"});
    ASSERT_TRUE(agent_->ready) << agent_->process.log();
    ASSERT_TRUE(
        agent_->process.waitForLog("capture status provider=windivert enabled=true driver=true err=\n"))
        << agent_->process.log();
    // The blocked name, and every other TCP segment to port 53 recorded, so
    // that the events show how the asker's stream was cut.
    const e2e::Response res = agent_->post("/policy", R"({"mode": "block", "rules": [
        {"name": "ads", "dns_name": "ads.example.org", "action": "block"},
        {"name": "tcp", "protocol": "tcp", "dst_port": 53, "action": "log"}]})");
    ASSERT_EQ(res.status, 200) << res.body;
  }

  // dig's status for one query, one try of at most 2 s.
  static std::string dig(const std::string& name, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"dig", std::string("@") + kPeerV4, name, "A", "+tries=1", "+time=2"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const CommandResult r = runCommand(argv);
    std::smatch m;
    return std::regex_search(r.output, m, std::regex("status: ([A-Z]+)")) ? m[1].str() : "(none)";
  }

  // The events of the asker's connection from `port` once `count` of them
  // are there: the name each carries ("" for a segment that completed no
  // message) and its verdict.
  std::vector<std::string> events(int port, size_t count) {
    e2e::RawConnection stream(agent_->port);
    std::vector<std::string> out;
    if (!stream.send("GET /events/stream?after=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return out;
    do {
      out.clear();
      std::istringstream lines(stream.received());
      for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.front() != '{') continue;
        boost::system::error_code ec;
        const json::value v = json::parse(line, ec);
        if (ec || !v.is_object() || !v.as_object().contains("src_port") || v.at("src_port") != port) continue;
        const json::object& e = v.as_object();
        out.push_back((e.contains("dns_name") ? std::string(e.at("dns_name").as_string()) : std::string()) +
                      " " + std::string(e.at("action").as_string()));
      }
    } while (out.size() < count && stream.readMore());
    return out;
  }

  std::unique_ptr<Peer> peer_;
  std::unique_ptr<BackgroundCommand> server_;
  std::unique_ptr<RunningAgent> agent_;
};

TEST_F(TcpFollowNetnsTest, ABlockedNameNeverGetsTheServersAnswerWhateverTheSegmenting) {
  startServer("--keep-in-foreground");
  ASSERT_FALSE(HasFatalFailure());
  const std::string ads = framedQuery("ads.example.org", 0xad5), www = framedQuery("www.example.org", 0x777);
  const struct {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> named;  // the events with a name, in order
  } shapes[] = {
      {"the length alone, then the message", {ads.substr(0, 2), ads.substr(2)}, {"ads.example.org block"}},
      {"the message in three segments",
       {ads.substr(0, 10), ads.substr(10, 15), ads.substr(25)},
       {"ads.example.org block"}},
      {"two pipelined queries, the blocked one second",
       {www + ads},
       {"www.example.org log", "ads.example.org block"}},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    TcpAsker asker(kPeerV4);
    ASSERT_TRUE(asker.connected());
    for (const std::string& w : shape.writes) ASSERT_TRUE(asker.write(w));
    const auto [ids, end] = asker.read(5s);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0xad5), 0) << "the server answered the blocked name";
    EXPECT_EQ(end, "reset");
    // The SYN, the handshake's acknowledgement and each segment that
    // completed no message, then each message the completing segment held.
    std::vector<std::string> want(2 + shape.writes.size() - 1, " log");
    want.insert(want.end(), shape.named.begin(), shape.named.end());
    EXPECT_EQ(events(asker.port(), want.size()), want);
  }
  // The connection was reset on the server's side too: none is left open
  // in dnsmasq's children, and the server goes on answering.
  EXPECT_EQ(dig("www.example.org", {"+tcp"}), "NOERROR");
  EXPECT_GE(e2e::metricValue(agent_->get("/metrics").body, "quelvane_tcp_connections_followed_total"), 3);
}

// An urgent byte inside the stream: dnsmasq's reader takes it out, so that
// it reads the blocked query whole while the bytes on the wire spell
// something else. The connection is reset instead.
TEST_F(TcpFollowNetnsTest, AnUrgentByteCannotHideABlockedName) {
  startServer("--keep-in-foreground");
  ASSERT_FALSE(HasFatalFailure());
  const std::string ads = framedQuery("ads.example.org", 0xad5);
  TcpAsker asker(kPeerV4);
  ASSERT_TRUE(asker.connected());
  ASSERT_TRUE(asker.write(ads.substr(0, 2)));
  ASSERT_TRUE(asker.write("X", MSG_OOB));
  // Sent while the urgent byte may still wait for its acknowledgement.
  asker.write(ads.substr(2), 0, false);
  const auto [ids, end] = asker.read(5s);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 0xad5), 0) << "the server answered the blocked name";
  EXPECT_NE(end, "open") << testing::PrintToString(events(asker.port(), 4));
  EXPECT_GE(e2e::metricValue(agent_->get("/metrics").body,
                             R"(quelvane_tcp_segments_refused_total{reason="urgent"})"),
            1);
}

TEST_F(TcpFollowNetnsTest, AfterABlockedQueryAServerThatServesTcpInItsMainLoopAnswersAtOnce) {
  startServer("--no-daemon");
  ASSERT_FALSE(HasFatalFailure());
  TcpAsker asker(kPeerV4);
  ASSERT_TRUE(asker.connected());
  ASSERT_TRUE(asker.write(framedQuery("ads.example.org", 0xad5)));
  EXPECT_EQ(asker.read(5s).second, "reset");
  // Each with one try of at most 2 s.
  EXPECT_EQ(dig("www.example.org", {"+tcp"}), "NOERROR");
  EXPECT_EQ(dig("www.example.org", {}), "NOERROR");
}

}  // namespace
}  // namespace quelvane::netns
