// The agent's process life, options and HTTP front, end to end.
#include <filesystem>
#include <memory>

#include "agent_fixture.hpp"

namespace quelvane::e2e {
namespace {

// Starts the agent in disabled mode and checks the whole /status document: a JSON body ending in a
// line feed, counters at zero and a not-started capture, with the startup log line naming the port
// the fixture chose.
TEST(Control, FreshStatusDocument) {
  RunningAgent agent({"-mode", "disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  const Response res = agent.get("/status");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "application/json; charset=utf-8");
  ASSERT_FALSE(res.body.empty());
  EXPECT_EQ(res.body.back(), '\n');

  const boost::json::object doc = boost::json::parse(res.body).as_object();
  // Exactly twelve keys, so an added or dropped field fails here even when every check below
  // passes.
  EXPECT_EQ(doc.size(), 12u);
  EXPECT_EQ(doc.at("ok"), true);
  EXPECT_EQ(doc.at("mode"), "disabled");
  EXPECT_EQ(doc.at("provider"), "fallback");
  EXPECT_EQ(doc.at("driver_level"), false);
  EXPECT_EQ(doc.at("capture_enabled"), false);
  EXPECT_EQ(doc.at("agent_running"), true);
  EXPECT_EQ(doc.at("packets_captured"), 0);
  EXPECT_EQ(doc.at("packets_blocked"), 0);
  EXPECT_EQ(doc.at("dns_blocked"), 0);
  EXPECT_TRUE(doc.at("uptime_seconds").is_int64());
  EXPECT_LE(doc.at("uptime_seconds").as_int64(), 5);  // a fresh agent, even under a slow emulator
  EXPECT_EQ(doc.at("last_error"), "not started");
  EXPECT_EQ(doc.at("message"),
            "WinDivert guard ready; block chỉ kích hoạt khi policy.mode=block và rule action=block");
  // Keys in ascending order, no blanks between tokens.
  EXPECT_EQ(res.body.rfind("{\"agent_running\":true,\"capture_enabled\":false,\"dns_blocked\":0,", 0), 0u);

  // The startup line ends with the run mode and a bare line feed, and names the port the fixture
  // passed in.
  EXPECT_TRUE(agent.process.waitForLog(" quelvane listening on http://127.0.0.1:" +
                                       std::to_string(agent.port) + " mode=disabled\n"));
  // In disabled mode no capture status line is logged.
  EXPECT_EQ(agent.process.log().find("capture status"), std::string::npos);
  // A line feed alone ends each line, on Windows too.
  EXPECT_EQ(agent.process.log().find('\r'), std::string::npos);
}

// Paths that differ from /status only by a trailing slash, a suffix or letter case get a
// plain-text 404. Paths with doubled slashes or dot segments get a redirect to their cleaned form
// instead.
TEST(Control, RoutingCleansPathsAndAnswersUnknownOnes) {
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();

  for (const char* target : {"/status/", "/statuses", "/STATUS"}) {
    const Response res = agent.get(target);
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_EQ(res.body, "404 page not found\n") << target;
    EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.header("x-content-type-options"), "nosniff");
  }

  // Cleaning collapses doubled slashes and resolves dot segments, but keeps a trailing slash and
  // the query string. For example, "/events/../status?a=1&b=2" drops "events/.." and keeps
  // "?a=1&b=2", and "/x/.." resolves to the root.
  const struct {
    const char* target;
    const char* location;
  } redirects[] = {
      {"//status", "/status"},
      {"/./status", "/status"},
      {"/events/../status?a=1&b=2", "/status?a=1&b=2"},
      {"/events//clear/", "/events/clear/"},
      {"/x/..", "/"},
  };
  for (const auto& r : redirects) {
    const Response res = agent.get(r.target);
    // 307 tells a client to repeat the same method and body at the new location.
    EXPECT_EQ(res.status, 307) << r.target;
    EXPECT_EQ(res.header("location"), r.location) << r.target;
  }

  // Any method reaches /status; HEAD gets the headers without the body.
  const Response post = agent.post("/status", "ignored");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(boost::json::parse(post.body).at("ok"), true);
  const Response head = request(agent.port, "HEAD", "/status");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // The HEAD reply reports as its length the size of the body it leaves out, the same size as the
  // POST's status document.
  EXPECT_EQ(head.header("content-length"), std::to_string(post.body.size()));
}

TEST(Control, RefusesCrossSiteAndRebindingRequests) {
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  // The exact host and port a same-origin browser page would send as its Origin.
  const std::string self = "127.0.0.1:" + std::to_string(agent.port);
  const struct {
    std::map<std::string, std::string> headers;
    int status;
    const char* body;
  } cases[] = {
      {{}, 200, nullptr},
      {{{"Sec-Fetch-Site", "same-origin"}}, 200, nullptr},
      {{{"Sec-Fetch-Site", "none"}, {"Origin", "http://evil.example"}}, 200, nullptr},
      {{{"Origin", "http://" + self}}, 200, nullptr},
      {{{"Host", "localhost:" + std::to_string(agent.port)}}, 200, nullptr},
      {{{"Host", "[::1]:1234"}}, 200, nullptr},
      {{{"Host", "127.9.9.9"}}, 200, nullptr},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403, "cross-origin request refused\n"},
      {{{"Sec-Fetch-Site", "same-site"}}, 403, "cross-origin request refused\n"},
      {{{"Origin", "http://evil.example"}}, 403, "cross-origin request refused\n"},
      {{{"Origin", "null"}}, 403, "cross-origin request refused\n"},
      {{{"Origin", "http://127.0.0.1:1"}}, 403, "cross-origin request refused\n"},
      {{{"Host", "evil.example:" + std::to_string(agent.port)}}, 403, "invalid host\n"},
      {{{"Host", "127.0.0.1.evil.example"}}, 403, "invalid host\n"},
  };
  for (const auto& c : cases) {
    // /shutdown acts on GET, so it is the route the protections matter for.
    const Response res = request(agent.port, "GET", c.status == 200 ? "/status" : "/shutdown", "", c.headers);
    EXPECT_EQ(res.status, c.status) << (c.headers.empty() ? "" : c.headers.begin()->second);
    if (c.body) {
      EXPECT_EQ(res.body, c.body);
    }
  }
  EXPECT_EQ(agent.get("/status").status, 200);  // no refused /shutdown got through

  // HTTP/1.1 requires a Host header, so a request without one gets a 400.
  const RawReply noHost = rawExchange(agent.port, "GET /status HTTP/1.1\r\n\r\n");
  EXPECT_EQ(noHost.data.rfind("HTTP/1.1 400 ", 0), 0u) << noHost.data;
}

// /shutdown answers and then closes the listener, but the process lives on until interrupted. It
// then exits 0 without logging a server error.
TEST(Control, ShutdownRouteClosesServerAndInterruptEndsProcess) {
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  const Response res = agent.get("/shutdown");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true}\n");

  // Polled because the listener closes only after the answer has been sent.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!portRefuses(agent.port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);  // polling interval
  }
  EXPECT_TRUE(portRefuses(agent.port));
  EXPECT_TRUE(agent.process.running());

  agent.process.interrupt();
  EXPECT_EQ(agent.process.waitExit(), 0);
  EXPECT_EQ(agent.process.log().find("server error"), std::string::npos) << agent.process.log();
}

// A shutdown lets each request in progress finish and be answered, however
// little of it has come, and closes the connections that wait between
// requests without an answer.
TEST(Control, ShutdownAnswersRequestsInProgress) {
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  // A keep-alive connection idle between requests. After the shutdown it must be closed without a
  // second response.
  RawConnection waiting(agent.port);  // answered once, then waiting for more
  ASSERT_TRUE(waiting.send("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(waiting.readUntil("\"ok\":true"));

  // Each case stops partway through a request: in the request line, inside a header name, or
  // inside the body. The body case declares Content-Length 12, which is the 8 bytes already sent
  // plus the 4 bytes of ":[]}".
  const struct {
    const char* where;
    std::string first, rest, answer;
  } cases[] = {
      {"request line", "GET /sta", "tus HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "\"ok\":true"},
      {"headers", "POST /mock-event HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le", "ngth: 0\r\n\r\n",
       "{\"ok\":true}\n"},
      {"body", "POST /policy HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 12\r\n\r\n{\"rules\"", ":[]}",
       "\"rules\":[]"},
  };
  std::vector<std::unique_ptr<RawConnection>> started;
  for (const auto& c : cases) {
    // Opened and partly sent before the shutdown, so each request is in progress when the listener
    // closes.
    started.push_back(std::make_unique<RawConnection>(agent.port));
    ASSERT_TRUE(started.back()->send(c.first)) << c.where;
  }
  ASSERT_EQ(agent.get("/shutdown").status, 200);
  // The shutdown runs after its answer: wait until it has begun.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!portRefuses(agent.port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);  // polling interval
  }
  ASSERT_TRUE(portRefuses(agent.port));

  for (size_t i = 0; i < std::size(cases); ++i) {
    RawConnection& conn = *started[i];
    EXPECT_TRUE(conn.send(cases[i].rest)) << cases[i].where;
    EXPECT_TRUE(conn.readToEnd()) << cases[i].where;
    const std::string got = conn.received();
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << cases[i].where << ": " << got;
    // Every request finished after the shutdown is answered with Connection: close, so the server
    // ends the connection after that answer.
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << cases[i].where << ": " << got;
    EXPECT_NE(got.find(cases[i].answer), std::string::npos) << cases[i].where << ": " << got;
  }
  EXPECT_TRUE(waiting.readToEnd());
  // The first response starts at offset 0, so a match from offset 1 onward would mean a second
  // response was sent.
  EXPECT_EQ(waiting.received().find("HTTP/1.1", 1), std::string::npos) << waiting.received();

  agent.process.interrupt();
  EXPECT_EQ(agent.process.waitExit(), 0);
}

TEST(Control, InterruptEndsServingAgentWithStatusZero) {
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  // A served request first: under wine, an interrupt that lands while the
  // emulated process is still settling in has been seen to kill it outright.
  EXPECT_EQ(agent.get("/status").status, 200);
  agent.process.interrupt();
  EXPECT_EQ(agent.process.waitExit(), 0);
}

// A second agent must exit 1 and log a server error for each address: the port held by the first
// agent, an address without a port, and an address with an extra colon-separated part.
TEST(Control, ListenFailuresEndWithServerError) {
  RunningAgent first({"-mode=disabled"});
  ASSERT_TRUE(first.ready) << first.process.log();

  const std::string inUse = "127.0.0.1:" + std::to_string(first.port);
  for (const std::string& listen : {inUse, std::string("127.0.0.1"), std::string("127.0.0.1:http-alt:1")}) {
    AgentProcess second({"-mode=disabled", "-listen", listen});
    EXPECT_EQ(second.waitExit(), 1) << listen;
    EXPECT_TRUE(second.waitForLog(" server error: ")) << second.log();
  }
}

// A bad option prints its own error line, then the usage text, and exits 2. -h and --help print
// only the usage text and exit 0.
TEST(Control, OptionErrorsPrintUsageAndExitTwo) {
  const std::string usageTail =
      ":\n"
      "  -listen string\n"
      "    \tHTTP listen address (default \"127.0.0.1:24873\")\n"
      "  -mode string\n"
      "    \tdisabled/mock/monitor/block/synthetic (default \"monitor\")\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  } cases[] = {
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\n"},
      {{"-mode"}, 2, "flag needs an argument: -mode\n"},
      {{"---mode=x"}, 2, "bad flag syntax: ---mode=x\n"},
      {{"-=x"}, 2, "bad flag syntax: -=x\n"},
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
  };
  for (const auto& c : cases) {
    AgentProcess agent(c.args);
    EXPECT_EQ(agent.waitExit(), c.status);
    const std::string log = agent.log();
    // An empty firstLine for the help cases means the log must start directly with "Usage of ".
    EXPECT_EQ(log.rfind(c.firstLine + "Usage of ", 0), 0u) << log;
    // Every case ends with the same option listing, defaults included.
    EXPECT_TRUE(log.ends_with(usageTail)) << log;
  }
}

}  // namespace
}  // namespace quelvane::e2e
