// The page at the agent's address, GET /stats, and policy writes that name
// the policy they read (ETag / If-Match).
#include <regex>

#include "agent_fixture.hpp"

namespace quelvane::e2e {
namespace {

constexpr char kToken[] = "page-token-7Qz";

TEST(Page, FilesComeWithTheirTypesAndASecurityPolicyThatAllowsNoInlineScript) {
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  const struct {
    const char* target;
    const char* type;
  } files[] = {{"/", "text/html; charset=utf-8"},
               {"/ui/index.html", "text/html; charset=utf-8"},
               {"/ui/app.js", "text/javascript; charset=utf-8"},
               {"/ui/style.css", "text/css; charset=utf-8"}};
  size_t weight = 0;
  for (const auto& f : files) {
    const Response res = agent.get(f.target);
    EXPECT_EQ(res.status, 200) << f.target;
    EXPECT_EQ(res.header("content-type"), f.type) << f.target;
    EXPECT_EQ(res.header("x-content-type-options"), "nosniff") << f.target;
    const std::string csp = res.header("content-security-policy");
    for (const char* part : {"default-src 'none'", "script-src 'self'", "style-src 'self'",
                             "connect-src 'self'", "frame-ancestors 'none'"}) {
      EXPECT_NE(csp.find(part), std::string::npos) << f.target << ": " << part;
    }
    EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
    if (std::string_view(f.target) != "/") weight += res.body.size();
  }
  // The page's own weight: every file it loads.
  EXPECT_LE(weight, 150u * 1024);

  // No script but the page's own file: no inline script, no handler
  // attribute, nothing from elsewhere.
  const std::string html = agent.get("/").body;
  EXPECT_FALSE(std::regex_search(html, std::regex("<script(?![^>]*src=\"/ui/)", std::regex::icase)));
  EXPECT_FALSE(std::regex_search(html, std::regex("\\son[a-z]+\\s*=", std::regex::icase)));
  EXPECT_FALSE(std::regex_search(html, std::regex("(src|href)=\"(https?:)?//", std::regex::icase)));
  EXPECT_EQ(agent.get("/ui/app.js").body.find("http://"), std::string::npos);

  EXPECT_EQ(agent.post("/", "x").status, 405);
  EXPECT_EQ(agent.get("/ui/").status, 404);
  EXPECT_EQ(agent.get("/ui/missing.js").status, 404);
}

TEST(Page, TheTokenGuardsTheDataNotThePageAndOtherOriginsAreRefused) {
  RunningAgent agent({"-mode=disabled"}, {{"QUELVANE_API_TOKEN", kToken}});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  // The page loads without the token, and then asks for it.
  EXPECT_EQ(agent.get("/").status, 200);
  EXPECT_EQ(agent.get("/ui/app.js").status, 200);
  const std::map<std::string, std::string> bearer = {{"Authorization", std::string("Bearer ") + kToken}};
  EXPECT_EQ(agent.get("/stats").status, 401);
  EXPECT_EQ(request(agent.port, "GET", "/stats", "", {{"Authorization", "Bearer wrong"}}).status, 401);
  EXPECT_EQ(request(agent.port, "GET", "/stats", "", bearer).status, 200);
  // A redirect to the page is no way around the token for anything else.
  EXPECT_EQ(agent.get("//stats").status, 401);

  // Another site's page in the host's browser reads nothing, the page's
  // files included, and a rebinding host name is refused.
  const struct {
    const char* target;
    std::map<std::string, std::string> headers;
  } refused[] = {
      {"/", {{"Sec-Fetch-Site", "cross-site"}}},
      {"/ui/app.js", {{"Sec-Fetch-Site", "same-site"}}},
      {"/", {{"Origin", "http://evil.example"}}},
      {"/", {{"Host", "evil.example"}}},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(request(agent.port, "GET", r.target, "", r.headers).status, 403) << r.target;
  }
}

TEST(Stats, CountsJudgedEventsByVerdictRuleAndTime) {
  RunningAgent agent({"-mode=mock"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  ASSERT_EQ(agent
                .post("/policy",
                      R"({"mode":"block","rules":[{"name":"no-ping","dst":"8.8.8.8","action":"block"}]})")
                .status,
            200);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(agent.post("/mock-event").status, 200);
  ASSERT_EQ(agent.post("/policy", R"({"mode":"monitor"})").status, 200);
  ASSERT_EQ(agent.post("/mock-event").status, 200);

  const Response res = agent.get("/stats");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "application/json; charset=utf-8");
  const auto stats = boost::json::parse(res.body).as_object();
  const auto& tiles = stats.at("tiles").as_object();
  EXPECT_EQ(tiles.at("run_mode").as_string(), "mock");
  EXPECT_EQ(tiles.at("policy_mode").as_string(), "monitor");
  // In run mode mock a blocking rule's verdict is "block-dry-run": the
  // events passed, and count as allowed.
  EXPECT_EQ(tiles.at("queries_total").as_int64(), 4);
  EXPECT_EQ(tiles.at("blocks_total").as_int64(), 0);
  EXPECT_EQ(tiles.at("names_in_lists").as_int64(), 0);

  // The events are in the series, each bucket once (the last minute and
  // the last ten seconds may have started since).
  for (const char* name : {"per_minute", "per_ten_seconds"}) {
    const auto& series = stats.at(name).as_object();
    int64_t allowed = 0, blocked = 0;
    for (const auto& v : series.at("allowed").as_array()) allowed += v.as_int64();
    for (const auto& v : series.at("blocked").as_array()) blocked += v.as_int64();
    EXPECT_EQ(allowed, 4) << name;
    EXPECT_EQ(blocked, 0) << name;
    EXPECT_EQ(series.at("allowed").as_array().size(), std::string_view(name) == "per_minute" ? 1440u : 360u);
  }
  const auto& rules = stats.at("top").at("rules").as_array();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].at("rule").as_string(), "no-ping");
  EXPECT_EQ(rules[0].at("count").as_int64(), 3);
  EXPECT_GT(stats.at("memory_bytes").as_int64(), 0);
  EXPECT_EQ(stats.at("dropped_events").as_int64(), 0);
}

TEST(Stats, NamesInListsCountsTheNamesOfEveryListInForce) {
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  const auto namesInLists = [&] {
    return boost::json::parse(agent.get("/stats").body).at("tiles").at("names_in_lists").as_int64();
  };
  EXPECT_EQ(namesInLists(), 0);
  // A hosts line of two names, a repeat and a comment: the names held count.
  ASSERT_EQ(request(agent.port, "PUT", "/lists/ads", "0.0.0.0 a.example b.example\na.example\n# c.example\n")
                .status,
            200);
  ASSERT_EQ(request(agent.port, "PUT", "/lists/trackers", "t.example\n").status, 200);
  EXPECT_EQ(namesInLists(), 3);
  ASSERT_EQ(request(agent.port, "DELETE", "/lists/ads").status, 200);
  EXPECT_EQ(namesInLists(), 1);
}

TEST(PolicyTags, AWriteThatNamesAnOlderPolicyIsRefusedAndChangesNothing) {
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  const Response first = agent.get("/policy");
  const std::string tag = first.header("etag");
  ASSERT_EQ(tag.size(), 18u) << tag;  // a quoted strong tag
  EXPECT_EQ(agent.get("/policy").header("etag"), tag);

  // Two pages read the same policy; the first one's write goes in...
  const std::string mine = R"({"mode":"monitor","rules":[{"name":"a","action":"log"}]})";
  const Response written = request(agent.port, "POST", "/policy", mine, {{"If-Match", tag}});
  ASSERT_EQ(written.status, 200) << written.body;
  const std::string newTag = written.header("etag");
  EXPECT_NE(newTag, tag);
  EXPECT_EQ(agent.get("/policy").header("etag"), newTag);

  // ...and the second one's, naming what it read, is refused whole.
  const std::string theirs = R"({"mode":"block","rules":[]})";
  for (const std::string& stale :
       {tag, "W/" + newTag, std::string("\"0000000000000000\""), std::string("")}) {
    const Response refused = request(agent.port, "POST", "/policy", theirs, {{"If-Match", stale}});
    EXPECT_EQ(refused.status, 412) << stale;
    EXPECT_EQ(refused.header("content-type"), "application/json; charset=utf-8");
    const auto reply = boost::json::parse(refused.body).as_object();
    EXPECT_EQ(reply.at("error").as_string(), "policy changed since it was read");
    EXPECT_EQ(reply.at("etag").as_string(), newTag);
  }
  EXPECT_EQ(agent.get("/policy").body, written.body);

  // A list naming the current tag, or "*", matches; without If-Match a
  // write goes in as it always did.
  EXPECT_EQ(request(agent.port, "POST", "/policy", mine, {{"If-Match", tag + ", " + newTag}}).status, 200);
  EXPECT_EQ(request(agent.port, "POST", "/policy", theirs, {{"If-Match", "*"}}).status, 200);
  const Response plain = agent.post("/policy", mine);
  EXPECT_EQ(plain.status, 200);
  // The tag follows the policy's content: the same policy, the same tag.
  EXPECT_EQ(plain.header("etag"), newTag);
}

}  // namespace
}  // namespace quelvane::e2e
