// The policy file changed from outside while the agent runs: put in force
// as a POST /policy of the same bytes, a bad file left alone and counted,
// and the agent's own saves never read back.
#include <chrono>
#include <filesystem>
#include <fstream>

#include "../temp_folder.hpp"
#include "agent_fixture.hpp"

namespace quelvane::e2e {
namespace {

namespace fs = std::filesystem;

using testing_support::contentsOf;

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class PolicyWatchTest : public testing_support::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    file_ = dir_ / "policy.json";
  }

  std::unique_ptr<RunningAgent> start() {
    auto agent = std::make_unique<RunningAgent>(
        std::vector<std::string>{"-mode", "disabled"},
        std::map<std::string, std::string>{{"QUELVANE_POLICY_FILE", agentPath(file_)}});
    EXPECT_TRUE(agent->ready) << agent->process.log();
    return agent;
  }

  // What configuration-management tools do: write a whole new file beside
  // the old one, then rename it over the old one.
  void dropFile(const std::string& contents) {
    const fs::path staged = file_.parent_path() / ".policy.json.staged";
    std::ofstream(staged, std::ios::binary) << contents;
    fs::rename(staged, file_);
  }

  double metric(RunningAgent& agent, const std::string& series) {
    return metricValue(agent.get("/metrics").body, series);
  }

  fs::path file_;
};

TEST_F(PolicyWatchTest, AFileRenamedIntoPlaceIsPutInForce) {
  auto agent = start();
  const double installs = metric(*agent, "quelvane_policy_installs_total");
  // Not in the agent's own form: keys of other case, blanks, a duplicate.
  const std::string dropped =
      "{ \"MODE\": \"block\",\n  \"rules\": [ {\"dst\": \"192.0.2.7\", \"action\": \"block\"} ] }\n";
  // What a POST of the same bytes answers, from another agent.
  const std::string expected = [&] {
    RunningAgent other;
    return other.post("/policy", dropped).body;
  }();

  const auto dropAt = std::chrono::steady_clock::now();
  dropFile(dropped);
  ASSERT_TRUE(eventually([&] { return agent->get("/policy").body == expected; })) << agent->process.log();
  const auto took = std::chrono::steady_clock::now() - dropAt;
  // Read within moments (the polling above adds a little); wine's own
  // watching of folders is not held to it.
  if (!agentIsWindows()) {
    EXPECT_LT(took, std::chrono::seconds(2));
  }
  EXPECT_EQ(metric(*agent, "quelvane_policy_installs_total"), installs + 1);
  EXPECT_EQ(metric(*agent, "quelvane_policy_rules"), 1);
  EXPECT_EQ(contentsOf(file_), dropped) << "the dropped file is left as it was";
  EXPECT_TRUE(agent->process.waitForLog(" policy reloaded from " + agentPath(file_) + ": 1 rules\n"));

  // A plain rewrite in place counts as well.
  std::ofstream(file_, std::ios::binary | std::ios::trunc) << "{\"rules\":[{\"dst\":\"192.0.2.8\"},{}]}";
  ASSERT_TRUE(eventually([&] { return metric(*agent, "quelvane_policy_rules") == 2; }))
      << agent->process.log();
  EXPECT_EQ(metric(*agent, "quelvane_policy_installs_total"), installs + 2);

  // And it is the policy after a restart.
  const std::string inForce = agent->get("/policy").body;
  agent->process.interrupt();
  ASSERT_EQ(agent->process.waitExit(), 0);
  agent = start();
  EXPECT_EQ(agent->get("/policy").body, inForce);
}

TEST_F(PolicyWatchTest, ABadFileLeavesThePolicyInForce) {
  auto agent = start();
  const Response posted = agent->post("/policy", R"({"mode":"block","rules":[{"dst":"192.0.2.1"}]})");
  ASSERT_EQ(posted.status, 200);
  const std::string report =
      " policy file " + agentPath(file_) + " changed but not loaded: not a valid policy: ";

  // Bad in three ways; the last one twice in a row, which is one change.
  const std::vector<std::string> bad = {R"({"mode":"block","rules":[{"dst":"192.0.2.9")", "",
                                        R"({"rules":"all"})", R"({"rules":"all"})"};
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    dropFile(bad[i]);
    const size_t changes = std::min<size_t>(i + 1, 3);
    ASSERT_TRUE(eventually([&] { return metric(*agent, "quelvane_policy_file_errors_total") == changes; }))
        << agent->process.log();
    EXPECT_EQ(agent->get("/policy").body, posted.body);
    EXPECT_EQ(contentsOf(file_), bad[i]) << "the file is left untouched";
    EXPECT_TRUE(agent->process.waitForLog(report));
  }
  // A good file after the bad ones still counts.
  dropFile("{}");
  ASSERT_TRUE(eventually([&] { return metric(*agent, "quelvane_policy_rules") == 0; }))
      << agent->process.log();
  EXPECT_EQ(metric(*agent, "quelvane_policy_file_errors_total"), 3);
  EXPECT_EQ(count(agent->process.log(), report), 3u) << agent->process.log();
}

TEST_F(PolicyWatchTest, TheAgentsOwnSavesAreNotReadBack) {
  auto agent = start();
  const double installs = metric(*agent, "quelvane_policy_installs_total");
  constexpr int kPosts = 5;
  for (int i = 1; i <= kPosts; ++i) {
    const std::string body = "{\"rules\":[{\"dst\":\"192.0.2." + std::to_string(i) + "\"}]}";
    ASSERT_EQ(agent->post("/policy", body).status, 200);
  }
  // The watcher reads a change within 2 s of it: for that long after the
  // saves, nothing is put in force but what was posted.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(metric(*agent, "quelvane_policy_installs_total"), installs + kPosts) << agent->process.log();
    std::this_thread::sleep_for(20ms);  // polling interval
  }
  // A change from outside after the saves: once it is in force, the
  // notices of the saves before it have been handled too.
  dropFile("{\"rules\":[{},{},{}]}");
  ASSERT_TRUE(eventually([&] { return metric(*agent, "quelvane_policy_rules") == 3; }))
      << agent->process.log();
  EXPECT_EQ(metric(*agent, "quelvane_policy_installs_total"), installs + kPosts + 1);
  EXPECT_EQ(count(agent->process.log(), " policy reloaded from "), 1u) << agent->process.log();
  EXPECT_EQ(metric(*agent, "quelvane_policy_file_errors_total"), 0);

  // A post after an outside change is saved and stays in force.
  const Response posted = agent->post("/policy", R"({"rules":[{"dst":"198.51.100.1"}]})");
  ASSERT_EQ(posted.status, 200);
  EXPECT_EQ(contentsOf(file_), posted.body);
  dropFile("{\"rules\":[{},{}]}");
  ASSERT_TRUE(eventually([&] { return metric(*agent, "quelvane_policy_rules") == 2; }))
      << agent->process.log();
  EXPECT_EQ(metric(*agent, "quelvane_policy_installs_total"), installs + kPosts + 3);
}

// A policy file that is a symbolic link, as a mounted configuration map
// lays it out (policy.json -> ..data/policy.json, ..data -> a folder of the
// map's version, swapped whole by renaming a new link over ..data), or a
// link to a file in another folder: read, followed and saved through the
// link, which stays a link.
TEST_F(PolicyWatchTest, ALinkIsReadFollowedAndSavedThroughIt) {
  const fs::path map = dir_ / "map";
  fs::create_directories(map / "..2026_1");
  std::ofstream(map / "..2026_1" / "policy.json") << R"({"mode":"block","rules":[{"dst":"192.0.2.1"}]})";
  fs::create_symlink("..2026_1", map / "..data");
  fs::create_symlink("..data/policy.json", map / "policy.json");
  file_ = map / "policy.json";
  auto agent = start();
  EXPECT_EQ(metric(*agent, "quelvane_policy_rules"), 1) << agent->process.log();

  // A POST writes the file the links lead to; the links stay.
  const Response posted = agent->post("/policy", R"({"rules":[{},{},{}]})");
  ASSERT_EQ(posted.status, 200);
  EXPECT_TRUE(fs::is_symlink(map / "policy.json"));
  EXPECT_TRUE(fs::is_symlink(map / "..data"));
  EXPECT_EQ(contentsOf(map / "..2026_1" / "policy.json"), posted.body);
  EXPECT_FALSE(fs::exists(map / "..2026_1" / "policy.json.tmp"));

  // A new version of the map, swapped in as the kubelet does.
  fs::create_directories(map / "..2026_2");
  std::ofstream(map / "..2026_2" / "policy.json") << R"({"rules":[{"dst":"192.0.2.1"},{"dst":"192.0.2.2"}]})";
  fs::create_symlink("..2026_2", map / "..data_tmp");
  const auto swapAt = std::chrono::steady_clock::now();
  fs::rename(map / "..data_tmp", map / "..data");
  fs::remove_all(map / "..2026_1");
  ASSERT_TRUE(eventually([&] { return metric(*agent, "quelvane_policy_rules") == 2; }))
      << agent->process.log();
  // Wine's own watching of folders is not held to it.
  if (!agentIsWindows()) {
    EXPECT_LT(std::chrono::steady_clock::now() - swapAt, std::chrono::seconds(2));
  }

  // A link to a file in another folder, that file replaced there.
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "real.json") << "{\"rules\":[{}]}";
  fs::create_symlink("../elsewhere/real.json", map / "policy.json.new");
  fs::rename(map / "policy.json.new", map / "policy.json");
  ASSERT_TRUE(eventually([&] { return metric(*agent, "quelvane_policy_rules") == 1; }))
      << agent->process.log();
  std::ofstream(elsewhere / ".staged") << "{\"rules\":[{},{},{},{}]}";
  fs::rename(elsewhere / ".staged", elsewhere / "real.json");
  ASSERT_TRUE(eventually([&] { return metric(*agent, "quelvane_policy_rules") == 4; }))
      << agent->process.log();
  // The folder the map's link led to is gone; its notices stop with it and
  // the path's own folder is still followed.
  fs::remove_all(map / "..2026_2");
  dropFile("{}");
  ASSERT_TRUE(eventually([&] { return metric(*agent, "quelvane_policy_rules") == 0; }))
      << agent->process.log();
  EXPECT_EQ(count(agent->process.log(), "is no longer followed"), 0u) << agent->process.log();
}

TEST_F(PolicyWatchTest, AFolderRemovedAndMadeAgainIsFollowedAgain) {
  // Linux only: wine reports nothing when a folder it watches is removed.
  if (agentIsWindows()) GTEST_SKIP() << "wine does not report a watched folder's removal";
  const fs::path folder = dir_ / "conf";
  fs::create_directory(folder);
  file_ = folder / "policy.json";
  auto agent = start();
  const std::string path = agentPath(file_);

  // As a configuration tool that lays the folder out anew would do.
  fs::remove_all(folder);
  ASSERT_TRUE(agent->process.waitForLog(" policy file " + path + " is no longer followed for changes: "))
      << agent->process.log();
  fs::create_directory(folder);
  dropFile("{\"rules\":[{},{}]}");
  ASSERT_TRUE(eventually([&] { return metric(*agent, "quelvane_policy_rules") == 2; }))
      << agent->process.log();
  EXPECT_TRUE(agent->process.waitForLog(" policy file " + path + " is followed for changes again\n"));

  // And later changes are followed as before.
  dropFile("{\"rules\":[{}]}");
  ASSERT_TRUE(eventually([&] { return metric(*agent, "quelvane_policy_rules") == 1; }))
      << agent->process.log();
}

}  // namespace
}  // namespace quelvane::e2e
