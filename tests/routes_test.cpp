#include "control/routes.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "guard/json_writer.hpp"
#include "guard/run_context.hpp"
#include "guard/state.hpp"

namespace quelvane {
namespace {

class RoutesTest : public testing::Test {
 protected:
  // The body a route answers with, whichever way it carries it.
  std::string call(const std::string& path, const std::string& method = "GET") {
    const auto route = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.path == path; });
    const HttpResponse res = route->handler(HttpRequest{method, path, ""});
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_TRUE(res.body.empty() || !res.sharedBody) << path;
    return res.sharedBody ? *res.sharedBody : res.body;
  }

  State state_{"monitor", "127.0.0.1:24873", StartTime::now(), {"127.0.0.1"}, nullptr};
  RunContext run_;
  ControlContext control_{state_, run_, [](std::chrono::milliseconds) {}};
  std::vector<Route> routes_ = makeRoutes(control_);
};

// GET /events answers with the current events however often it is asked,
// while they change in between or not.
TEST_F(RoutesTest, EventsFollowEveryChange) {
  EXPECT_EQ(call("/events"), "[]\n");
  for (int round = 1; round <= 60; ++round) {
    call("/mock-event", "POST");
    const std::string want = toJson(state_.snapshotEvents()) + "\n";
    EXPECT_EQ(call("/events"), want) << round;
    EXPECT_EQ(call("/events"), want) << round;
  }
  EXPECT_EQ(call("/events/clear", "POST"), "{\"cleared\":60,\"ok\":true}\n");
  EXPECT_EQ(call("/events"), "[]\n");
  call("/mock-event", "POST");
  EXPECT_EQ(call("/events"), toJson(state_.snapshotEvents()) + "\n");
}

TEST_F(RoutesTest, StatusIsTheStatusDocument) {
  call("/mock-event", "POST");
  const std::string before = state_.statusJson() + "\n";
  const std::string got = call("/status");
  const std::string after = state_.statusJson() + "\n";
  EXPECT_TRUE(got == before || got == after) << got;
}

}  // namespace
}  // namespace quelvane
