// The Debian package as an administrator gets it: checked by lintian, laid
// out as the systemd unit expects, its unit accepted by systemd, and its
// agent, unpacked anywhere, capturing with the divert layer beside it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "../e2e/agent_fixture.hpp"
#include "../netns/netns_support.hpp"

namespace quelvane::netns {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// lintian reads the whole package and its own data: slow on a loaded machine.
constexpr auto kSlowTool = 600s;

class DebPackageTest : public ::testing::Test {
 protected:
  // The package that the test's fixture built, and a copy unpacked with
  // `dpkg -x`, as the package's files would lie on a system.
  static void SetUpTestSuite() {
    const char* dir = std::getenv("QUELVANE_PACKAGE_DIR");
    ASSERT_NE(dir, nullptr) << "QUELVANE_PACKAGE_DIR is not set";
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
      if (std::regex_match(e.path().filename().string(), std::regex(R"(quelvane_[0-9.]+_amd64\.deb)"))) {
        deb_ = e.path().string();
      }
    }
    ASSERT_FALSE(deb_.empty()) << "no quelvane_<version>_amd64.deb in " << dir;
    root_ = fs::path(dir) / "root";
    fs::remove_all(root_);
    const CommandResult unpacked = runCommand({"dpkg", "-x", deb_, root_.string()});
    ASSERT_EQ(unpacked.status, 0) << unpacked.output;
  }

  static std::string deb_;
  static fs::path root_;
};
std::string DebPackageTest::deb_;
fs::path DebPackageTest::root_;

TEST_F(DebPackageTest, LintianFindsNoErrors) {
  const CommandResult r = runCommand({"lintian", "--fail-on", "error", "--tag-display-limit", "0", deb_}, kSlowTool);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("E: "), std::string::npos) << r.output;
}

TEST_F(DebPackageTest, LaysOutAgentLayerUnitAndSettings) {
  const CommandResult contents = runCommand({"dpkg-deb", "--contents", deb_});
  ASSERT_EQ(contents.status, 0) << contents.output;
  for (const char* entry : {
           " ./usr/lib/quelvane/quelvane\n",
           " ./usr/lib/quelvane/libwindivert.so\n",
           " ./usr/bin/quelvane -> ../lib/quelvane/quelvane\n",
           " ./usr/bin/quelvane-blocklist\n",
           " ./usr/lib/systemd/system/quelvane.service\n",
           " ./usr/share/doc/quelvane/README.md\n",
           " ./usr/share/doc/quelvane/copyright\n",
           " ./etc/default/quelvane\n",
       }) {
    EXPECT_NE(contents.output.find(entry), std::string::npos) << entry << "missing in:\n" << contents.output;
  }

  // The settings may hold the API token: root alone reads them.
  std::smatch settingsEntry;
  ASSERT_TRUE(std::regex_search(contents.output, settingsEntry,
                                std::regex(R"((\S+) (\S+) .* \./etc/default/quelvane\n)")))
      << contents.output;
  EXPECT_EQ(settingsEntry[1], "-rw-------");
  EXPECT_EQ(settingsEntry[2], "root/root");

  // Settings survive upgrades; the libraries it needs are named.
  const CommandResult conffiles = runCommand({"dpkg-deb", "--info", deb_, "conffiles"});
  EXPECT_EQ(conffiles.output, "/etc/default/quelvane\n");
  const CommandResult depends = runCommand({"dpkg-deb", "--field", deb_, "Depends"});
  for (const char* library : {"libc6", "libstdc++6", "libmnl0", "libnftnl11", "libnetfilter-queue1",
                              "libnetfilter-log1"}) {
    EXPECT_NE(depends.output.find(library), std::string::npos) << depends.output;
  }

  const std::string settings = runCommand({"cat", (root_ / "etc/default/quelvane").string()}).output;
  EXPECT_NE(settings.find("\nQUELVANE_OPTIONS=\"-mode monitor\"\n"), std::string::npos) << settings;
  // The policy is kept in the one folder the unit lets the service write.
  EXPECT_NE(settings.find("\nQUELVANE_POLICY_FILE=/var/lib/quelvane/policy.json\n"), std::string::npos) << settings;
  const std::string unit = runCommand({"cat", (root_ / "usr/lib/systemd/system/quelvane.service").string()}).output;
  EXPECT_NE(unit.find("\nStateDirectory=quelvane\n"), std::string::npos) << unit;
}

TEST_F(DebPackageTest, SystemdAcceptsTheHardenedUnit) {
  // Within the unpacked tree, so that ExecStart's program is checked too;
  // the targets it is ordered against are the host's, not the tree's.
  const CommandResult verify = runCommand({"systemd-analyze", "verify", "--recursive-errors=no",
                                           "--root=" + root_.string(), "/usr/lib/systemd/system/quelvane.service"});
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_EQ(verify.output, "");

  // An exposure of 2.0 or lower ("OK" on systemd's scale of 0 to 10).
  const CommandResult security = runCommand({"systemd-analyze", "security", "--offline=true", "--threshold=20",
                                             "--no-pager", "--root=" + root_.string(), "quelvane.service"});
  std::smatch score;
  ASSERT_TRUE(std::regex_search(security.output, score, std::regex(R"(Overall exposure level for quelvane\.service: ([0-9.]+))")))
      << security.output;
  std::cout << "exposure level: " << score[1] << "\n";
  EXPECT_EQ(security.status, 0) << security.output;
}

TEST_F(DebPackageTest, UnpackedAgentCapturesWithTheLayerBesideIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (CAP_NET_ADMIN and CAP_SYS_ADMIN) to create network namespaces";
  const std::string error = enterFreshNamespace();
  if (error.rfind("cannot create", 0) == 0) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");

  // Through the link on PATH, as the unit's users would call it.
  setenv("QUELVANE_AGENT", (root_ / "usr/bin/quelvane").c_str(), 1);
  e2e::RunningAgent agent({"-mode=monitor"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  ASSERT_TRUE(agent.process.waitForLog("capture status provider=windivert enabled=true driver=true err=\n"))
      << agent.process.log();
  const e2e::Response status = agent.get("/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_NE(status.body.find("\"capture_enabled\":true"), std::string::npos) << status.body;
  agent.process.interrupt();
  EXPECT_EQ(agent.process.waitExit(), 0) << agent.process.log();
}

}  // namespace
}  // namespace quelvane::netns
