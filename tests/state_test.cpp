/*
 * Tests how State judges events and what it keeps of them. A State is built from a run mode, a
 * listen address, a start time, a set of local addresses and an engine, which is null here
 * throughout. setPolicy must come before events are fed. processEvent and addEvent then judge each
 * event, update the counters that statusJson reports, and add it to a list of at most 1000 events,
 * a journal with sequence numbers and the traffic figures. Which of these an event reaches depends
 * on whether it is DNS and on its verdict.
 */
#include "guard/state.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "guard/json_writer.hpp"

namespace quelvane {
namespace {

// The status document read back, for checks of single fields.
boost::json::object statusOf(const State& s) { return boost::json::parse(s.statusJson()).as_object(); }

// Local addresses are the two loopback ones, and there is no engine. The mode string is passed as
// given, so case and escapes reach the status document unchanged.
State makeState(std::string mode = "monitor") {
  return State(std::move(mode), "127.0.0.1:24873", StartTime::now(), {"127.0.0.1", "::1"}, nullptr);
}

TEST(State, ClassifiesDirectionByLocalAddresses) {
  // A host's handful of addresses, and one with many (looked up by hash).
  AddressSet many = {"127.0.0.1", "::1"};
  for (int i = 0; i < 40; ++i) many.insert("10.0.0." + std::to_string(i));
  // The same checks run against a two-address set and a 42-address set, so both lookup forms must
  // agree.
  for (const AddressSet& local : {AddressSet{"127.0.0.1", "::1"}, many}) {
    SCOPED_TRACE(local.size());
    State s("monitor", "127.0.0.1:24873", StartTime::now(), local, nullptr);
    EXPECT_EQ(s.classifyDirection("127.0.0.1", "8.8.8.8"), "outbound");
    EXPECT_EQ(s.classifyDirection("8.8.8.8", "::1"), "inbound");
    EXPECT_EQ(s.classifyDirection("127.0.0.1", "::1"), "local");
    EXPECT_EQ(s.classifyDirection("8.8.8.8", "1.1.1.1"), "unknown");
    EXPECT_EQ(s.classifyDirection("127.0.0.10", "::"), "unknown");  // prefixes are not matches
  }
  State s("monitor", "127.0.0.1:24873", StartTime::now(), many, nullptr);
  // Both addresses are among the 40 added ones, so this pair can only be local if the larger set
  // is really searched.
  EXPECT_EQ(s.classifyDirection("10.0.0.39", "10.0.0.4"), "local");
}

Event packet(const char* protocol, int64_t dstPort, const char* dst = "8.8.8.8") {
  Event e;
  e.TS = 1.7e9;
  e.Direction = "unknown";
  e.Src = "127.0.0.1";
  e.Dst = dst;
  e.Protocol = protocol;
  e.DstPort = dstPort;
  // A zero port gives a port-less event: SrcPort 0 and ICMP type 8. Any other port gets source
  // port 40000 and type 0.
  e.SrcPort = dstPort ? 40000 : 0;
  e.Type = dstPort ? 0 : 8;
  e.Action = "allow";
  e.Provider = "windivert";
  return e;
}

// What one event does to the counters and the list, by its kind and verdict.
TEST(State, ProcessEventCountsBlocksAndRecordsAllButDns) {
  // blocked is the second value processEvent returns. dnsBlocked is the expected dns_blocked
  // counter, which rises only for a UDP or TCP event to port 53 or 853 that is really blocked.
  const struct Case {
    const char* name;
    const char* runMode;
    Event event;
    const char* action;
    bool blocked;
    bool recorded;
    int64_t dnsBlocked;
  } cases[] = {
      {"allowed ping", "block", packet("icmp", 0, "192.0.2.1"), "allow", false, true, 0},
      {"blocked ping", "block", packet("icmp", 0), "block", true, true, 0},
      {"dry-run ping", "monitor", packet("icmp", 0), "block-dry-run", false, true, 0},
      {"blocked udp dns", "block", packet("udp", 53), "block", true, false, 1},
      {"allowed dot", "block", packet("tcp", 853, "192.0.2.1"), "allow", false, false, 0},
      {"dry-run tcp dns", "monitor", packet("tcp", 53), "block-dry-run", false, false, 0},
      {"blocked udp to 853", "block", packet("udp", 853), "block", true, false, 1},
      {"synthetic", "block", packet("", 0), "block", true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s(c.runMode, "127.0.0.1:24873", StartTime::now(), {"127.0.0.1", "::1"}, nullptr);
    s.setPolicy(Policy{"block", "allow", {boost::json::object{{"dst", "8.8.8.8"}, {"action", "block"}}}});
    const auto [judged, blocked] = s.processEvent(c.event);
    EXPECT_EQ(judged.Direction, "outbound");
    EXPECT_EQ(judged.Action, c.action);
    EXPECT_EQ(blocked, c.blocked);
    // The list holds the judged copy, with its direction and action rewritten, not the event as
    // fed.
    EXPECT_EQ(s.snapshotEvents(), c.recorded ? std::vector<Event>{judged} : std::vector<Event>{});
    const boost::json::object st = statusOf(s);
    EXPECT_EQ(st.at("packets_blocked").as_int64(), c.blocked ? 1 : 0);
    EXPECT_EQ(st.at("dns_blocked").as_int64(), c.dnsBlocked);
    EXPECT_EQ(st.at("packets_captured").as_int64(), c.recorded ? 1 : 0);
  }
}

TEST(State, KeepsTheNewestThousandAndClearsThemButNotTheCounters) {
  State s = makeState("block");
  s.setPolicy(Policy{"block", "block", {}});
  for (int64_t i = 1; i <= 1001; ++i) {
    Event e = packet("icmp", 0);
    // Code numbers the events 1 to 1001, so the one pushed out of the list can be identified: with
    // 1001 added, code 1 is gone.
    e.Code = i;
    s.addEvent(e);
  }
  const std::vector<Event> held = s.snapshotEvents();
  ASSERT_EQ(held.size(), 1000u);
  EXPECT_EQ(held.front().Code, 2);
  EXPECT_EQ(held.back().Code, 1001);
  EXPECT_EQ(toJson(s.recentEvents()), toJson(held));

  // clearEvents returns how many events it removed, so a second call right after returns 0.
  EXPECT_EQ(s.clearEvents(), 1000u);
  EXPECT_EQ(s.clearEvents(), 0u);
  EXPECT_EQ(toJson(s.recentEvents()), "[]");
  EXPECT_EQ(statusOf(s).at("packets_captured").as_int64(), 0);
  // Clearing resets packets_captured but leaves packets_blocked at 1001. addEvent judged each
  // event against the block policy, although each was fed with Action allow.
  EXPECT_EQ(statusOf(s).at("packets_blocked").as_int64(), 1001);
  s.addEvent(packet("icmp", 0));
  EXPECT_EQ(s.snapshotEvents().size(), 1u);
}

TEST(State, FreshStatusDocumentWithoutEngine) {
  // With no engine the document reports capture disabled and provider fallback. Its keys come out
  // in alphabetical order.
  State s = makeState("Block");
  EXPECT_EQ(s.statusJson(),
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

// Reads an integer field from a freshly built status document, so each call sees the counters as
// they are now.
int64_t counter(const State& s, const char* key) { return statusOf(s).at(key).as_int64(); }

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
    // Here blocked doubles as the expected counter (0 or 1) and as the expected returned flag.
    EXPECT_EQ(blocked, c.blocked == 1);
    EXPECT_EQ(counter(s, "packets_blocked"), c.blocked);
    EXPECT_EQ(counter(s, "dns_blocked"), c.dnsBlocked);
    const std::vector<Event> events = s.snapshotEvents();
    EXPECT_EQ(events, c.listed ? std::vector<Event>{judged} : std::vector<Event>{});
  }
}

// Which events the journal records (with the seq it gives them) and which
// the list of GET /events shows: every non-DNS event in both; a DNS event
// only in the journal, when its question was read or its verdict is not
// "allow". The list's newest seq is that of its own newest event.
TEST(State, JournalRecordsNamedAndJudgedDnsEventsBesideTheList) {
  // An empty name also gives an empty DnsType. Every query carries the same process and user, so
  // the traffic figures group all of them under one program.
  const auto dns = [](const char* name, const char* dst) {
    Event e = eventTo("udp", 53);
    e.Dst = dst;
    e.DnsName = name;
    e.DnsType = *name ? "A" : "";
    e.Process = "/usr/bin/dig";
    e.User = "alice";
    return e;
  };
  const struct {
    const char* label;
    Event event;
    bool journaled, listed, named;
  } cases[] = {
      {"ping", eventTo("icmp", 0), true, true, false},
      {"named query let through", dns("ads.example.org", "198.51.100.53"), true, false, true},
      {"query without a name let through", dns("", "198.51.100.53"), false, false, false},
      {"query without a name blocked", dns("", "192.0.2.53"), true, false, false},
      {"named query blocked", dns("www.example.org", "192.0.2.53"), true, false, true},
      {"query without a name logged", dns("", "192.0.2.54"), true, false, false},
      {"tcp to 443", eventTo("tcp", 443), true, true, false},
  };
  State s = makeState("block");
  s.setPolicy(Policy{"block",
                     "allow",
                     {boost::json::object{{"dst", "192.0.2.53"}, {"action", "block"}},
                      boost::json::object{{"dst", "192.0.2.54"}, {"action", "log"}}}});
  // seq follows the journal, listedSeq is the journal seq of the newest listed event, and named
  // counts DNS events that carry a name.
  uint64_t seq = 0, listedSeq = 0, named = 0, judgedCount = 0;
  std::vector<Event> listed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Event judged = s.processEvent(c.event).first;
    // The figures count every judged event once, journaled or not.
    EXPECT_EQ(s.trafficStats().snapshot(1).queriesTotal, ++judgedCount);
    if (c.journaled) ++seq;
    if (c.listed) {
      listed.push_back(judged);
      listedSeq = seq;
    }
    if (c.named) ++named;
    EXPECT_EQ(s.lastSeq(), seq);
    const EventJournal::View journal = s.journal();
    EXPECT_EQ(journal.lastSeq(), seq);
    if (c.journaled) {
      std::vector<Event> newest;
      // forEachAfter visits the events with a seq greater than the one given, so seq - 1 yields
      // only the event just journaled.
      journal.forEachAfter(seq - 1, [&](const Event& e, uint64_t) { newest.push_back(e); });
      EXPECT_EQ(newest, std::vector<Event>{judged});
    }
    EXPECT_EQ(s.snapshotEvents(), listed);
    EXPECT_EQ(s.recentEvents().lastSeq(), listedSeq);
    EXPECT_EQ(s.counters().eventsRecorded, seq);
    EXPECT_EQ(s.counters().dnsQueries, named);
    EXPECT_EQ(counter(s, "packets_captured"), static_cast<int64_t>(listed.size()));
  }
  EXPECT_EQ(counter(s, "dns_blocked"), 2);
  const TrafficStats::Snapshot figures = s.trafficStats().snapshot(1);
  EXPECT_EQ(figures.blocksTotal, 2u);
  EXPECT_EQ(figures.dropped, 0u);
  // All five DNS queries come from /usr/bin/dig. The ping and TCP events set no process and add no
  // program entry.
  ASSERT_EQ(figures.programs.size(), 1u);  // the name-less query let through among them
  EXPECT_EQ(figures.programs[0].count, 5u);
  ASSERT_EQ(figures.blockedNames.size(), 1u);
  // Only the named blocked query adds to blockedNames; the name-less blocked one has no key to
  // add.
  EXPECT_EQ(figures.blockedNames[0].key, "www.example.org");
}

// The TS values of the recorded events, oldest first.
std::vector<double> timestamps(const State& s) {
  std::vector<double> out;
  for (const Event& e : s.snapshotEvents()) out.push_back(e.TS);
  return out;
}

// Whole numbers from `from` up to but not including `to`.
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

  // 1001 events with TS 0 to 1000; the oldest, 0, is pushed out.
  add(0, 1001);
  EXPECT_EQ(timestamps(s), range(1, 1001));
  add(1001, 2500);  // wraps more than once
  // After 2500 events in all, only the newest 1000, TS 1500 to 2499, remain.
  EXPECT_EQ(timestamps(s), range(1500, 2500));
  EXPECT_EQ(counter(s, "packets_captured"), 1000);

  // Clearing a wrapped list starts the order afresh.
  EXPECT_EQ(s.clearEvents(), 1000u);
  EXPECT_EQ(counter(s, "packets_captured"), 0);
  // Every one of the 2500 events was blocked, and clearing does not reset this counter.
  EXPECT_EQ(counter(s, "packets_blocked"), 2500);
  add(5000, 5003);
  EXPECT_EQ(timestamps(s), range(5000, 5003));
  add(5003, 6010);
  // 1010 events since the clear, so the list keeps TS 5010 to 6009, in order.
  EXPECT_EQ(timestamps(s), range(5010, 6010));
  EXPECT_EQ(s.clearEvents(), 1000u);
  EXPECT_EQ(s.clearEvents(), 0u);
}

// The document is in the JSON writer's own form (key order, escapes) with
// counters and with a mode to escape.
TEST(State, StatusJsonIsInTheWritersForm) {
  // The second mode holds angle brackets, quotes and U+2028, all of which the writer must escape
  // the same way in both paths.
  for (const char* mode : {"block", "<Block> \"mode\" \u2028"}) {
    SCOPED_TRACE(mode);
    State s(mode, "127.0.0.1:24873", StartTime::now(), {"127.0.0.1"}, nullptr);
    s.setPolicy(Policy{"block", "block", {}});
    for (int i = 0; i < 3; ++i) s.addEvent(packet("icmp", 0));
    s.addEvent(packet("udp", 53));
    const std::string direct = s.statusJson();
    const boost::json::object doc = boost::json::parse(direct).as_object();
    // Parsing the document and writing it back with toJson must give the same bytes, so statusJson
    // uses the writer's key order and escapes.
    EXPECT_EQ(toJson(doc), direct);
    EXPECT_EQ(doc.at("mode"), mode);
    const bool blocks = std::string(mode) == "block";  // the other run mode only records
    EXPECT_EQ(doc.at("packets_blocked"), blocks ? 4 : 0);
    EXPECT_EQ(doc.at("dns_blocked"), blocks ? 1 : 0);
    // Three ICMP events are listed. The UDP event to port 53 is DNS and is counted but not listed.
    EXPECT_EQ(doc.at("packets_captured"), 3);
  }
}

}  // namespace
}  // namespace quelvane
