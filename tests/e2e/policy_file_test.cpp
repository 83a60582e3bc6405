// The policy file (QUELVANE_POLICY_FILE), end to end: a posted policy comes
// back after a restart or a kill, a bad file is put aside, and a policy that
// cannot be saved is refused.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "../temp_folder.hpp"
#include "agent_fixture.hpp"
#include "guard/policy_reader.hpp"

namespace quelvane::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kDefaultPolicy = "{\"mode\":\"monitor\",\"default_action\":\"allow\",\"rules\":[]}\n";

using testing_support::contentsOf;

class PolicyFileTest : public testing_support::TempFolderTest {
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
  std::vector<fs::path> asideFiles() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().starts_with("policy.json.bad-")) out.push_back(entry.path());
    }
    return out;
  }

  fs::path file_;
};

TEST_F(PolicyFileTest, APostedPolicyIsThePolicyAfterARestart) {
  // Values whose text the writer chooses: escapes, non-ASCII, numbers in
  // several forms, nesting, a null rule, keys of other case.
  const std::string body =
      R"({"MODE":"Block","Rules":[{"name":"caf\u00e9 <&>","dst":" 192.0.2.1 ","dst_port":"53","w":1.50,)"
      R"("big":1e300,"z":-0.0,"tags":[{"k":[true,null]}],"action":"BLOCK"},null,{}]})";
  std::string answered;
  {
    auto agent = start();
    EXPECT_EQ(agent->get("/policy").body, kDefaultPolicy);
    EXPECT_FALSE(fs::exists(file_)) << "nothing saved before the first post";
    const Response posted = agent->post("/policy", body);
    ASSERT_EQ(posted.status, 200) << posted.body;
    answered = posted.body;
    EXPECT_EQ(agent->get("/policy").body, answered);
    EXPECT_EQ(contentsOf(file_), answered);
    agent->process.interrupt();
    EXPECT_EQ(agent->process.waitExit(), 0);
  }
  auto agent = start();
  EXPECT_EQ(agent->get("/policy").body, answered);
  EXPECT_TRUE(agent->process.waitForLog(" policy loaded from " + agentPath(file_) + ": 3 rules\n"))
      << agent->process.log();
}

TEST_F(PolicyFileTest, ABadFileIsRenamedAsideAndReported) {
  const std::string broken = R"({"mode":"block","rules":[{"dst":"192.0.2.1")";
  std::ofstream(file_, std::ios::binary) << broken;
  auto agent = start();
  ASSERT_TRUE(
      agent->process.waitForLog(" policy file " + agentPath(file_) + " not loaded: not a valid policy: "))
      << agent->process.log();
  EXPECT_TRUE(agent->process.waitForLog("; starting with the default policy\n")) << agent->process.log();
  EXPECT_EQ(agent->get("/policy").body, kDefaultPolicy);
  EXPECT_FALSE(fs::exists(file_));
  const std::vector<fs::path> aside = asideFiles();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(contentsOf(aside[0]), broken);
  EXPECT_NE(agent->process.log().find("; renamed to " + agentPath(aside[0]) + ";"), std::string::npos)
      << agent->process.log();

  // The next post saves afresh.
  const Response posted = agent->post("/policy", "{}");
  ASSERT_EQ(posted.status, 200);
  EXPECT_EQ(contentsOf(file_), posted.body);
}

// A policy file that is there but cannot be read (here a folder in its
// place) stops the start with status 1 and stays where it is.
TEST_F(PolicyFileTest, AFileThatCannotBeReadStopsTheStartAndStays) {
  fs::create_directories(file_ / "inside");
  AgentProcess agent({"-mode=disabled", "-listen=127.0.0.1:0"}, {{"QUELVANE_POLICY_FILE", agentPath(file_)}});
  EXPECT_EQ(agent.waitExit(), 1) << agent.log();
  EXPECT_NE(agent.log().find(" policy file " + agentPath(file_) + " cannot be loaded: "), std::string::npos)
      << agent.log();
  EXPECT_TRUE(fs::is_directory(file_ / "inside"));
  EXPECT_TRUE(asideFiles().empty());
}

// A saved policy that the agent cannot hold at start (memory too short) is
// no bad policy: the file stays as it is and the agent does not start, so
// that a start with memory enough comes up with the policy, not unguarded.
TEST_F(PolicyFileTest, APolicyTooLargeForTheMemoryStaysForTheNextStart) {
  if (agentIsWindows()) GTEST_SKIP() << "the address space is limited with Linux's prlimit";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator does not throw when memory runs out";
#endif
  // 16 MiB of address rules: reading them takes several times that.
  std::string body = R"({"mode":"block","default_action":"allow","rules":[)";
  for (int i = 0; body.size() < (16 << 20); ++i) {
    if (i > 0) body += ',';
    body += R"({"dst":"10.)" + std::to_string(i >> 16 & 0xFF) + "." + std::to_string(i >> 8 & 0xFF) + "." +
            std::to_string(i & 0xFF) + R"(","action":"block"})";
  }
  body += "]}";
  std::ofstream(file_, std::ios::binary) << body;

  {
    const auto limited = startWithAddressSpace(64 << 20, {"-mode=disabled", "-listen=127.0.0.1:0"},
                                               {{"QUELVANE_POLICY_FILE", agentPath(file_)}});
    EXPECT_EQ(limited->waitExit(), 1) << limited->log();
    EXPECT_NE(limited->log().find(" policy file " + agentPath(file_) + " cannot be loaded: "),
              std::string::npos)
        << limited->log();
    EXPECT_EQ(limited->log().find(" listening on "), std::string::npos) << limited->log();
  }
  EXPECT_EQ(contentsOf(file_), body);
  EXPECT_TRUE(asideFiles().empty());

  auto agent = start();
  EXPECT_TRUE(agent->process.waitForLog(" policy loaded from " + agentPath(file_) + ": "))
      << agent->process.log();
  EXPECT_EQ(agent->get("/policy").body, *readPolicy(body).policy->body());
}

// A policy that cannot be saved is not put in force: 500, and the policy
// in force, in memory and on disk, stays.
TEST_F(PolicyFileTest, AnUnsavablePolicyIsRefused) {
  auto agent = start();
  const Response first = agent->post("/policy", R"({"mode":"block","rules":[{"dst":"192.0.2.1"}]})");
  ASSERT_EQ(first.status, 200);

  // A directory in the way of the file: root cannot replace it either.
  fs::remove(file_);
  fs::create_directories(file_ / "inside");
  Response refused = agent->post("/policy", "{}");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body.rfind("policy not saved: rename ", 0), 0u) << refused.body;
  EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(agent->get("/policy").body, first.body);
  EXPECT_TRUE(fs::is_directory(file_ / "inside"));
  EXPECT_FALSE(fs::exists(dir_ / "policy.json.tmp"));

  // And of the temporary file.
  fs::remove_all(file_);
  std::ofstream(file_, std::ios::binary) << first.body;
  fs::create_directories(dir_ / "policy.json.tmp" / "inside");
  refused = agent->post("/policy", "{}");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body.rfind("policy not saved: create ", 0), 0u) << refused.body;
  EXPECT_EQ(agent->get("/policy").body, first.body);
  EXPECT_EQ(contentsOf(file_), first.body);

  // A read-only folder, which stops all but root.
  if (geteuid() != 0) {
    fs::remove_all(dir_ / "policy.json.tmp");
    fs::permissions(dir_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    refused = agent->post("/policy", "{}");
    fs::permissions(dir_, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body.rfind("policy not saved: create ", 0), 0u) << refused.body;
    EXPECT_EQ(agent->get("/policy").body, first.body);
    EXPECT_EQ(contentsOf(file_), first.body);
  }
}

// Policies posted back to back while the agent is killed at a random moment:
// after the restart the agent holds the last acknowledged policy or the one
// whose post was in flight, never an older one, a mix or a broken file.
TEST_F(PolicyFileTest, AKilledAgentKeepsTheLastAcknowledgedPolicy) {
  std::mt19937 rng(std::random_device{}());
  const int rounds = agentIsWindows() ? 3 : 10;
  int serial = 0;
  std::string acknowledged = kDefaultPolicy, inFlight = kDefaultPolicy;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    auto agent = start();
    const std::string found = agent->get("/policy").body;
    ASSERT_TRUE(found == acknowledged || found == inFlight)
        << "found " << found.substr(0, 80) << "\nacknowledged " << acknowledged.substr(0, 80)
        << "\nin flight " << inFlight.substr(0, 80);
    acknowledged = inFlight = found;

    // Each policy in the form the agent writes, so its answer is its body;
    // a few hundred rules make the save take a while.
    std::mutex mu;
    std::atomic<int> acks{0};
    std::thread poster([&] {
      for (;;) {
        std::string body = R"({"mode":"block","default_action":"allow","rules":[)";
        const std::string tag = std::to_string(++serial);
        for (int i = 0; i < 300; ++i) {
          if (i > 0) body += ',';
          body += R"({"action":"block","dst":"198.51.100.)" + std::to_string(i % 250) + R"(","name":"p)" +
                  tag + "-" + std::to_string(i) + "\"}";
        }
        body += "]}";
        {
          std::lock_guard lock(mu);
          inFlight = body + "\n";
        }
        Response res;
        try {
          res = agent->post("/policy", body);
        } catch (const std::exception&) {
          return;  // the agent is gone
        }
        if (res.status != 200) return;
        EXPECT_EQ(res.body, body + "\n");
        std::lock_guard lock(mu);
        acknowledged = res.body;
        ++acks;
      }
    });
    const int before = std::uniform_int_distribution<int>(1, 4)(rng);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (acks < before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);  // polling interval
    }
    // Picks the moment of the kill within the next save, not a wait.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    agent->process.sendSignal(SIGKILL);
    agent->process.waitExit();
    poster.join();
    ASSERT_GE(acks, before);
  }
  EXPECT_TRUE(asideFiles().empty()) << "a restart found a broken file";
}

}  // namespace
}  // namespace quelvane::e2e
