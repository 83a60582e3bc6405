// The Windows installer under wine's msiexec, as device management runs it:
// a silent install that leaves the service running, a newer version that
// replaces it in place with the policy kept, an older one refused, and a
// removal that takes the program and the service but leaves the policy.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "../e2e/agent_fixture.hpp"
#include "wine_command.hpp"

namespace quelvane::netns {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kInstallFailure = 1603 & 0xff;  // ERROR_INSTALL_FAILURE, as wine's exit status

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The project's version with its last number raised by one: the next release.
std::string nextVersion(const std::string& version) {
  const size_t dot = version.rfind('.');
  return version.substr(0, dot + 1) + std::to_string(std::stoul(version.substr(dot + 1)) + 1);
}

class WindowsMsiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = env("QUELVANE_AGENT");
    buildMsi_ = env("QUELVANE_BUILD_MSI");
    version_ = env("QUELVANE_VERSION");
    work_ = env("QUELVANE_MSI_DIR");
    prefix_ = env("WINEPREFIX");
    ASSERT_FALSE(agent_.empty() || buildMsi_.empty() || version_.empty() || work_.empty() || prefix_.empty())
        << "QUELVANE_AGENT, QUELVANE_BUILD_MSI, QUELVANE_VERSION, QUELVANE_MSI_DIR and WINEPREFIX must be set";
    fs::remove_all(work_);
    fs::create_directories(work_);
    const std::string booted = bootWinePrefix(prefix_);
    ASSERT_TRUE(booted.empty()) << booted;
  }
  void TearDown() override {
    // Ends the prefix's services and wine's own processes with them.
    if (!prefix_.empty()) runWine({"wineserver", "-k"});
  }

  // An MSI of `version` built from a folder holding the agent and, when
  // asked, a stand-in for the block-list converter (the installer only
  // carries it, so any program does).
  fs::path build(const std::string& version, bool withBlocklist) {
    const fs::path folder = work_ / ("files-" + version);
    fs::create_directories(folder);
    fs::copy_file(agent_, folder / "quelvane.exe", fs::copy_options::overwrite_existing);
    if (withBlocklist) {
      fs::copy_file(agent_, folder / "quelvane-blocklist.exe", fs::copy_options::overwrite_existing);
    }
    const fs::path msi = work_ / ("quelvane-" + version + "-x64.msi");
    const CommandResult r = runCommand({buildMsi_, folder.string(), version, msi.string()}, 300s);
    EXPECT_EQ(r.status, 0) << r.output;
    return msi;
  }

  // msiexec with its verbose log kept beside the MSI, which a failure shows.
  CommandResult msiexec(const std::string& action, const fs::path& msi, const std::vector<std::string>& properties = {}) {
    const fs::path log = fs::path(msi).replace_extension(action == "/x" ? ".remove.log" : ".install.log");
    std::vector<std::string> argv{kWine, "msiexec", action, windowsPath(msi), "/qn", "/l*v", windowsPath(log)};
    argv.insert(argv.end(), properties.begin(), properties.end());
    CommandResult r = runWine(argv, 600s);
    r.output += readFile(log);
    return r;
  }

  std::string serviceKey() {
    return runWine({kWine, "reg", "query", "HKLM\\System\\CurrentControlSet\\Services\\quelvane"}).output;
  }
  fs::path programFolder() const { return prefix_ / "drive_c/Program Files/quelvane"; }
  fs::path dataFolder() const { return prefix_ / "drive_c/ProgramData/quelvane"; }
  std::string serviceLog() const { return readFile(dataFolder() / "quelvane.log"); }

  fs::path agent_, buildMsi_, work_, prefix_;
  std::string version_;
};

TEST_F(WindowsMsiTest, InstallsUpgradesInPlaceAndRemovesKeepingThePolicy) {
  const std::string next = nextVersion(version_);
  const fs::path first = build(version_, false);
  const fs::path second = build(next, true);
  ASSERT_FALSE(HasFailure());

  const uint16_t port = e2e::freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  const std::string listening = " quelvane listening on http://" + listen + " mode=block\n";
  auto timesListening = [&] {
    const std::string log = serviceLog();
    size_t n = 0;
    for (size_t at = log.find(listening); at != std::string::npos; at = log.find(listening, at + 1)) ++n;
    return n;
  };

  // A silent install registers a service that starts at boot, with the
  // options the command line gave, and starts it.
  const CommandResult installed = msiexec("/i", first, {"MODE=block", "LISTEN=" + listen});
  ASSERT_EQ(installed.status, 0) << installed.output;
  ASSERT_TRUE(e2e::waitForPort(port)) << serviceLog();
  EXPECT_EQ(e2e::request(port, "GET", "/status").status, 200);
  const std::string key = serviceKey();
  EXPECT_NE(key.find("C:\\Program Files\\quelvane\\quelvane.exe"), std::string::npos) << key;
  EXPECT_NE(key.find("-mode=block -listen=" + listen), std::string::npos) << key;
  EXPECT_TRUE(std::regex_search(key, std::regex(R"(\sStart\s+REG_DWORD\s+0x2\s)"))) << key;  // automatic
  EXPECT_NE(installed.output.find("RestartOnFailure"), std::string::npos) << installed.output;
  EXPECT_TRUE(fs::exists(programFolder() / "quelvane.exe"));
  EXPECT_FALSE(fs::exists(programFolder() / "quelvane-blocklist.exe"));

  const e2e::Response posted =
      e2e::request(port, "POST", "/policy", R"({"mode":"block","rules":[{"name":"kept","action":"block"}]})");
  ASSERT_EQ(posted.status, 200) << posted.body;

  // The newer version replaces the older in place: its service is a new
  // process with the options the first install was given, back with the
  // policy the older one kept.
  const CommandResult upgraded = msiexec("/i", second);
  ASSERT_EQ(upgraded.status, 0) << upgraded.output;
  ASSERT_TRUE(e2e::waitForPort(port)) << serviceLog();
  EXPECT_TRUE(waitUntil([&] { return timesListening() == 2; }, 60s)) << serviceLog();
  EXPECT_EQ(e2e::request(port, "GET", "/policy").body, posted.body);
  EXPECT_TRUE(fs::exists(programFolder() / "quelvane-blocklist.exe"));

  // An older version does not install over a newer one, which goes on.
  const CommandResult downgraded = msiexec("/i", first);
  EXPECT_EQ(downgraded.status, kInstallFailure) << downgraded.output;
  EXPECT_EQ(e2e::request(port, "GET", "/status").status, 200);
  EXPECT_EQ(timesListening(), 2u) << serviceLog();

  // Removal stops the service and deletes it with the program; what the
  // service keeps in %ProgramData%\quelvane stays.
  const CommandResult removed = msiexec("/x", second);
  ASSERT_EQ(removed.status, 0) << removed.output;
  EXPECT_TRUE(waitUntil([&] { return e2e::portRefuses(port); }));
  EXPECT_EQ(serviceKey().find("ImagePath"), std::string::npos) << serviceKey();
  const CommandResult query = runWine({kWine, "sc", "query", "quelvane"});
  EXPECT_NE(query.status, 0) << query.output;
  EXPECT_FALSE(fs::exists(programFolder()));
  EXPECT_EQ(readFile(dataFolder() / "policy.json"), posted.body);
}

}  // namespace
}  // namespace quelvane::netns
