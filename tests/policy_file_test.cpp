#include "control/policy_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "guard/json_writer.hpp"
#include "guard/policy.hpp"
#include "guard/policy_reader.hpp"
#include "guard/state.hpp"
#include "temp_folder.hpp"

namespace quelvane {
namespace {

namespace fs = std::filesystem;

using testing_support::contentsOf;
std::string text(const fs::path& p) { return testing_support::utf8Path(p); }

// What POST /policy stores for `body`, and what it answers.
std::shared_ptr<const PolicySnapshot> completed(const std::string& body) {
  PolicyReadResult read = readPolicy(body);
  EXPECT_TRUE(read.policy) << read.error;
  return read.policy;
}
std::string answer(const std::shared_ptr<const PolicySnapshot>& p) { return *p->body(); }

std::vector<fs::path> asideFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("policy.json.bad-")) out.push_back(entry.path());
  }
  return out;
}

class PolicyFileTest : public testing_support::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    file_ = dir_ / "policy.json";
  }
  fs::path file_;
  State state_{"block", "127.0.0.1:24873", StartTime::now(), {"127.0.0.1"}, nullptr};
};

TEST_F(PolicyFileTest, LoadsWhatPostWouldStore) {
  PolicyFile store(text(file_));
  EXPECT_EQ(store.load(state_).line, "") << "a missing file is not worth a line";
  EXPECT_EQ(state_.policy()->json(), PolicySnapshot(defaultPolicy()).json());

  // Read and completed like a POST body: keys ignoring case, null rules,
  // data after the value ignored.
  const std::string body = R"({"MODE":"block","rules":[{"dst":"192.0.2.1","action":"block"},null]} trailing)";
  std::ofstream(file_) << body;
  const PolicyFile::Loaded loaded = store.load(state_);
  EXPECT_EQ(loaded.line, "policy loaded from " + store.path() + ": 2 rules");
  EXPECT_FALSE(loaded.failed);
  EXPECT_EQ(state_.policy()->json(), completed(body)->json());
  EXPECT_EQ(contentsOf(file_), body) << "a good file is left as it is";
  EXPECT_TRUE(asideFiles(dir_).empty());
}

// A file that is no policy is kept under another name, never deleted, and
// the agent starts with the default policy.
TEST_F(PolicyFileTest, BadFilesAreRenamedAside) {
  const struct {
    const char* contents;
    const char* why;
  } cases[] = {
      {"", "not a valid policy: EOF"},
      {R"({"mode":"block","rules":[{"dst":)", "not a valid policy: "},
      {R"({"mode":1})", "not a valid policy: "},
  };
  PolicyFile store(text(file_));
  size_t aside = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contents);
    state_.setPolicy(completed(R"({"mode":"monitor","rules":[{}]})"));
    std::ofstream(file_, std::ios::binary) << c.contents;
    const PolicyFile::Loaded loaded = store.load(state_);
    EXPECT_FALSE(loaded.failed);
    const std::string& line = loaded.line;
    EXPECT_EQ(line.rfind("policy file " + store.path() + " not loaded: " + c.why, 0), 0u) << line;
    EXPECT_NE(line.find("; renamed to " + store.path() + ".bad-"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("; starting with the default policy")) << line;
    EXPECT_FALSE(fs::exists(file_));
    // Several bad starts within one second each keep their file.
    const auto files = asideFiles(dir_);
    ASSERT_EQ(files.size(), ++aside);
    const std::string renamed = line.substr(line.find("; renamed to ") + 13);
    EXPECT_EQ(contentsOf(renamed.substr(0, renamed.find(';'))), c.contents);
  }
}

// A file that is there but cannot be read this time is no bad policy: it
// stays where it is, for the next start, and this one does not go on.
TEST_F(PolicyFileTest, AnUnreadableFileStaysInPlace) {
  PolicyFile store(text(file_));
  const auto inForce = completed(R"({"mode":"monitor","rules":[{}]})");
  state_.setPolicy(inForce);
  // A directory in its place cannot be read.
  fs::create_directories(file_ / "inside");
  const PolicyFile::Loaded loaded = store.load(state_);
  EXPECT_TRUE(loaded.failed);
  const std::string& line = loaded.line;
  EXPECT_EQ(line.rfind("policy file " + store.path() + " cannot be loaded: ", 0), 0u) << line;
  EXPECT_NE(line.find(store.path() + ": "), std::string::npos) << "the system's reason: " << line;
  EXPECT_TRUE(line.ends_with("; left in place, not starting")) << line;
  EXPECT_TRUE(fs::is_directory(file_ / "inside"));
  EXPECT_TRUE(asideFiles(dir_).empty());
  EXPECT_EQ(state_.policy(), inForce);
}

TEST_F(PolicyFileTest, SavesBeforePuttingInForce) {
  PolicyFile store(text(file_));
  const auto first =
      completed(R"({"mode":"block","rules":[{"dst":"192.0.2.1","action":"block","n":1.50}]})");
  ASSERT_EQ(store.install(state_, first), "");
  EXPECT_EQ(contentsOf(file_), answer(first));
  EXPECT_EQ(state_.policy()->json(), first->json());

  // A directory in the way: not saved, and neither the file nor the policy
  // in force changes.
  fs::remove(file_);
  fs::create_directories(file_ / "inside");
  const auto second = completed(R"({"rules":[{}]})");
  const std::string why = store.install(state_, second);
  EXPECT_EQ(why.rfind("rename ", 0), 0u) << why;
  EXPECT_EQ(state_.policy()->json(), first->json());
  EXPECT_TRUE(fs::is_directory(file_ / "inside"));
}

// Posts that race are saved and put in force one after another: when they
// are done, the file holds the policy in force.
TEST_F(PolicyFileTest, ConcurrentInstallsKeepTheFileAndTheStateTogether) {
  PolicyFile store(text(file_));
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const auto p =
            completed(R"({"rules":[{"name":")" + std::to_string(t) + "-" + std::to_string(i) + R"("}]})");
        EXPECT_EQ(store.install(state_, p), "");
      }
    });
  }
  for (auto& poster : posters) poster.join();
  EXPECT_EQ(contentsOf(file_), answer(state_.policy()));
  EXPECT_FALSE(fs::exists(text(file_) + ".tmp"));
}

}  // namespace
}  // namespace quelvane
