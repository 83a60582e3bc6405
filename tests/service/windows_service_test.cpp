// quelvane.exe run by the service control manager (wine's): started and
// stopped with sc and net as an administrator would, its status as the
// manager reports it, and its log in %ProgramData%\quelvane.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "../e2e/agent_fixture.hpp"
#include "../netns/netns_support.hpp"
#include "wine_command.hpp"

namespace quelvane::netns {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned kStopped = 1;
constexpr unsigned kRunning = 4;
constexpr unsigned kServiceSpecificError = 1066;  // ERROR_SERVICE_SPECIFIC_ERROR

struct ServiceState {
  unsigned state = 0;  // 0: not known
  unsigned win32ExitCode = 0;
  unsigned serviceExitCode = 0;
  std::string text;  // what sc printed
};

class WindowsServiceTest : public ::testing::Test {
 protected:
  // A prefix of the test's own, made fresh: the services it creates and the
  // log they write start from nothing, and no other test's agent runs under
  // its service control manager.
  static void SetUpTestSuite() {
    const char* prefix = std::getenv("WINEPREFIX");
    const char* agent = std::getenv("QUELVANE_AGENT");
    ASSERT_TRUE(prefix && *prefix && agent && *agent) << "WINEPREFIX and QUELVANE_AGENT must be set";
    prefix_ = prefix;
    const std::string failed = bootWinePrefix(prefix_);
    ASSERT_TRUE(failed.empty()) << failed;
    fs::create_directories(prefix_ / "drive_c/quelvane");
    fs::copy_file(agent, prefix_ / "drive_c/quelvane/quelvane.exe", fs::copy_options::overwrite_existing);
  }
  static void TearDownTestSuite() {
    // Ends the prefix's services and wine's own processes with them.
    if (!prefix_.empty()) runWine({"wineserver", "-k"});
  }

  static CommandResult wine(std::vector<std::string> args) {
    args.insert(args.begin(), kWine);
    return runWine(args);
  }
  static void create(const std::string& name, const std::string& options) {
    const CommandResult r =
        wine({"sc", "create", name, "binPath=", "C:\\quelvane\\quelvane.exe " + options, "start=", "demand"});
    ASSERT_EQ(r.status, 0) << r.output;
  }
  static ServiceState query(const std::string& name) {
    ServiceState s;
    s.text = wine({"sc", "query", name}).output;
    std::smatch m;
    if (std::regex_search(s.text, m, std::regex(R"(STATE\s*:\s*(\d+))"))) s.state = std::stoul(m[1]);
    if (std::regex_search(s.text, m, std::regex(R"(WIN32_EXIT_CODE\s*:\s*(\d+))"))) {
      s.win32ExitCode = std::stoul(m[1]);
    }
    if (std::regex_search(s.text, m, std::regex(R"(SERVICE_EXIT_CODE\s*:\s*(\d+))"))) {
      s.serviceExitCode = std::stoul(m[1]);
    }
    return s;
  }
  // Waits until the manager reports the service stopped.
  static ServiceState stopped(const std::string& name) {
    ServiceState s;
    waitUntil([&] { return (s = query(name)).state == kStopped; }, 120s);
    return s;
  }
  static std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::string serviceLog() { return readFile(prefix_ / "drive_c/ProgramData/quelvane/quelvane.log"); }

  static fs::path prefix_;
};
fs::path WindowsServiceTest::prefix_;

TEST_F(WindowsServiceTest, ServesUntilStoppedAndLogsToProgramData) {
  const uint16_t port = e2e::freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  create("quelvane-a", "-listen " + listen);
  const CommandResult start = wine({"net", "start", "quelvane-a"});
  ASSERT_EQ(start.status, 0) << start.output;

  ASSERT_TRUE(e2e::waitForPort(port)) << serviceLog();
  const e2e::Response status = e2e::request(port, "GET", "/status");
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(query("quelvane-a").state, kRunning);
  ASSERT_TRUE(waitUntil([&] {
    return serviceLog().find(" quelvane listening on http://" + listen + " mode=monitor\n") != std::string::npos;
  })) << serviceLog();

  // A second service on the same port cannot serve: exit code 1.
  create("quelvane-b", "-listen " + listen);
  wine({"net", "start", "quelvane-b"});
  const ServiceState failed = stopped("quelvane-b");
  EXPECT_EQ(failed.state, kStopped) << failed.text;
  EXPECT_EQ(failed.win32ExitCode, kServiceSpecificError) << failed.text;
  EXPECT_EQ(failed.serviceExitCode, 1u) << failed.text;
  EXPECT_EQ(query("quelvane-a").state, kRunning);

  // The service keeps the policy in %ProgramData%\quelvane\policy.json.
  const e2e::Response posted =
      e2e::request(port, "POST", "/policy", R"({"mode":"block","rules":[{"name":"kept","action":"block"}]})");
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(readFile(prefix_ / "drive_c/ProgramData/quelvane/policy.json"), posted.body);
  // And appends its events to %ProgramData%\quelvane\events.json.
  ASSERT_EQ(e2e::request(port, "POST", "/mock-event").status, 200);
  EXPECT_TRUE(waitUntil([&] {
    return readFile(prefix_ / "drive_c/ProgramData/quelvane/events.json").find(",\"seq\":1}\n") != std::string::npos;
  })) << serviceLog();

  // Stopping it is the orderly shutdown of a Ctrl+C: exit code 0.
  const CommandResult stop = wine({"net", "stop", "quelvane-a"});
  EXPECT_EQ(stop.status, 0) << stop.output;
  const ServiceState ended = stopped("quelvane-a");
  EXPECT_EQ(ended.state, kStopped) << ended.text;
  EXPECT_EQ(ended.win32ExitCode, 0u) << ended.text;
  EXPECT_EQ(ended.serviceExitCode, 0u) << ended.text;
  EXPECT_TRUE(e2e::portRefuses(port));

  // Started again, it is back with that policy.
  ASSERT_EQ(wine({"net", "start", "quelvane-a"}).status, 0);
  ASSERT_TRUE(e2e::waitForPort(port)) << serviceLog();
  EXPECT_EQ(e2e::request(port, "GET", "/policy").body, posted.body);
  EXPECT_NE(serviceLog().find("policy loaded from "), std::string::npos) << serviceLog();
  wine({"net", "stop", "quelvane-a"});
  EXPECT_EQ(stopped("quelvane-a").win32ExitCode, 0u);
}

TEST_F(WindowsServiceTest, OptionErrorEndsWithExitCode2AndTheUsageInTheLog) {
  create("quelvane-c", "-no-such-option");
  wine({"net", "start", "quelvane-c"});
  const ServiceState ended = stopped("quelvane-c");
  EXPECT_EQ(ended.state, kStopped) << ended.text;
  EXPECT_EQ(ended.win32ExitCode, kServiceSpecificError) << ended.text;
  EXPECT_EQ(ended.serviceExitCode, 2u) << ended.text;
  EXPECT_NE(serviceLog().find("-no-such-option"), std::string::npos) << serviceLog();
}

// The service's folder must be its own: something else under its name (a
// file here; a junction, or a folder a user made, are refused the same way
// on Windows, which wine cannot show) makes the service stop with exit code
// 1 before it writes anything there.
TEST_F(WindowsServiceTest, AFolderThatIsNotTheServicesOwnIsRefused) {
  const fs::path folder = prefix_ / "drive_c/ProgramData/quelvane";
  const fs::path kept = prefix_ / "drive_c/ProgramData/quelvane.kept";
  if (fs::exists(folder)) fs::rename(folder, kept);
  std::ofstream(folder, std::ios::binary) << "planted";
  create("quelvane-d", "-listen 127.0.0.1:" + std::to_string(e2e::freePort()));
  wine({"net", "start", "quelvane-d"});
  const ServiceState ended = stopped("quelvane-d");
  EXPECT_EQ(ended.state, kStopped) << ended.text;
  EXPECT_EQ(ended.win32ExitCode, kServiceSpecificError) << ended.text;
  EXPECT_EQ(ended.serviceExitCode, 1u) << ended.text;
  EXPECT_EQ(readFile(folder), "planted");
  fs::remove(folder);
  if (fs::exists(kept)) fs::rename(kept, folder);
}

}  // namespace
}  // namespace quelvane::netns
