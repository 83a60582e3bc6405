// quelvane-blocklist as a user runs it: a child process given list files,
// judged by its standard output, standard error and exit status. The command
// comes from QUELVANE_BLOCKLIST ("path/quelvane-blocklist" or
// "wine64 path/quelvane-blocklist.exe"); the policy it writes is posted to
// the agent of QUELVANE_AGENT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/agent_fixture.hpp"
#include "../temp_folder.hpp"
#include "guard/name_lists.hpp"
#include "guard/policy_reader.hpp"

// Declared so that runOnce can copy the parent's environment into the child's.
extern char** environ;

namespace quelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using testing_support::contentsOf;
using testing_support::TempFolderTest;

// The command's words are split on whitespace: "wine64 /x/quelvane-blocklist.exe" gives two words.
// An unset or empty variable throws, which fails the calling test.
std::vector<std::string> programCommand() {
  const char* value = std::getenv("QUELVANE_BLOCKLIST");
  if (!value || !*value) throw std::runtime_error("QUELVANE_BLOCKLIST is not set");
  std::vector<std::string> words;
  std::istringstream in(value);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The last word is the program itself; a .exe name means it runs under wine and is given Windows
// paths.
bool programIsWindows() { return programCommand().back().ends_with(".exe"); }

// How the program names the file `p` of this machine: under wine the Linux
// root is drive Z:.
std::string programPath(const fs::path& p) {
  // For example, /tmp/d/list.txt becomes Z:\tmp\d\list.txt under wine, and stays as it is
  // otherwise.
  if (!programIsWindows()) return p.string();
  std::string windows = "Z:" + p.string();
  for (char& c : windows) {
    if (c == '/') c = '\\';
  }
  return windows;
}

// The child's exit status and the whole of what it wrote to standard output and standard error.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Spawns the command with args appended, then polls until the child exits or 120 seconds pass.
// Both outputs go to fixed files in dir, truncated by each call, so a second run replaces the
// first run's output.
Outcome runOnce(const std::vector<std::string>& args, const fs::path& dir) {
  std::vector<std::string> argv = programCommand();
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // Wine reads file names and arguments in the locale's encoding.
  std::vector<std::string> env = {"LC_ALL=C.UTF-8"};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  const fs::path out = dir / "program.stdout", err = dir / "program.stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so any read of it ends at once instead of blocking the child.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // posix_spawnp searches PATH for the first word, so a bare "wine64" is found. rc reports only a
  // failed spawn, never the program's own exit status.
  const int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("spawn failed");

  Outcome run;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  int status = 0;
  // WNOHANG returns 0 while the child still runs, which lets the loop check the deadline between
  // polls.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // A child that does not end is killed and then reaped, and the test is marked failed without
      // throwing, so the outputs are still read.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "quelvane-blocklist did not end";
      break;
    }
    std::this_thread::sleep_for(10ms);  // polling interval for waitpid
  }
  // Follows the shell's convention: a child ended by SIGKILL (9) gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = contentsOf(out);
  run.err = contentsOf(err);
  return run;
}

// Runs the program with `args`. Under a loaded wine a program now and then
// fails to start at all, writing nothing of its own: such a start is tried
// once more.
Outcome runBlocklist(const std::vector<std::string>& args, const fs::path& dir) {
  Outcome run = runOnce(args, dir);
  // A start counts as failed when the child exited non-zero, wrote nothing to standard output, and
  // its standard error lacks the program's name. The program's own error messages carry that name,
  // as the bad-input test expects.
  if (run.status != 0 && run.out.empty() && run.err.find("quelvane-blocklist") == std::string::npos) {
    run = runOnce(args, dir);
  }
  return run;
}

// The summary's row for `label`: names, rules, repeats, covered, local,
// invalid, adblock.
std::vector<uint64_t> summaryRow(const std::string& err, const std::string& label) {
  // Returns the numbers after the first line whose first word equals label, stopping at the first
  // word that is not a number. A missing row gives an empty vector, which fails the comparison.
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first;
    if (!(words >> first) || first != label) continue;
    std::vector<uint64_t> row;
    for (uint64_t n; words >> n;) row.push_back(n);
    return row;
  }
  return {};
}

class BlocklistProgramTest : public TempFolderTest {
 protected:
  // Writes contents byte for byte into the test's folder, taking the name as UTF-8 so that é
  // survives. Returns the path in the form the program is given.
  std::string write(const std::string& name, const std::string& contents) {
    const fs::path p = dir_ / fs::u8path(name);
    std::ofstream(p, std::ios::binary) << contents;
    return programPath(p);
  }
  Outcome run(const std::vector<std::string>& args) { return runBlocklist(args, dir_); }

  // The three lists of the main case, in the order they are given.
  std::vector<std::string> writeLists() {
    // hosts.txt has one local name and repeats ads.example.com. The second list repeats
    // tracker.example.net in another case and with a final dot, holds a name covered by
    // ads.example.com, and holds an invalid name. adblock.txt gives one plain rule and two
    // adblock-only lines.
    return {write("hosts.txt",
                  "# a hosts file\r\n"
                  "127.0.0.1 localhost\r\n"
                  "0.0.0.0 ads.example.com tracker.example.net\r\n"
                  "0.0.0.0 ads.example.com\r\n"),
            write("list\u00e9.txt",
                  "Tracker.Example.NET.\n"
                  "cdn.ads.example.com\n"
                  "bad..name\n"),
            write("adblock.txt",
                  "! adblock\n"
                  "||metrics.example.org^\n"
                  "||x.example.org^$third-party\n"
                  "example.org##.banner\n")};
  }
};

TEST_F(BlocklistProgramTest, WritesThePolicyAsTheAgentEchoesItWithASummary) {
  // The existing policy's rules come first in the output, kept as given including the null entry,
  // with their keys written in alphabetical order.
  const std::string existing = write(
      "existing.json", R"({"mode":"monitor","rules":[)"
                       R"({"name":"allow-me","dns_name":"ok.ads.example.com","action":"allow"},null]})");
  // The options replace the existing policy's mode; both "--opt value" and "--opt=value" forms are
  // used.
  std::vector<std::string> args = {"--mode", "block", "--default-action=log", "--policy", existing};
  for (const std::string& list : writeLists()) args.push_back(list);
  const Outcome r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"mode":"block","default_action":"log","rules":[)"
                   R"({"action":"allow","dns_name":"ok.ads.example.com","name":"allow-me"},null,)"
                   R"({"action":"block","dns_name":"ads.example.com","name":"hosts.txt"},)"
                   R"({"action":"block","dns_name":"tracker.example.net","name":"hosts.txt"},)"
                   R"({"action":"block","dns_name":"metrics.example.org","name":"adblock.txt"}]})"
                   "\n");
  // Reading the output as a policy and writing it back must give the same bytes, so the program
  // writes exactly the agent's own form.
  const PolicyReadResult read = readPolicy(r.out);
  ASSERT_TRUE(read.policy) << read.error;
  EXPECT_EQ(std::string(read.policy->json()) + "\n", r.out);

  // names, rules, repeats, covered, local, invalid, adblock
  EXPECT_EQ(summaryRow(r.err, "hosts.txt"), (std::vector<uint64_t>{4, 2, 1, 0, 1, 0, 0})) << r.err;
  // The names column is the sum of the next five columns, adblock aside: hosts.txt gives 2+1+0+1+0
  // = 4. Here the repeat, the covered cdn.ads.example.com and bad..name give 0+1+1+0+1 = 3.
  EXPECT_EQ(summaryRow(r.err, "list\u00e9.txt"), (std::vector<uint64_t>{3, 0, 1, 1, 0, 1, 0})) << r.err;
  EXPECT_EQ(summaryRow(r.err, "adblock.txt"), (std::vector<uint64_t>{1, 1, 0, 0, 0, 0, 2})) << r.err;
  // Each column is the sum of the rows above: names 4+3+1 = 8, rules 2+0+1 = 3.
  EXPECT_EQ(summaryRow(r.err, "total"), (std::vector<uint64_t>{8, 3, 2, 1, 1, 1, 2})) << r.err;
}

// --list: the names of all lists merged as one list text, read in the
// agent's forms too, which the agent reads back as the same names.
TEST_F(BlocklistProgramTest, ListWritesTheNamesAsTheAgentHoldsThem) {
  std::vector<std::string> args = {"--list"};
  for (const std::string& list : writeLists()) args.push_back(list);
  // A dnsmasq file is read as well; only its address= name appears in the output.
  args.push_back(write("dnsmasq.conf", "address=/dnsmasq.example/0.0.0.0\nlocal=/x.ads.example.com/\n"));
  const Outcome r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // In the order the agent keeps them: by their labels from the right.
  EXPECT_EQ(r.out, "ads.example.com\ndnsmasq.example\ntracker.example.net\nmetrics.example.org\n");
  // Reading the output back must give the same four names, with nothing repeated, covered, invalid
  // or left over.
  ListReadCounts counts;
  const auto list = readNameList(r.out, counts);
  EXPECT_EQ(counts.names, 4u);
  EXPECT_EQ(counts.repeats + counts.covered + counts.invalid + counts.other, 0u);
  EXPECT_NE(r.err.find("list: 4 names"), std::string::npos) << r.err;
  // --mode together with --list is a usage error, exit status 2; args[1] is the first list's path.
  EXPECT_EQ(run({"--list", "--mode", "block", args[1]}).status, 2);
}

TEST_F(BlocklistProgramTest, TakesModeAndDefaultActionFromOptionsThenTheExistingPolicy) {
  // A file name that starts with '-' can only be passed after "--".
  const std::string list = write("-list.txt", "ads.example\n");
  // Mode "Block" is taken from the policy as written, whereas --mode=BLOCK is written in
  // lowercase.
  const std::string policy = write("p.json", R"({"mode":"Block","default_action":"log","rules":[]})");
  struct Case {
    std::vector<std::string> args;
    const char* head;
  };
  const std::vector<Case> cases = {
      {{"--", list}, R"({"mode":"monitor","default_action":"allow",)"},
      {{"--mode=BLOCK", "--default-action", "Block", "--", list},
       R"({"mode":"block","default_action":"block",)"},
      {{"--policy=" + policy, "--", list}, R"({"mode":"Block","default_action":"log",)"},
      {{"--policy", policy, "--mode", "monitor", "--", list}, R"({"mode":"monitor","default_action":"log",)"},
  };
  // Without options the output has monitor and allow. An option replaces only its own field, as
  // the last case keeps the policy's log.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Outcome r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(c.head)) << r.out;
    // In every case the list's rule is named after the file's name.
    EXPECT_NE(r.out.find(R"("dns_name":"ads.example","name":"-list.txt")"), std::string::npos) << r.out;
  }
}

TEST_F(BlocklistProgramTest, BadInputNamesTheFileAndLineAndExitsWithOne) {
  const std::string good = write("good.txt", "ads.example\n");
  const std::string binary = write("binary.txt",
                                   "a.example\n\x7f"
                                   "ELF\0\x01\n"s);
  const std::string longLine = write("long.txt", "a.example\n# fine\n" + std::string(5000, 'x') + "\n");
  const std::string badPolicy = write("bad.json", R"({"mode":1})");
  // Never written, so opening it fails.
  const std::string missing = programPath(dir_ / "missing.txt");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // One bad file fails the whole run: a good list given with it still leaves standard output
  // empty.
  const std::vector<Case> cases = {
      {{good, missing}, missing + ": cannot open"},
      {{good, binary}, binary + ":2: binary data"},
      {{longLine}, longLine + ":3: line longer than 4096 bytes"},
      {{"--policy", badPolicy, good}, badPolicy + ": not a valid policy"},
      {{"--policy", missing, good}, missing + ": cannot open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("quelvane-blocklist: " + c.message), std::string::npos) << r.err;
  }
}

TEST_F(BlocklistProgramTest, AnOutputFileIsReplacedOnlyByAWholePolicy) {
  const std::string list = write("list.txt", "ads.example\n");
  const std::string output = write("policy.json", "the policy before");
  // A missing list after a good one fails the run, and the file keeps its old contents.
  const Outcome failed = run({"-o", output, list, programPath(dir_ / "missing.txt")});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(contentsOf(dir_ / "policy.json"), "the policy before");

  const Outcome r = run({"--output=" + output, "--mode=block", list});
  ASSERT_EQ(r.status, 0) << r.err;
  // With --output the policy goes only to the file, ending in a line feed, and standard output
  // stays empty.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(contentsOf(dir_ / "policy.json"),
            R"({"mode":"block","default_action":"allow","rules":[)"
            R"({"action":"block","dns_name":"ads.example","name":"list.txt"}]})"
            "\n");
}

TEST_F(BlocklistProgramTest, UsageErrorsExitWithTwoAndHelpExplains) {
  const std::string list = write("list.txt", "ads.example\n");
  // Each bad command line gives status 2, nothing on standard output and a message naming the
  // problem; "-" is refused, since lists are not read from standard input.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--block", list}, "unknown option '--block'"},
      {{"--mode", "blok", list}, "invalid value 'blok' for --mode"},
      {{"--default-action=drop", list}, "invalid value 'drop' for --default-action"},
      {{list, "--policy"}, "option '--policy' needs a value"},
      {{"--mode=block"}, "no block list given"},
      {{list, "-"}, "not from standard input"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: quelvane-blocklist [OPTIONS] LIST...\n")) << help.out;
  // The help text mentions localhost.localdomain, one of the names counted as local.
  EXPECT_NE(help.out.find("localhost.localdomain"), std::string::npos);
}

TEST_F(BlocklistProgramTest, TheAgentAcceptsAndEchoesTheConvertedPolicy) {
  // Starts a real agent, so it runs only when QUELVANE_AGENT names one.
  if (!std::getenv("QUELVANE_AGENT")) GTEST_SKIP() << "QUELVANE_AGENT is not set";
  std::vector<std::string> args = {"--mode", "block"};
  for (const std::string& list : writeLists()) args.push_back(list);
  const Outcome r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;

  // The agent runs with -mode=disabled. Posting the converted policy must answer 200, and fetching
  // it must return the same text byte for byte.
  e2e::RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  const e2e::Response posted = agent.post("/policy", r.out);
  EXPECT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(agent.get("/policy").body, r.out);
}

}  // namespace
}  // namespace quelvane
