// Policies at scale, end to end: a million rules installed, judged and
// echoed; a policy that does not fit in the memory left refused with 413
// while the agent keeps its policy and goes on serving.
#include <string>

#include "agent_fixture.hpp"

namespace quelvane::e2e {
namespace {

// A policy of `n` rules in the form the agent writes back: n - 1 rules
// blocking one address of 10.0.0.0/8 each, then one logging pings to 8.8.8.8
// (where the synthetic event goes) under the name "last".
std::string millionRulePolicy(size_t n) {
  std::string body = R"({"mode":"block","default_action":"allow","rules":[)";
  body.reserve(n * 40);
  for (size_t i = 0; i + 1 < n; ++i) {
    body += R"({"action":"block","dst":"10.)" + std::to_string(i >> 16 & 0xFF) + "." + std::to_string(i >> 8 & 0xFF) +
            "." + std::to_string(i & 0xFF) + R"("},)";
  }
  body += R"({"action":"log","dst":"8.8.8.8","icmp_type":8,"name":"last"}]})";
  return body;
}

TEST(LargePolicy, MillionRulesAreInstalledJudgedAndEchoed) {
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  const std::string body = millionRulePolicy(1'000'000);

  const Response posted = agent.post("/policy", body);
  ASSERT_EQ(posted.status, 200) << posted.body.substr(0, 200);
  EXPECT_TRUE(posted.body == body + "\n") << "answer of " << posted.body.size() << " bytes";

  // The last rule decides the synthetic event.
  ASSERT_EQ(agent.post("/mock-event").status, 200);
  const boost::json::value events = agent.getJson("/events");
  ASSERT_EQ(events.as_array().size(), 1u);
  EXPECT_EQ(events.at(0).at("rule"), "last");
  EXPECT_EQ(events.at(0).at("action"), "log");

  const Response echoed = agent.get("/policy");
  EXPECT_EQ(echoed.status, 200);
  EXPECT_TRUE(echoed.body == body + "\n") << "answer of " << echoed.body.size() << " bytes";
}

TEST(LargePolicy, PolicyBeyondTheMemoryLeftIsRefusedAndTheAgentGoesOn) {
  if (agentIsWindows()) GTEST_SKIP() << "the address space is limited with Linux's prlimit";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Built alike, the agent runs a sanitizer's allocator, which ends the
  // process when memory runs out instead of throwing std::bad_alloc.
  GTEST_SKIP() << "a sanitizer's allocator does not throw when memory runs out";
#endif
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  const std::string kept = R"({"mode":"block","default_action":"allow","rules":[{"action":"log","dst":"8.8.8.8"}]})";
  ASSERT_EQ(agent.post("/policy", kept).status, 200);

  // Room for 128 MiB more. The body below takes 16 MiB to receive, but its
  // one rule is written back with every "<" escaped as \u003c: six times
  // as long, more than the room left.
  ASSERT_EQ(leaveAddressSpaceRoom(agent.process.pid(), 128LL << 20), "");
  const std::string huge = R"({"rules":[{"dst":")" + std::string(16 << 20, '<') + R"("}]})";

  for (int attempt = 0; attempt < 2; ++attempt) {  // and again: nothing was left behind
    const Response refused = agent.post("/policy", huge);
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body, "policy too large for the available memory\n");
    EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
  }

  // The policy in force is the one before, and it still judges.
  EXPECT_EQ(agent.get("/policy").body, kept + "\n");
  ASSERT_EQ(agent.post("/mock-event").status, 200);
  EXPECT_EQ(agent.getJson("/events").at(0).at("action"), "log");
  EXPECT_EQ(agent.status().at("ok"), true);
  EXPECT_EQ(agent.post("/policy", "{}").status, 200);
  EXPECT_TRUE(agent.process.running());
}

}  // namespace
}  // namespace quelvane::e2e
