// Blocked DNS queries answered at once, seen by a real resolver client:
// dig in the agent's namespace asks dnsmasq in the peer's, through the
// agent in block mode with the Linux packet-divert layer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>

#include <boost/json/serialize.hpp>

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

// Queries written byte by byte and sent from the host's namespace through a
// raw socket, so that they can take the shapes a reader at fixed positions
// misses; the answers come back to an ordinary UDP socket bound to their
// source port.
class ShapedQueries {
 public:
  using Bytes = std::vector<uint8_t>;
  enum Shape { kHopByHop, kDestinationOptions, kAtomicFragment, kTwoFragments, kPlain };

  explicit ShapedQueries(bool v6) : v6_(v6) {
    const int family = v6 ? AF_INET6 : AF_INET;
    udp_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    raw_ = socket(family, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    sockaddr_storage a{};
    socklen_t len;
    if (v6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, kHostV6, &a6->sin6_addr);
      len = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      inet_pton(AF_INET, kHostV4, &a4->sin_addr);
      len = sizeof *a4;
    }
    ok_ = udp_ >= 0 && raw_ >= 0 && bind(udp_, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
          getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }
  ~ShapedQueries() {
    if (udp_ >= 0) close(udp_);
    if (raw_ >= 0) close(raw_);
  }
  bool ok() const { return ok_; }

  // Sends a query for `name` (type A, id `id`) in `shape`.
  bool send(Shape shape, const std::string& name, uint16_t id) {
    Bytes dns = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (size_t start = 0; start <= name.size();) {
      const size_t dot = std::min(name.find('.', start), name.size());
      dns.push_back(static_cast<uint8_t>(dot - start));
      dns.insert(dns.end(), name.begin() + static_cast<ptrdiff_t>(start),
                 name.begin() + static_cast<ptrdiff_t>(dot));
      start = dot + 1;
    }
    dns.insert(dns.end(), {0, 0, 1, 0, 1});
    Bytes udp = {static_cast<uint8_t>(port_ >> 8), static_cast<uint8_t>(port_), 0, 53, 0, 0, 0, 0};
    udp.insert(udp.end(), dns.begin(), dns.end());
    put16(udp, 4, udp.size());
    put16(udp, 6, udpChecksum(udp));
    const uint32_t ident = 0x7000u + id;
    // The first fragment carries the UDP header and half the DNS header.
    const Bytes head(udp.begin(), udp.begin() + 16), tail(udp.begin() + 16, udp.end());
    const Bytes options = {17, 0, 1, 4, 0, 0, 0, 0};
    const auto fragmentHeader = [&](uint16_t offset, bool more) {
      const uint16_t v = static_cast<uint16_t>(offset | (more ? 1 : 0));
      return Bytes{17,
                   0,
                   static_cast<uint8_t>(v >> 8),
                   static_cast<uint8_t>(v),
                   static_cast<uint8_t>(ident >> 24),
                   static_cast<uint8_t>(ident >> 16),
                   static_cast<uint8_t>(ident >> 8),
                   static_cast<uint8_t>(ident)};
    };
    switch (shape) {
      case kPlain:
        return v6_ ? sendRaw(ipv6(17, {}, udp)) : sendRaw(ipv4(0, false, ident, udp));
      case kHopByHop:
        return sendRaw(ipv6(0, options, udp));
      case kDestinationOptions:
        return sendRaw(ipv6(60, options, udp));
      case kAtomicFragment:
        return sendRaw(ipv6(44, fragmentHeader(0, false), udp));
      case kTwoFragments:
        if (v6_)
          return sendRaw(ipv6(44, fragmentHeader(0, true), head)) &&
                 sendRaw(ipv6(44, fragmentHeader(16, false), tail));
        return sendRaw(ipv4(0, true, ident, head)) && sendRaw(ipv4(16, false, ident, tail));
    }
    return false;
  }

  // Reads answers until the one to `id` arrives or `limit` passes; returns
  // its rcode and answer count, or nothing. Answers to other ids that come
  // first are kept in `others` (id, rcode, answers).
  struct Answer {
    uint16_t id;
    int rcode;
    int answers;
  };
  std::optional<Answer> waitFor(uint16_t id, std::vector<Answer>& others,
                                std::chrono::milliseconds limit = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{udp_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      uint8_t buf[1500];
      const ssize_t n = recv(udp_, buf, sizeof buf, 0);
      if (n < 12) continue;
      const Answer a{static_cast<uint16_t>(buf[0] << 8 | buf[1]), buf[3] & 15, buf[6] << 8 | buf[7]};
      if (a.id == id) return a;
      others.push_back(a);
    }
  }

 private:
  static void put16(Bytes& b, size_t at, size_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
  }
  Bytes address(bool peer) const {
    Bytes a(v6_ ? 16 : 4);
    inet_pton(v6_ ? AF_INET6 : AF_INET, v6_ ? (peer ? kPeerV6 : kHostV6) : (peer ? kPeerV4 : kHostV4),
              a.data());
    return a;
  }
  uint16_t udpChecksum(const Bytes& udp) const {
    Bytes pseudo = address(false);
    const Bytes dst = address(true);
    pseudo.insert(pseudo.end(), dst.begin(), dst.end());
    pseudo.insert(pseudo.end(),
                  {0, 0, static_cast<uint8_t>(udp.size() >> 8), static_cast<uint8_t>(udp.size()), 0, 17});
    pseudo.insert(pseudo.end(), udp.begin(), udp.end());
    if (pseudo.size() % 2) pseudo.push_back(0);
    uint32_t sum = 0;
    for (size_t i = 0; i < pseudo.size(); i += 2)
      sum += static_cast<uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    const uint16_t c = static_cast<uint16_t>(~sum);
    return c == 0 ? 0xffff : c;
  }
  Bytes ipv6(uint8_t next, const Bytes& extension, const Bytes& payload) const {
    Bytes p = {0x60, 0, 0, 0, 0, 0, next, 64};
    const Bytes src = address(false), dst = address(true);
    p.insert(p.end(), src.begin(), src.end());
    p.insert(p.end(), dst.begin(), dst.end());
    p.insert(p.end(), extension.begin(), extension.end());
    p.insert(p.end(), payload.begin(), payload.end());
    put16(p, 4, p.size() - 40);
    return p;
  }
  // The kernel fills in the length and the header checksum.
  Bytes ipv4(uint16_t offset, bool more, uint32_t ident, const Bytes& payload) const {
    Bytes p = {0x45, 0,  0, 0, static_cast<uint8_t>(ident >> 8), static_cast<uint8_t>(ident), 0, 0,
               64,   17, 0, 0};
    put16(p, 6, offset / 8 | (more ? 0x2000 : 0));
    const Bytes src = address(false), dst = address(true);
    p.insert(p.end(), src.begin(), src.end());
    p.insert(p.end(), dst.begin(), dst.end());
    p.insert(p.end(), payload.begin(), payload.end());
    put16(p, 2, p.size());
    return p;
  }
  bool sendRaw(const Bytes& packet) const {
    sockaddr_storage a{};
    socklen_t len;
    if (v6_) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, kPeerV6, &a6->sin6_addr);
      len = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      inet_pton(AF_INET, kPeerV4, &a4->sin_addr);
      len = sizeof *a4;
    }
    return sendto(raw_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&a), len) ==
           static_cast<ssize_t>(packet.size());
  }

  bool v6_;
  int udp_ = -1, raw_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
};

// A blocked name asked in a shape that hides its question from a reader at
// fixed positions (IPv6 extension headers, fragments with the question in
// the second) never gets the server's answer: the agent reads what the
// server would read and answers NXDOMAIN itself. The same shapes for an
// allowed name reach the server whole and get its answer, which shows that
// the kernel put the fragments together before the guard's queue.
TEST_F(DnsAnswerNetnsTest, ShapedQueriesForABlockedNameNeverReachTheServer) {
  auto agent = startAgent("block");
  ASSERT_FALSE(HasFailure());
  setPolicy(*agent, R"({"mode": "block", "rules": [{"dns_name": "ads.example.org", "action": "block"}]})");
  struct Case {
    bool v6;
    ShapedQueries::Shape shape;
    const char* name;
  };
  const Case cases[] = {
      {true, ShapedQueries::kDestinationOptions, "IPv6 destination options"},
      {true, ShapedQueries::kHopByHop, "IPv6 hop-by-hop"},
      {true, ShapedQueries::kAtomicFragment, "IPv6 atomic fragment"},
      {false, ShapedQueries::kTwoFragments, "two IPv4 fragments"},
      {true, ShapedQueries::kTwoFragments, "two IPv6 fragments"},
  };
  uint16_t id = 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShapedQueries q(c.v6);
    ASSERT_TRUE(q.ok()) << std::strerror(errno);
    const uint16_t blocked = ++id, allowed = ++id, plain = ++id;
    ASSERT_TRUE(q.send(c.shape, "x.ads.example.org", blocked));
    std::vector<ShapedQueries::Answer> others;
    const auto nx = q.waitFor(blocked, others);
    ASSERT_TRUE(nx.has_value()) << "no answer to the blocked query";
    EXPECT_EQ(nx->rcode, 3) << "the blocked query got the server's answer";
    ASSERT_TRUE(q.send(c.shape, "www.example.org", allowed));
    const auto ok = q.waitFor(allowed, others);
    ASSERT_TRUE(ok.has_value()) << "no answer to the allowed query";
    EXPECT_EQ(ok->rcode, 0);
    EXPECT_EQ(ok->answers, 1);
    // A plain query after them: the server answers in order, so an answer of
    // its to the blocked query would have come by the time this one does.
    ASSERT_TRUE(q.send(ShapedQueries::kPlain, "up.example.org", plain));
    ASSERT_TRUE(q.waitFor(plain, others).has_value());
    for (const ShapedQueries::Answer& a : others)
      EXPECT_NE(a.id, blocked) << "a second answer to the blocked query";
  }
  EXPECT_EQ(metric(*agent, R"(quelvane_dns_answers_total{answer="nxdomain"})"), 5);
}

// A block list the agent holds, named by a rule: a rule naming a list not
// yet put matches nothing, the list once put blocks its names and those
// below them at once, and the stream and the list's hits say which list
// blocked.
TEST_F(DnsAnswerNetnsTest, AListNamedByARuleBlocksItsNamesAndIsNamedInTheStream) {
  auto agent = startAgent("block");
  ASSERT_FALSE(HasFailure());
  setPolicy(*agent, R"({"mode": "block", "rules": [{"name": "by-list", "dns_list": "ads-list", "action": "block"}]})");
  EXPECT_EQ(dig(kPeerV4, "ads.example.org", "A").status(), "NOERROR");

  const e2e::Response put = e2e::request(agent->port, "PUT", "/lists/ads-list",
                                         "# published list\n0.0.0.0 ads.example.org\ntracker.example.org\n",
                                         {{"Content-Type", "text/plain"}});
  ASSERT_EQ(put.status, 200) << put.body;
  for (const char* name : {"ads.example.org", "deep.ads.example.org", "tracker.example.org"}) {
    const Dig d = dig(kPeerV4, name, "A");
    EXPECT_EQ(d.status(), "NXDOMAIN") << name << "\n" << d.result.output;
  }
  const Dig sibling = dig(kPeerV4, "www.example.org", "A");
  EXPECT_EQ(sibling.status(), "NOERROR") << sibling.result.output;

  e2e::RawConnection stream(agent->port);
  ASSERT_TRUE(stream.send("GET /events/stream?after=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_TRUE(stream.readUntil(R"("list":"ads-list")")) << stream.received();
  const std::string text = stream.received();
  const size_t list = text.find(R"("list":"ads-list")");
  ASSERT_NE(list, std::string::npos) << text;
  // On the blocking event's own line, right after its rule.
  const size_t rule = text.rfind(R"("rule":"by-list")", list);
  ASSERT_NE(rule, std::string::npos) << text;
  EXPECT_EQ(text.substr(rule, list - rule).find('\n'), std::string::npos) << text;

  EXPECT_TRUE(waitUntil([&] { return metric(*agent, R"(quelvane_list_hits_total{list="ads-list"})") >= 3; }));
  const json::value lists = agent->getJson("/lists");
  ASSERT_EQ(lists.at("lists").as_array().size(), 1u);
  EXPECT_GE(lists.at("lists").as_array()[0].at("hits").as_int64(), 3) << json::serialize(lists);
}

}  // namespace
}  // namespace quelvane::netns
