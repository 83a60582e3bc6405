#include "platform/durable_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "temp_folder.hpp"

namespace quelvane {
namespace {

namespace fs = std::filesystem;

using testing_support::contentsOf;
std::string text(const fs::path& p) { return testing_support::utf8Path(p); }

using DurableFileTest = testing_support::TempFolderTest;

TEST_F(DurableFileTest, ReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  // A name beyond ASCII, as a Windows path must carry it through.
  const fs::path file = dir_ / u8"chính-sách.json";
  EXPECT_EQ(readWholeFile(text(file)).outcome, FileRead::Outcome::kMissing);

  std::string big(300'000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
  for (const std::string& contents : {std::string("{\"mode\":\"block\"}\n"), big, std::string("x")}) {
    const FileReplace saved = replaceFileDurably(text(file), contents);
    ASSERT_EQ(saved.error, "");
    const FileRead read = readWholeFile(text(file));
    ASSERT_EQ(read.outcome, FileRead::Outcome::kRead) << read.error;
    EXPECT_EQ(read.contents, contents);
    EXPECT_EQ(contentsOf(file), contents);
    EXPECT_FALSE(fs::exists(text(file) + ".tmp"));
  }
}

// Whatever is in the way, the call says so, the old file stays as it was and
// no temporary file is left behind.
TEST_F(DurableFileTest, FailuresLeaveTheOldFileInPlace) {
  const fs::path file = dir_ / "policy.json";
  ASSERT_EQ(replaceFileDurably(text(file), "old").error, "");

  // A directory where the temporary file goes.
  fs::create_directories(dir_ / "policy.json.tmp" / "inside");
  FileReplace saved = replaceFileDurably(text(file), "new");
  EXPECT_NE(saved.error.find("policy.json.tmp"), std::string::npos) << saved.error;
  EXPECT_FALSE(saved.targetChanged);
  EXPECT_EQ(contentsOf(file), "old");
  EXPECT_TRUE(fs::is_directory(dir_ / "policy.json.tmp" / "inside"));
  fs::remove_all(dir_ / "policy.json.tmp");

  // A directory where the file itself goes.
  fs::remove(file);
  fs::create_directories(file / "inside");
  saved = replaceFileDurably(text(file), "new");
  EXPECT_EQ(saved.error.rfind("rename ", 0), 0u) << saved.error;
  EXPECT_FALSE(saved.targetChanged);
  EXPECT_TRUE(fs::is_directory(file / "inside"));
  EXPECT_FALSE(fs::exists(text(file) + ".tmp"));

  // No folder at all.
  const fs::path nowhere = dir_ / "no-such-folder" / "policy.json";
  saved = replaceFileDurably(text(nowhere), "new");
  EXPECT_EQ(saved.error.rfind("create " + text(nowhere) + ".tmp: ", 0), 0u) << saved.error;
  EXPECT_EQ(readWholeFile(text(nowhere)).outcome, FileRead::Outcome::kMissing);
}

// A temporary file found in place (left by a crash, or put there by someone
// who hopes the save writes through it) is replaced by a new one: what it
// leads to is never written, and the saved file is the agent's own.
TEST_F(DurableFileTest, AFileFoundWhereTheTemporaryFileGoesIsNeverWrittenThrough) {
  const fs::path file = dir_ / "policy.json", temp = dir_ / "policy.json.tmp", victim = dir_ / "victim";
  std::ofstream(victim, std::ios::binary) << "victim";
  std::ofstream(temp, std::ios::binary) << "left over by a crash, and longer than the new contents";
  ASSERT_EQ(replaceFileDurably(text(file), "one").error, "");
  EXPECT_EQ(contentsOf(file), "one");

  // A second name of another file.
  fs::create_hard_link(victim, temp);
  ASSERT_EQ(replaceFileDurably(text(file), "two").error, "");
  EXPECT_EQ(contentsOf(file), "two");
  EXPECT_EQ(contentsOf(victim), "victim");
#ifndef _WIN32
  // A link to another file.
  fs::create_symlink(victim, temp);
  ASSERT_EQ(replaceFileDurably(text(file), "three").error, "");
  EXPECT_EQ(contentsOf(file), "three");
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(contentsOf(victim), "victim");
#endif
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(DurableFileTest, ReadFailureNamesThePath) {
  fs::create_directories(dir_ / "policy.json");
  const FileRead read = readWholeFile(text(dir_ / "policy.json"));
  EXPECT_EQ(read.outcome, FileRead::Outcome::kFailed);
  EXPECT_NE(read.error.find(text(dir_ / "policy.json") + ": "), std::string::npos) << read.error;
}

#ifndef _WIN32
// A folder the agent may not write to (root writes anywhere).
TEST_F(DurableFileTest, ReadOnlyFolderRefusesTheSave) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes to read-only folders";
  const fs::path file = dir_ / "policy.json";
  ASSERT_EQ(replaceFileDurably(text(file), "old").error, "");
  fs::permissions(dir_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  const FileReplace saved = replaceFileDurably(text(file), "new");
  EXPECT_EQ(saved.error, "create " + text(file) + ".tmp: Permission denied");
  EXPECT_EQ(contentsOf(file), "old");
}
#endif

TEST_F(DurableFileTest, RenameAsideNeverReplaces) {
  const fs::path from = dir_ / "policy.json", to = dir_ / "policy.json.bad-1";
  std::ofstream(from) << "bad";
  ASSERT_EQ(renameWithoutReplacing(text(from), text(to)), "");
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(contentsOf(to), "bad");

  std::ofstream(from) << "worse";
  EXPECT_NE(renameWithoutReplacing(text(from), text(to)), "");
  EXPECT_EQ(contentsOf(from), "worse");
  EXPECT_EQ(contentsOf(to), "bad");
}

}  // namespace
}  // namespace quelvane
