// The API token from QUELVANE_API_TOKEN, and the warning an agent without
// one writes when it listens beyond loopback.
#include "agent_fixture.hpp"
#include "control/http_server.hpp"

namespace quelvane::e2e {
namespace {

constexpr char kToken[] = "Xy9-token_for.tests~42";

std::map<std::string, std::string> bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

TEST(ApiToken, EveryRouteAsksForTheToken) {
  RunningAgent agent({"-mode=disabled"}, {{"QUELVANE_API_TOKEN", kToken}});
  ASSERT_TRUE(agent.ready) << agent.process.log();

  const struct {
    const char* method;
    const char* target;
    std::map<std::string, std::string> headers;
  } refused[] = {
      {"GET", "/status", {}},
      {"GET", "/status", bearer("wrong")},
      {"GET", "/status", bearer(std::string(kToken) + "x")},
      {"GET", "/status", {{"Authorization", std::string("Basic ") + kToken}}},
      {"GET", "/nowhere", {}},  // unknown paths too: nothing is told before the token
      {"GET", "//status", {}},
      {"POST", "/policy", {}},
      {"GET", "/shutdown", bearer("")},
  };
  for (const auto& r : refused) {
    const Response res = request(agent.port, r.method, r.target, "", r.headers);
    EXPECT_EQ(res.status, 401) << r.target;
    EXPECT_EQ(res.body, "unauthorized\n") << r.target;
    EXPECT_EQ(res.header("www-authenticate"), "Bearer realm=\"quelvane\"") << r.target;
  }

  const Response status = request(agent.port, "GET", "/status", "", bearer(kToken));
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(boost::json::parse(status.body).at("ok"), true);
  EXPECT_EQ(request(agent.port, "POST", "/mock-event", "", bearer(kToken)).status, 200);
  EXPECT_EQ(request(agent.port, "GET", "/nowhere", "", bearer(kToken)).status, 404);
  // The browser protections still apply to a request with the token.
  auto crossSite = bearer(kToken);
  crossSite["Sec-Fetch-Site"] = "cross-site";
  EXPECT_EQ(request(agent.port, "GET", "/status", "", crossSite).status, 403);

  // The refused /shutdown left the agent serving; with the token it stops.
  EXPECT_EQ(request(agent.port, "GET", "/shutdown", "", bearer(kToken)).status, 200);
  EXPECT_TRUE(agent.process.waitForLog("listening"));
  agent.process.interrupt();
  EXPECT_EQ(agent.process.waitExit(), 0);
  EXPECT_EQ(agent.process.log().find(kToken), std::string::npos) << agent.process.log();
  EXPECT_EQ(agent.process.log().find("warning"), std::string::npos) << agent.process.log();
}

// A request that may not be served is answered on its head: a client
// without the token, or a web page, cannot make the agent take in a body.
TEST(ApiToken, RefusalComesBeforeTheBody) {
  RunningAgent agent({"-mode=disabled"}, {{"QUELVANE_API_TOKEN", kToken}});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  const std::string inForce = request(agent.port, "GET", "/policy", "", bearer(kToken)).body;

  const struct {
    std::string headers;
    const char* answer;
  } cases[] = {
      {"", "HTTP/1.1 401 "},
      {"Authorization: Bearer wrong\r\n", "HTTP/1.1 401 "},
      {"Authorization: Bearer " + std::string(kToken) + "\r\nSec-Fetch-Site: cross-site\r\n",
       "HTTP/1.1 403 "},
  };
  for (const auto& c : cases) {
    for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
      // The largest body accepted is announced and never sent: the answer
      // and the end of the connection come without it.
      RawConnection conn(agent.port);
      ASSERT_TRUE(conn.send("POST /policy HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                            std::to_string(kMaxRequestBody) + "\r\n" + c.headers + expect + "\r\n"));
      EXPECT_TRUE(conn.readToEnd()) << c.headers << expect;
      const std::string reply = conn.received();
      EXPECT_EQ(reply.rfind(c.answer, 0), 0u) << c.headers << expect << reply;
      EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
      EXPECT_EQ(reply.find(kToken), std::string::npos) << reply;
    }
  }
  EXPECT_EQ(request(agent.port, "GET", "/policy", "", bearer(kToken)).body, inForce);
}

// Listening on every interface without a token gets a warning at start; with
// a token, or on loopback, there is none. (The agent listens on every
// interface only until it has written its first lines; the test speaks to it
// over loopback alone.)
TEST(ApiToken, WarnsWhenListeningBeyondLoopbackWithoutToken) {
  const struct {
    std::string listenHost;
    std::map<std::string, std::string> env;
    bool warns;
  } cases[] = {
      {"0.0.0.0", {}, true},
      {"", {}, true},
      {"0.0.0.0", {{"QUELVANE_API_TOKEN", kToken}}, false},
      {"127.0.0.1", {}, false},
      {"localhost", {}, false},
      {"0.0.0.0", {{"QUELVANE_API_TOKEN", ""}}, true},  // an empty token is no token
  };
  for (const auto& c : cases) {
    const uint16_t port = freePort();
    const std::string listen = c.listenHost + ":" + std::to_string(port);
    AgentProcess agent({"-mode=disabled", "-listen=" + listen}, c.env);
    ASSERT_TRUE(waitForPort(port)) << agent.log();
    ASSERT_TRUE(agent.waitForLog("quelvane listening on http://" + listen + " mode=disabled\n"));
    // Any warning comes before the first answer.
    EXPECT_EQ(request(port, "GET", "/status", "", bearer(kToken)).status, 200) << listen;
    const std::string warning =
        "warning: listening on " + listen +
        ", not a loopback address, without QUELVANE_API_TOKEN: anyone who can reach this address can "
        "change the policy and stop the agent\n";
    EXPECT_EQ(agent.log().find(warning) != std::string::npos, c.warns) << listen << "\n" << agent.log();
    agent.interrupt();
    EXPECT_EQ(agent.waitExit(), 0);
  }
}

}  // namespace
}  // namespace quelvane::e2e
