// Block lists through the running agent: the routes and their refusals,
// lists kept beside the policy file across a restart and a kill, and the
// list folder that configuration management fills.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "../temp_folder.hpp"
#include "agent_fixture.hpp"
#include "control/connection_limits.hpp"

namespace quelvane::e2e {
namespace {

namespace fs = std::filesystem;

Response put(RunningAgent& agent, const std::string& target, const std::string& body,
             const std::map<std::string, std::string>& headers = {{"Content-Type", "text/plain"}}) {
  return request(agent.port, "PUT", target, body, headers);
}

// The lines of a GET /lists/{name} answer, as a set: the list's own order
// is not part of what is checked.
std::set<std::string> namesOf(const std::string& text) {
  std::set<std::string> names;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) names.insert(line);
  return names;
}

// GET /lists as name -> entry.
std::map<std::string, boost::json::object> listsOf(RunningAgent& agent) {
  std::map<std::string, boost::json::object> out;
  const boost::json::value doc = agent.getJson("/lists");
  for (const auto& entry : doc.at("lists").as_array()) {
    out[std::string(entry.at("name").as_string())] = entry.as_object();
  }
  return out;
}

// `count` names, told apart by `tag`.
std::string nameOf(int i, const std::string& tag) {
  return "host" + std::to_string(i) + ".cdn-" + tag + ".example.com";
}
std::set<std::string> bigNames(int count, const std::string& tag) {
  std::set<std::string> names;
  for (int i = 0; i < count; ++i) names.insert(nameOf(i, tag));
  return names;
}
// The same as a hosts file.
std::string bigList(int count, const std::string& tag) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "0.0.0.0 " + nameOf(i, tag) + "\n";
  return text;
}

TEST(ListRoutes, PutGetListAndDelete) {
  RunningAgent agent({"-mode", "disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  const std::string text =
      "# a hosts file: comments and blank lines are counted nowhere\n"
      "127.0.0.1 localhost\n"
      "example.org##.banner\n"
      "0.0.0.0 Ads.Example.com\n"
      "127.0.0.1 tracker.example.net\n"
      "plain.example.org\n"
      "plain.example.org\n"
      "\n";
  const Response put1 = put(agent, "/lists/ads-1.v2_x", text);
  ASSERT_EQ(put1.status, 200) << put1.body;
  EXPECT_EQ(put1.header("content-type"), "application/json; charset=utf-8");
  // The counts in their order, right after the name.
  EXPECT_EQ(
      put1.body.rfind(R"({"name":"ads-1.v2_x","names":3,"repeats":1,"covered":0,"invalid":0,"other":2,)", 0),
      0u)
      << put1.body;
  const boost::json::object reply = boost::json::parse(put1.body).as_object();
  EXPECT_GT(reply.at("bytes").as_int64(), 0);

  const Response names = agent.get("/lists/ads-1.v2_x");
  EXPECT_EQ(names.status, 200);
  EXPECT_EQ(names.header("content-type").rfind("text/plain", 0), 0u);
  EXPECT_EQ(namesOf(names.body),
            (std::set<std::string>{"ads.example.com", "tracker.example.net", "plain.example.org"}));

  // A second list, and the first replaced whole.
  ASSERT_EQ(put(agent, "/lists/other", "one.example\n").status, 200);
  ASSERT_EQ(put(agent, "/lists/ads-1.v2_x", "two.example\nthree.example\n").status, 200);
  auto lists = listsOf(agent);
  ASSERT_EQ(lists.size(), 2u);
  const boost::json::object& ads = lists.at("ads-1.v2_x");
  EXPECT_EQ(ads.at("names").as_int64(), 2);
  EXPECT_EQ(ads.at("hits").as_int64(), 0);
  EXPECT_EQ(ads.at("source").as_string(), "api");
  EXPECT_GT(ads.at("bytes").as_int64(), 0);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(ads.at("installed").to_number<double>(), now, 600);
  EXPECT_EQ(namesOf(agent.get("/lists/ads-1.v2_x").body),
            (std::set<std::string>{"two.example", "three.example"}));

  // A list that holds no name is stored, and says so.
  const Response empty = put(agent, "/lists/empty", "# nothing\n");
  ASSERT_EQ(empty.status, 200);
  EXPECT_NE(empty.body.find("\"names\":0"), std::string::npos);
  EXPECT_NE(empty.body.find("\"warning\""), std::string::npos);
  EXPECT_EQ(agent.get("/lists/empty").body, "");

  const Response gone = request(agent.port, "DELETE", "/lists/other");
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(agent.get("/lists/other").status, 404);
  EXPECT_EQ(listsOf(agent).count("other"), 0u);
  EXPECT_EQ(listsOf(agent).size(), 2u);
}

TEST(ListRoutes, RefusalsLeaveTheListsAsTheyWere) {
  RunningAgent agent({"-mode", "disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  ASSERT_EQ(put(agent, "/lists/kept", "kept.example\n").status, 200);

  struct Case {
    std::string method, target;
    int status;
    std::string bodyStart;
  };
  const std::vector<Case> cases = {
      {"PUT", "/lists/a%20b", 400, "bad list name"},
      {"PUT", "/lists/a%2Fb", 400, "bad list name"},
      {"PUT", "/lists/" + std::string(65, 'a'), 400, "bad list name"},
      {"PUT", "/lists/...", 400, "bad list name"},
      {"PUT", "/lists/caf%C3%A9", 400, "bad list name"},
      // Each list may be a file of its name: no device names, no two names
      // that one file system takes for the same file.
      {"PUT", "/lists/NUL", 400, "bad list name"},
      {"PUT", "/lists/com1.txt", 400, "bad list name"},
      {"PUT", "/lists/KEPT", 409, "a list named kept exists"},
      {"POST", "/lists/kept", 405, "method not allowed"},
      {"PUT", "/lists", 405, "method not allowed"},
      {"GET", "/lists/missing", 404, "no list named missing"},
      {"DELETE", "/lists/missing", 404, "no list named missing"},
      {"GET", "/lists/", 400, "bad list name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Response res =
        request(agent.port, c.method, c.target, "evil.example\n", {{"Content-Type", "text/plain"}});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body.rfind(c.bodyStart, 0), 0u) << res.body;
  }
  // A web page in the host's browser cannot put a list.
  const Response foreign = put(agent, "/lists/kept", "evil.example\n",
                               {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}});
  EXPECT_EQ(foreign.status, 403);
  // A body beyond the limit is refused on its head.
  RawConnection big(agent.port);
  ASSERT_TRUE(big.send("PUT /lists/kept HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                       std::to_string(kMaxRequestBody + 1) + "\r\n\r\n"));
  EXPECT_TRUE(big.readUntil("\r\n\r\n"));
  EXPECT_EQ(big.received().rfind("HTTP/1.1 413 ", 0), 0u) << big.received();

  const auto lists = listsOf(agent);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(namesOf(agent.get("/lists/kept").body), std::set<std::string>{"kept.example"});
}

// Lists put at once, each replacing the set whole: none is lost.
TEST(ListRoutes, ConcurrentPutsKeepEveryList) {
  RunningAgent agent({"-mode", "disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  constexpr int kLists = 8;
  std::vector<std::thread> putters;
  for (int i = 0; i < kLists; ++i) {
    putters.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        const Response res =
            put(agent, "/lists/l" + std::to_string(i), bigList(2000 + round, "l" + std::to_string(i)));
        EXPECT_EQ(res.status, 200) << res.body;
      }
    });
  }
  for (auto& t : putters) t.join();
  const auto lists = listsOf(agent);
  ASSERT_EQ(lists.size(), static_cast<size_t>(kLists));
  for (const auto& [name, entry] : lists) EXPECT_EQ(entry.at("names").as_int64(), 2002) << name;
}

class KeptListsTest : public testing_support::TempFolderTest {
 protected:
  std::unique_ptr<RunningAgent> start() {
    auto agent = std::make_unique<RunningAgent>(
        std::vector<std::string>{"-mode", "disabled"},
        std::map<std::string, std::string>{{"QUELVANE_POLICY_FILE", agentPath(dir_ / "policy.json")}});
    EXPECT_TRUE(agent->ready) << agent->process.log();
    return agent;
  }
};

TEST_F(KeptListsTest, ListsComeBackAfterARestart) {
  {
    auto agent = start();
    ASSERT_EQ(put(*agent, "/lists/ads", "0.0.0.0 ads.example\n").status, 200);
    ASSERT_EQ(put(*agent, "/lists/gone", "gone.example\n").status, 200);
    ASSERT_EQ(put(*agent, "/lists/ads", "0.0.0.0 ads.example\nmore.example\n").status, 200);
    ASSERT_EQ(request(agent->port, "DELETE", "/lists/gone").status, 200);
    // Kept as sent, beside the policy file.
    EXPECT_EQ(testing_support::contentsOf(dir_ / "policy.json.lists" / "ads.txt"),
              "0.0.0.0 ads.example\nmore.example\n");
    EXPECT_FALSE(fs::exists(dir_ / "policy.json.lists" / "gone.txt"));
    agent->process.interrupt();
    ASSERT_TRUE(agent->process.waitExit());
  }
  auto agent = start();
  const auto lists = listsOf(*agent);
  ASSERT_EQ(lists.size(), 1u) << agent->process.log();
  EXPECT_EQ(lists.count("ads"), 1u);
  EXPECT_EQ(namesOf(agent->get("/lists/ads").body), (std::set<std::string>{"ads.example", "more.example"}));
  EXPECT_TRUE(agent->process.waitForLog("lists loaded from "));
}

// Large lists put back to back while the agent is killed at a random
// moment: after the restart the list is the last acknowledged one or the
// one in flight, whole, never a mix or a part.
TEST_F(KeptListsTest, AKilledAgentKeepsTheOldListOrTheNew) {
  std::mt19937 rng(std::random_device{}());
  const int rounds = agentIsWindows() ? 2 : 5;
  int serial = 0;
  std::set<std::string> acknowledged, inFlight;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    auto agent = start();
    const Response found = agent->get("/lists/big");
    const std::set<std::string> names = found.status == 200 ? namesOf(found.body) : std::set<std::string>{};
    ASSERT_TRUE(names == acknowledged || names == inFlight) << "found " << names.size() << " names";
    acknowledged = inFlight = names;

    std::mutex mu;
    std::atomic<int> acks{0};
    std::thread putter([&] {
      for (;;) {
        const std::string tag = "r" + std::to_string(++serial);
        const std::string text = bigList(50'000, tag);
        {
          std::lock_guard lock(mu);
          inFlight = bigNames(50'000, tag);
        }
        Response res;
        try {
          res = put(*agent, "/lists/big", text);
        } catch (const std::exception&) {
          return;  // the agent is gone
        }
        if (res.status != 200) return;
        std::lock_guard lock(mu);
        acknowledged = inFlight;
        ++acks;
      }
    });
    const int before = std::uniform_int_distribution<int>(1, 2)(rng);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (acks < before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);  // polling interval
    }
    // Picks the moment of the kill within the next put, not a wait.
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 100'000)(rng)));
    agent->process.sendSignal(SIGKILL);
    agent->process.waitExit();
    putter.join();
    ASSERT_GE(acks, before);
  }
}

class ListFolderTest : public testing_support::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    folder_ = dir_ / "lists";
    fs::create_directories(folder_);
  }

  std::unique_ptr<RunningAgent> start() {
    auto agent = std::make_unique<RunningAgent>(
        std::vector<std::string>{"-mode", "disabled"},
        std::map<std::string, std::string>{{"QUELVANE_LIST_DIR", agentPath(folder_)}});
    EXPECT_TRUE(agent->ready) << agent->process.log();
    return agent;
  }

  // What configuration-management tools do: a whole new file written beside
  // the old one under another name, then renamed over it.
  void drop(const std::string& name, const std::string& text) {
    const fs::path staged = folder_ / ("." + name + ".staged");
    std::ofstream(staged, std::ios::binary) << text;
    fs::rename(staged, folder_ / name);
  }

  double fileErrors(RunningAgent& agent) {
    return metricValue(agent.get("/metrics").body, "quelvane_list_file_errors_total");
  }

  fs::path folder_;
};

TEST_F(ListFolderTest, FilesDroppedRewrittenAndRemovedChangeTheLists) {
  std::ofstream(folder_ / "early.txt") << "early.example\n";
  auto agent = start();
  // Read before the agent serves.
  EXPECT_EQ(namesOf(agent->get("/lists/early").body), std::set<std::string>{"early.example"});
  EXPECT_EQ(listsOf(*agent).at("early").at("source").as_string(), "folder");

  drop("ads.txt", "0.0.0.0 ads.example\n");
  ASSERT_TRUE(eventually([&] { return agent->get("/lists/ads").status == 200; })) << agent->process.log();
  EXPECT_EQ(namesOf(agent->get("/lists/ads").body), std::set<std::string>{"ads.example"});

  // Written in place.
  std::ofstream(folder_ / "ads.txt", std::ios::trunc) << "0.0.0.0 ads.example\nnew.example\n";
  ASSERT_TRUE(eventually([&] { return namesOf(agent->get("/lists/ads").body).size() == 2; }))
      << agent->process.log();

  // Files that are no list are not read at all.
  std::ofstream(folder_ / "notes.md") << "not.a.list\n";
  fs::remove(folder_ / "early.txt");
  ASSERT_TRUE(eventually([&] { return agent->get("/lists/early").status == 404; })) << agent->process.log();
  EXPECT_EQ(listsOf(*agent).size(), 1u);
  EXPECT_EQ(fileErrors(*agent), 0);
}

TEST_F(ListFolderTest, ABadFileLeavesTheListAndIsCountedOnce) {
  std::ofstream(folder_ / "ads.txt") << "ads.example\n";
  auto agent = start();
  ASSERT_EQ(agent->get("/lists/ads").status, 200);

  // Larger than a request body may be: the list in force stays.
  {
    std::ofstream(folder_ / ".big") << "";
    fs::resize_file(folder_ / ".big", kMaxRequestBody + 1);
    fs::rename(folder_ / ".big", folder_ / "ads.txt");
  }
  ASSERT_TRUE(eventually([&] { return fileErrors(*agent) == 1; })) << agent->process.log();
  EXPECT_EQ(namesOf(agent->get("/lists/ads").body), std::set<std::string>{"ads.example"});

  // A name no list may have.
  drop("bad name!.txt", "x.example\n");
  ASSERT_TRUE(eventually([&] { return fileErrors(*agent) == 2; })) << agent->process.log();
  // Other changes of the folder read it again; the bad files, unchanged,
  // are not counted or logged again.
  drop("good.txt", "good.example\n");
  ASSERT_TRUE(eventually([&] { return agent->get("/lists/good").status == 200; })) << agent->process.log();
  EXPECT_EQ(fileErrors(*agent), 2);
  const std::string log = agent->process.log();
  size_t lines = 0;
  for (size_t at = log.find("not put in force"); at != std::string::npos;
       at = log.find("not put in force", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << log;

  // Fixed: in force again.
  drop("ads.txt", "fixed.example\n");
  ASSERT_TRUE(eventually([&] {
    return namesOf(agent->get("/lists/ads").body) == std::set<std::string>{"fixed.example"};
  })) << agent->process.log();
}

}  // namespace
}  // namespace quelvane::e2e
