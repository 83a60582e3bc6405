// Inputs at the edge of what the agent accepts, end to end: the handlers
// run on the server's threads, whose stacks are smaller than a test's.

#include "agent_fixture.hpp"
#include "control/http_server.hpp"

namespace quelvane::e2e {
namespace {

// A rule value of `depth` levels, objects and arrays alternating; the key of
// every object is "k", the innermost value 1.
std::string nestedValue(size_t depth) {
  std::string open, close;
  for (size_t level = 0; level < depth; ++level) {
    if (level % 2 == 0) {
      open += "{\"k\":";
      close += "}";
    } else {
      open += "[";
      close += "]";
    }
  }
  return open + "1" + std::string(close.rbegin(), close.rend());
}

TEST(Limits, DeepestRuleValueIsStoredWrittenBackAndReplaced) {
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();

  // The top object, the rule list and the rule take three of the 1000 levels.
  const std::string deepest = "{\"mode\":\"monitor\",\"default_action\":\"allow\",\"rules\":[{\"deep\":" +
                              nestedValue(997) + "}]}";
  const Response posted = agent.post("/policy", deepest);
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.body, deepest + "\n");
  EXPECT_EQ(agent.get("/policy").body, deepest + "\n");
  // Evaluating it and replacing it (the old one is destroyed then) as well.
  EXPECT_EQ(agent.post("/mock-event").status, 200);
  EXPECT_EQ(agent.post("/policy", "{}").status, 200);

  const std::string tooDeep = "{\"rules\":[{\"deep\":" + nestedValue(998) + "}]}";
  const Response refused = agent.post("/policy", tooDeep);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body.rfind("JSON nested more than 1000 levels deep at offset ", 0), 0u) << refused.body;

  // A body that fails after a completed deep value is discarded whole.
  const Response late = agent.post("/policy", "{\"rules\":[{\"deep\":" + nestedValue(997) + "}],\"mode\":5}");
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(late.body, "\"mode\" must be a string, not a number\n");
  EXPECT_EQ(agent.getJson("/policy").at("rules").as_array().size(), 0u);
  EXPECT_EQ(agent.status().at("ok"), true);
}

// A body that does not fit in the memory left, in the server's own reading
// of a request where no route handler can catch it: refused with 413 on the
// head, without waiting for the body and instead of the interim response,
// with the text of the route it was sent to; the agent goes on.
TEST(Limits, BodyBeyondTheMemoryLeftIsRefusedOnTheHead) {
  if (agentIsWindows()) GTEST_SKIP() << "the address-space limit is set with Linux's prlimit";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Built alike, the agent runs a sanitizer's allocator, which ends the
  // process when memory runs out instead of throwing std::bad_alloc.
  GTEST_SKIP() << "a sanitizer's allocator does not throw when memory runs out";
#endif
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  const std::string inForce = agent.get("/policy").body;  // the serving threads are all up

  // Room for serving, but not for a body of the largest size accepted. (A
  // smaller one could still fit in address space the allocator set aside
  // earlier.)
  ASSERT_EQ(leaveAddressSpaceRoom(agent.process.pid(), 32LL << 20), "");

  const struct {
    const char* target;
    const char* text;
  } cases[] = {
      {"/policy", "policy too large for the available memory\n"},
      {"/events/clear", "request body too large for the available memory\n"},
  };
  for (const auto& c : cases) {
    for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
      RawConnection big(agent.port);
      ASSERT_TRUE(big.send(std::string("POST ") + c.target +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(kMaxRequestBody) + "\r\n" + expect + "\r\n"));
      EXPECT_TRUE(big.readToEnd());
      const std::string reply = big.received();
      EXPECT_EQ(reply.rfind("HTTP/1.1 413 ", 0), 0u) << c.target << " " << expect << reply;
      EXPECT_NE(reply.find(std::string("\r\n\r\n") + c.text), std::string::npos) << reply;
    }
  }

  EXPECT_EQ(agent.get("/policy").body, inForce);
  EXPECT_EQ(agent.get("/status").status, 200);
  EXPECT_TRUE(agent.process.running());
}

// Threads the agent cannot serve without, which the system cannot start
// (here: no address space left for their stacks): a line that says so and
// exit status 1, as for any other failure to serve, not an abort.
TEST(Limits, AThreadThatCannotStartEndsTheAgentWithStatusOne) {
  if (agentIsWindows()) GTEST_SKIP() << "the address space is limited with Linux's prlimit";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime needs far more address space than the agent";
#endif
  const auto agent = startWithAddressSpace(24 << 20, {"-mode=disabled", "-listen=127.0.0.1:0"});
  EXPECT_EQ(agent->waitExit(), 1) << agent->log();
  EXPECT_NE(agent->log().find(" server error: cannot start a thread: "), std::string::npos) << agent->log();
}

}  // namespace
}  // namespace quelvane::e2e
