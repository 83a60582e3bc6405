// The event and policy endpoints, end to end: synthetic events through the
// policy into the event list and counters, policy replacement and its
// errors, and the ways a client may deliver a request body.
#include <atomic>
#include <thread>

#include "agent_fixture.hpp"

namespace quelvane::e2e {
namespace {

const std::string kDefaultPolicy = R"({"mode":"monitor","default_action":"allow","rules":[])";
const std::string kBlockGoogleDns = R"({"mode":"block","rules":[{"action":"block","dst":"8.8.8.8"}]})";

const boost::json::array& asArray(const boost::json::value& v) { return v.as_array(); }

int64_t statusNumber(RunningAgent& agent, const char* key) { return agent.status().at(key).as_int64(); }

// The JSON text of a response after its leading "[{"ts":<number>," of a
// one-event list, so the rest can be compared exactly.
std::string afterTimestamp(const std::string& body) {
  const std::string head = "[{\"ts\":";
  if (body.rfind(head, 0) != 0) return "no event list: " + body;
  return body.substr(body.find(',', head.size()));
}

TEST(Endpoints, MockEventBlockedOnlyWhenRunModeAndPolicyBothBlock) {
  const struct {
    const char* runMode;
    const char* action;
    int64_t blocked;
  } cases[] = {
      {"block", "block", 1},
      {"Block", "block", 1},  // no capture, but the lower-cased run mode counts
      {"monitor", "block-dry-run", 0},
      {"disabled", "block-dry-run", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runMode);
    RunningAgent agent({"-mode", c.runMode});
    ASSERT_TRUE(agent.ready) << agent.process.log();
    EXPECT_EQ(agent.get("/events").body, "[]\n");

    const Response installed = agent.post("/policy", kBlockGoogleDns);
    EXPECT_EQ(installed.status, 200);
    EXPECT_EQ(installed.body,
              R"({"mode":"block","default_action":"allow","rules":[{"action":"block","dst":"8.8.8.8"}]})"
              "\n");
    const Response mock = agent.post("/mock-event");
    EXPECT_EQ(mock.status, 200);
    EXPECT_EQ(mock.body, "{\"ok\":true}\n");

    // Direction recomputed, no protocol or ports written, the rule's label.
    EXPECT_EQ(afterTimestamp(agent.get("/events").body),
              std::string(R"(,"direction":"outbound","src":"127.0.0.1","dst":"8.8.8.8","icmp_type":8,)") +
                  R"("icmp_code":0,"action":")" + c.action +
                  R"(","provider":"agent-skeleton","rule":"rule-1"}])" + "\n");
    const boost::json::value status = agent.status();
    EXPECT_EQ(status.at("packets_captured"), 1);
    EXPECT_EQ(status.at("packets_blocked"), c.blocked);
    EXPECT_EQ(status.at("dns_blocked"), 0);
  }
}

TEST(Endpoints, PolicyIsCompletedOnPostAndKeptOnErrors) {
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  EXPECT_EQ(agent.get("/policy").body, kDefaultPolicy + "}\n");

  const struct {
    const char* body;
    std::string stored;
  } accepted[] = {
      {"{}", kDefaultPolicy + "}"},
      {"null", kDefaultPolicy + "}"},
      {R"({"MODE":"block"})", R"({"mode":"block","default_action":"allow","rules":[]})"},
  };
  for (const auto& c : accepted) {
    const Response res = agent.post("/policy", c.body);
    EXPECT_EQ(res.status, 200) << c.body;
    EXPECT_EQ(res.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(res.body, c.stored + "\n") << c.body;
    EXPECT_EQ(agent.get("/policy").body, c.stored + "\n") << c.body;
  }

  // Refused bodies leave the last stored policy (mode "block") in force.
  const std::string inForce = accepted[2].stored + "\n";
  for (const char* body : {R"({"mode":1})", R"({"mode":"monitor","rules":{}})", "{\"mode\":", ""}) {
    const Response res = agent.post("/policy", body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_GT(res.body.size(), 1u) << body;
    EXPECT_EQ(agent.get("/policy").body, inForce) << body;
  }
  EXPECT_EQ(agent.post("/policy", "  \n").body, "EOF\n");

  const struct {
    const char* method;
    const char* target;
  } refused[] = {{"PUT", "/policy"},       {"DELETE", "/policy"},    {"post", "/policy"},
                 {"GET", "/events/clear"}, {"PUT", "/events/clear"}, {"post", "/events/clear"}};
  for (const auto& r : refused) {
    const Response res = request(agent.port, r.method, r.target, "{}");
    EXPECT_EQ(res.status, 405) << r.method << " " << r.target;
    EXPECT_EQ(res.body, "method not allowed\n") << r.method << " " << r.target;
  }
  for (const char* target : {"/policy", "/events/clear"}) {
    const Response head = request(agent.port, "HEAD", target);
    EXPECT_EQ(head.status, 405) << target;
    EXPECT_EQ(head.header("content-length"), "19") << target;
  }
  EXPECT_EQ(agent.get("/policy").body, inForce);
}

TEST(Endpoints, ClearEmptiesTheListAndKeepsTheCounters) {
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  // The only event that is not block-dry-run in this run mode is allow; the
  // body of /mock-event is ignored, whatever it holds.
  ASSERT_EQ(agent.post("/policy", R"({"default_action":"log"})").status, 200);
  for (const char* body : {"", "{\"src\":\"10.0.0.1\",\"action\":\"block\"}", "not json"}) {
    EXPECT_EQ(agent.post("/mock-event", body).body, "{\"ok\":true}\n");
  }
  const boost::json::value events = agent.getJson("/events");
  ASSERT_EQ(asArray(events).size(), 3u);
  for (const auto& e : asArray(events)) {
    EXPECT_EQ(e.at("src"), "127.0.0.1");
    EXPECT_EQ(e.at("action"), "log");
  }

  ASSERT_EQ(agent.post("/policy", R"({"mode":"block","default_action":"block"})").status, 200);
  agent.post("/mock-event");
  EXPECT_EQ(statusNumber(agent, "packets_captured"), 4);
  const int64_t blocked = statusNumber(agent, "packets_blocked");

  EXPECT_EQ(agent.post("/events/clear").body, "{\"cleared\":4,\"ok\":true}\n");
  EXPECT_EQ(agent.post("/events/clear").body, "{\"cleared\":0,\"ok\":true}\n");
  EXPECT_EQ(agent.get("/events").body, "[]\n");
  EXPECT_EQ(statusNumber(agent, "packets_captured"), 0);
  EXPECT_EQ(statusNumber(agent, "packets_blocked"), blocked);
}

TEST(Endpoints, EventListKeepsTheNewestThousand) {
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(agent.post("/mock-event").status, 200) << i;
  const boost::json::value full = agent.getJson("/events");
  ASSERT_EQ(asArray(full).size(), 1000u);

  ASSERT_EQ(agent.post("/mock-event").status, 200);
  const boost::json::value wrapped = agent.getJson("/events");
  ASSERT_EQ(asArray(wrapped).size(), 1000u);
  EXPECT_EQ(statusNumber(agent, "packets_captured"), 1000);
  // The oldest went; the second oldest now leads and the newest comes last.
  EXPECT_GT(wrapped.at(0).at("ts").to_number<double>(), full.at(0).at("ts").to_number<double>());
  EXPECT_EQ(wrapped.at(0).at("ts"), full.at(1).at("ts"));
  EXPECT_EQ(wrapped.at(998).at("ts"), full.at(999).at("ts"));
  EXPECT_GE(wrapped.at(999).at("ts").to_number<double>(), full.at(999).at("ts").to_number<double>());
}

// A policy of about 2 KiB, the size at which curl starts asking for
// "100 Continue" on some versions and always on others.
std::string largePolicy() {
  std::string rules;
  for (int i = 0; i < 20; ++i) {
    if (i) rules += ",";
    rules += R"({"action":"log","dst":"198.51.100.)" + std::to_string(i) + R"(","name":"rule number )" +
             std::to_string(i) + " " + std::string(40, 'x') + "\"}";
  }
  return R"({"mode":"block","default_action":"allow","rules":[)" + rules + "]}";
}

std::string postHead(uint16_t port, const std::string& extraHeaders) {
  return "POST /policy HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\n" + extraHeaders + "\r\n";
}

TEST(Endpoints, ExpectContinueAndChunkedBodies) {
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  const std::string policy = largePolicy();
  ASSERT_GT(policy.size(), 2000u);

  // The interim response comes before any body byte is sent.
  RawConnection conn(agent.port);
  ASSERT_TRUE(conn.send(postHead(agent.port, "Content-Length: " + std::to_string(policy.size()) +
                                                 "\r\nExpect: 100-continue\r\nConnection: close\r\n")));
  ASSERT_TRUE(conn.readUntil("\r\n\r\n")) << conn.received();
  EXPECT_EQ(conn.received(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(conn.send(policy));
  EXPECT_TRUE(conn.readToEnd());
  const std::string reply = conn.received();
  EXPECT_EQ(reply.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n" + policy + "\n")) << reply;
  EXPECT_EQ(agent.get("/policy").body, policy + "\n");

  // The same kind of body in chunks of uneven size.
  const std::string chunkedPolicy = R"({"mode":"monitor","default_action":"log","rules":[null]})";
  std::string wire = postHead(agent.port, "Transfer-Encoding: chunked\r\nConnection: close\r\n");
  for (size_t at = 0, size = 1; at < chunkedPolicy.size(); at += size, size *= 3) {
    const std::string piece = chunkedPolicy.substr(at, size);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%zx", piece.size());
    wire += std::string(hex) + "\r\n" + piece + "\r\n";
  }
  wire += "0\r\n\r\n";
  const RawReply chunked = rawExchange(agent.port, wire);
  EXPECT_EQ(chunked.data.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << chunked.data;
  EXPECT_TRUE(chunked.data.ends_with("\r\n\r\n" + chunkedPolicy + "\n")) << chunked.data;
  EXPECT_EQ(agent.get("/policy").body, chunkedPolicy + "\n");
}

constexpr size_t kBodyLimit = 64 * 1024 * 1024;

bool isTooLarge(const std::string& reply) {
  return reply.rfind("HTTP/1.1 413 ", 0) == 0 && reply.ends_with("\r\n\r\nrequest body too large\n");
}

TEST(Endpoints, BodiesOverSixtyFourMebibytesAreRefused) {
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  const std::string inForce = R"({"mode":"block","default_action":"log","rules":[]})";
  ASSERT_EQ(agent.post("/policy", inForce).status, 200);
  // What the refused bodies would install if they were read.
  const std::string intruder = R"({"mode":"intruder"})";

  // Announced: refused on the headers, without waiting for the body, and
  // instead of the interim response.
  for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
    RawConnection conn(agent.port);
    ASSERT_TRUE(conn.send(
        postHead(agent.port, "Content-Length: " + std::to_string(kBodyLimit + 1) + "\r\n" + expect)));
    EXPECT_TRUE(conn.readToEnd());
    EXPECT_TRUE(isTooLarge(conn.received())) << conn.received();
  }

  // Streamed: one more 1 MiB chunk than fits, sent while the agent answers.
  // The sender stops once the answer is complete or the agent stops reading.
  // The agent reads 64 MiB before it can tell, which takes a while under an
  // emulator: the answer gets a bound of its own.
  RawConnection conn(agent.port);
  std::atomic<bool> answered{false};
  std::thread sender([&] {
    if (!conn.send(postHead(agent.port, "Transfer-Encoding: chunked\r\n"))) return;
    const std::string first = intruder + std::string((1 << 20) - intruder.size(), ' ');
    const std::string filler(1 << 20, ' ');
    for (size_t sent = 0; sent <= kBodyLimit && !answered.load(); sent += filler.size()) {
      if (!conn.send("100000\r\n" + (sent == 0 ? first : filler) + "\r\n")) return;
    }
    conn.send("0\r\n\r\n");
  });
  EXPECT_TRUE(conn.readToEnd(10 * kPatience));
  answered.store(true);
  sender.join();
  EXPECT_TRUE(isTooLarge(conn.received())) << conn.received();

  EXPECT_EQ(agent.get("/policy").body, inForce + "\n");
  EXPECT_EQ(agent.get("/status").status, 200);
}

}  // namespace
}  // namespace quelvane::e2e
