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

Event eventTo(std::string protocol, int64_t dstPort) {
  Event e;
  e.Direction = "inbound";  // replaced: the source is local
  e.Src = "127.0.0.1";
  e.Dst = "198.51.100.7";
  e.Protocol = std::move(protocol);
  e.DstPort = dstPort;
  e.Action = "allow";
  return e;
}

int64_t counter(const State& s, const char* key) { return s.status().at(key).as_int64(); }

TEST(State, ProcessEventCountsBlocksAndListsOnlyNonDnsEvents) {
  const struct {
    const char* runMode;
    const char* defaultAction;
    const char* protocol;
    int64_t dstPort;
    const char* verdict;
    bool listed;
    int64_t blocked, dnsBlocked;
  } cases[] = {
      {"block", "allow", "icmp", 0, "allow", true, 0, 0},
      {"block", "block", "icmp", 0, "block", true, 1, 0},
      {"monitor", "block", "icmp", 0, "block-dry-run", true, 0, 0},
      {"block", "block", "", 0, "block", true, 1, 0},  // the synthetic event
      {"block", "block", "udp", 53, "block", false, 1, 1},
      {"block", "block", "tcp", 53, "block", false, 1, 1},
      {"block", "block", "tcp", 853, "block", false, 1, 1},
      {"block", "allow", "udp", 53, "allow", false, 0, 0},
      {"block", "log", "tcp", 853, "log", false, 0, 0},
      {"monitor", "block", "udp", 53, "block-dry-run", false, 0, 0},
      // Only UDP and TCP to the DNS ports are DNS events.
      {"block", "block", "tcp", 443, "block", true, 1, 0},
      {"block", "block", "icmp", 53, "block", true, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.runMode) + " " + c.defaultAction + " " + c.protocol + " " +
                 std::to_string(c.dstPort));
    State s = makeState(c.runMode);
    s.setPolicy(Policy{"block", c.defaultAction, {}});
    const auto [judged, blocked] = s.processEvent(eventTo(c.protocol, c.dstPort));
    EXPECT_EQ(judged.Action, c.verdict);
    EXPECT_EQ(judged.Direction, "outbound");
    EXPECT_EQ(blocked, c.blocked == 1);
    EXPECT_EQ(counter(s, "packets_blocked"), c.blocked);
    EXPECT_EQ(counter(s, "dns_blocked"), c.dnsBlocked);
    const std::vector<Event> events = s.snapshotEvents();
    EXPECT_EQ(events, c.listed ? std::vector<Event>{judged} : std::vector<Event>{});
  }
}

// The TS values of the recorded events, oldest first.
std::vector<double> timestamps(const State& s) {
  std::vector<double> out;
  for (const Event& e : s.snapshotEvents()) out.push_back(e.TS);
  return out;
}

std::vector<double> range(double from, double to) {
  std::vector<double> out;
  for (double t = from; t < to; ++t) out.push_back(t);
  return out;
}

TEST(State, EventListKeepsTheNewestInOrderAcrossWrapAndClear) {
  State s = makeState("block");
  s.setPolicy(Policy{"block", "block", {}});
  auto add = [&](double from, double to) {
    for (double t = from; t < to; ++t) {
      Event e = eventTo("icmp", 0);
      e.TS = t;
      s.addEvent(e);
    }
  };

  add(0, 1001);
  EXPECT_EQ(timestamps(s), range(1, 1001));
  add(1001, 2500);  // wraps more than once
  EXPECT_EQ(timestamps(s), range(1500, 2500));
  EXPECT_EQ(counter(s, "packets_captured"), 1000);

  // Clearing a wrapped list starts the order afresh.
  EXPECT_EQ(s.clearEvents(), 1000u);
  EXPECT_EQ(counter(s, "packets_captured"), 0);
  EXPECT_EQ(counter(s, "packets_blocked"), 2500);
  add(5000, 5003);
  EXPECT_EQ(timestamps(s), range(5000, 5003));
  add(5003, 6010);
  EXPECT_EQ(timestamps(s), range(5010, 6010));
  EXPECT_EQ(s.clearEvents(), 1000u);
  EXPECT_EQ(s.clearEvents(), 0u);
}

}  // namespace
}  // namespace quelvane
