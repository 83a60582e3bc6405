#include "guard/state.hpp"

#include <gtest/gtest.h>

#include "guard/json_writer.hpp"

namespace quelvane {
namespace {

State makeState(std::string mode = "monitor") {
  return State(std::move(mode), "127.0.0.1:24873", StartTime::now(), {"127.0.0.1", "::1"}, nullptr);
}

TEST(State, ClassifiesDirectionByLocalAddresses) {
  State s = makeState();
  EXPECT_EQ(s.classifyDirection("127.0.0.1", "8.8.8.8"), "outbound");
  EXPECT_EQ(s.classifyDirection("8.8.8.8", "::1"), "inbound");
  EXPECT_EQ(s.classifyDirection("127.0.0.1", "::1"), "local");
  EXPECT_EQ(s.classifyDirection("8.8.8.8", "1.1.1.1"), "unknown");
}

TEST(State, FreshStatusDocumentWithoutEngine) {
  State s = makeState("Block");
  EXPECT_EQ(toJson(s.status()),
            R"({"agent_running":true,"capture_enabled":false,"dns_blocked":0,"driver_level":false,)"
            R"("last_error":"capture disabled","message":"WinDivert guard ready; block chỉ kích hoạt khi )"
            R"(policy.mode=block và rule action=block","mode":"Block","ok":true,"packets_blocked":0,)"
            R"("packets_captured":0,"provider":"fallback","uptime_seconds":0})");
}

}  // namespace
}  // namespace quelvane
