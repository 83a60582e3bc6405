// GET /metrics end to end: the text passes promtool's checks, its counters
// follow what the agent did, and a real Prometheus server scrapes it with
// the API token.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "agent_fixture.hpp"

// Declared so that each posix_spawn call below can hand the child this test process's own
// environment, PATH included.
extern char** environ;

namespace quelvane::e2e {
namespace {

namespace fs = std::filesystem;

// A program found on PATH, or an empty path.
fs::path onPath(const std::string& name) {
  // An unset PATH gives an empty stream, so the loop never runs and the empty path is returned.
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  // Directories are tried in PATH order and the first executable match wins; empty entries are
  // skipped.
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Runs `argv` with `input` on its standard input and its standard output
// and error into `output`; returns its exit status.
int run(const std::vector<std::string>& argv, const fs::path& input, const fs::path& output) {
  // The file actions run in the child in the order added: stdin opened read-only from `input`,
  // stdout created or truncated at `output`, then stderr made a duplicate of that stdout so both
  // streams share one file.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> cargv;
  // The copy supplies the non-const char pointers argv needs and keeps the strings alive until
  // posix_spawn returns.
  std::vector<std::string> copy = argv;
  for (auto& a : copy) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn takes cargv[0] as a path without searching PATH, so callers pass a full path such
  // as the one onPath returns.
  const int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn and a child ended by a signal both give -1, which no real exit status (0 to
  // 255) can equal.
  if (rc != 0) return -1;
  int status = 0;
  // Blocks without a timeout until the child exits, so a hung promtool hangs the test.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  // A file that cannot be opened yields an empty string, so failure messages stay printable.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class MetricsTest : public testing::Test {
 protected:
  void SetUp() override {
    // A random suffix gives each test its own directory under the system temp path.
    dir_ = fs::temp_directory_path() / ("quelvane-metrics-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

TEST_F(MetricsTest, ExpositionPassesPromtoolAndCounts) {
  const fs::path promtool = onPath("promtool");
  ASSERT_FALSE(promtool.empty()) << "promtool not found (scripts/setup installs Debian's prometheus)";
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  // Three events before any policy install; the expectations count them under allow.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(agent.post("/mock-event").status, 200);
  // Two rules, so quelvane_policy_rules is 2; this POST is the single install counted by
  // quelvane_policy_installs_total.
  ASSERT_EQ(agent.post("/policy", R"({"mode":"monitor","rules":[{"dst":"8.8.8.8","action":"block"},{"src":"*"}]})")
                .status,
            200);
  // These two events and the one after the clear are the three expected under block-dry-run, for
  // six recorded in all.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(agent.post("/mock-event").status, 200);
  // Empties the held events, so only the next one remains and quelvane_events_held reads 1
  // although six were recorded.
  ASSERT_EQ(agent.post("/events/clear").status, 200);
  ASSERT_EQ(agent.post("/mock-event").status, 200);

  const Response res = agent.get("/metrics");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  const struct {
    const char* series;
    double value;
  } want[] = {
      {"quelvane_verdicts_total{action=\"allow\"}", 3},
      {"quelvane_verdicts_total{action=\"block-dry-run\"}", 3},
      {"quelvane_verdicts_total{action=\"block\"}", 0},
      {"quelvane_verdicts_total{action=\"log\"}", 0},
      {"quelvane_events_recorded_total", 6},
      {"quelvane_events_held", 1},
      {"quelvane_policy_installs_total", 1},
      {"quelvane_policy_rules", 2},
      {"quelvane_packets_blocked_total", 0},
      {"quelvane_dns_blocked_total", 0},
      {"quelvane_stream_skipped_events_total", 0},
      {"quelvane_capture_enabled", 0},
      {"quelvane_capture_driver_level", 0},
      {"quelvane_packets_captured_total", 0},
      {"quelvane_tcp_connections", 0},
      {"quelvane_tcp_bytes_held", 0},
      {"quelvane_tcp_bytes_held_limit", 64 * 1024 * 4096},
      {"quelvane_tcp_connections_dropped_total{reason=\"table_full\"}", 0},
      {"quelvane_owner_lookups_total{result=\"found\"}", 0},
      {"quelvane_owner_lookups_total{result=\"none\"}", 0},
      {"quelvane_owner_lookups_total{result=\"failed\"}", 0},
      {"quelvane_owner_bytes", 0},
  };
  for (const auto& w : want) EXPECT_EQ(metricValue(res.body, w.series), w.value) << w.series << "\n" << res.body;
  EXPECT_NE(res.body.find("\nquelvane_build_info{version=\""), std::string::npos);
  const double start = metricValue(res.body, "process_start_time_seconds");
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Accepts a start time from the last ten minutes up to one second ahead, allowing for clock
  // rounding between agent and test.
  EXPECT_GT(start, now - 600);
  EXPECT_LE(start, now + 1);

  // The temporary stream is flushed and closed at the end of this statement, before promtool opens
  // the file.
  std::ofstream(dir_ / "metrics.txt") << res.body;
  // promtool check metrics reads the exposition from stdin; exit status 0 means it found no
  // problems.
  EXPECT_EQ(run({promtool.string(), "check", "metrics"}, dir_ / "metrics.txt", dir_ / "promtool.txt"), 0)
      << readFile(dir_ / "promtool.txt") << "\n" << res.body;
}

// A Prometheus server child process on a free loopback port.
class PrometheusServer {
 public:
  PrometheusServer(const fs::path& binary, const fs::path& dir, uint16_t agentPort, const std::string& token)
      : port(freePort()) {
    // Scrapes every second and sends the token as the Authorization credentials, whose default
    // type is Bearer, to the default /metrics path on the agent's loopback port.
    std::ofstream(dir / "prometheus.yml") << "global:\n"
                                             "  scrape_interval: 1s\n"
                                             "scrape_configs:\n"
                                             "  - job_name: quelvane\n"
                                             "    authorization:\n"
                                             "      credentials: "
                                          << token << "\n"
                                          << "    static_configs:\n"
                                             "      - targets: ['127.0.0.1:"
                                          << agentPort << "']\n";
    std::vector<std::string> argv = {binary.string(),
                                     "--config.file=" + (dir / "prometheus.yml").string(),
                                     "--storage.tsdb.path=" + (dir / "data").string(),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port)};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin comes from /dev/null, so the server never waits on the test's terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const std::string log = (dir / "prometheus.log").string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // On failure pid_ stays -1: the destructor then sends no signal and every query returns "".
    if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~PrometheusServer() {
    if (pid_ > 0) {
      // SIGTERM asks the server to stop; waitpid then reaps it, blocking until it has exited.
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  // The value of an instant query's single result, or "" when there is none.
  std::string query(const std::string& promql) {
    std::string escaped;
    // Percent-encodes every byte but letters, digits and '_', e.g. '{' becomes %7B and '"' becomes
    // %22; hex[4] holds the three characters plus the terminator.
    for (const unsigned char c : promql) {
      if (std::isalnum(c) || c == '_') {
        escaped.push_back(static_cast<char>(c));
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        escaped += hex;
      }
    }
    try {
      const Response res = request(port, "GET", "/api/v1/query?query=" + escaped);
      if (res.status != 200) return "";
      // An instant vector result is an array of samples, each with a value pair of timestamp and
      // value string; index 1 is the value.
      const auto result = boost::json::parse(res.body).at("data").at("result").as_array();
      // No result, as before the first scrape, or more than one both give "".
      if (result.size() != 1) return "";
      return std::string(result[0].at("value").as_array()[1].as_string());
    } catch (const std::exception&) {
      return "";  // not serving yet
    }
  }

  uint16_t port;

 private:
  pid_t pid_ = -1;
};

TEST_F(MetricsTest, PrometheusScrapesWithTheToken) {
  if (agentIsWindows()) GTEST_SKIP() << "run against the Linux agent only";
  const fs::path prometheus = onPath("prometheus");
  ASSERT_FALSE(prometheus.empty()) << "prometheus not found (scripts/setup installs it)";
  const std::string token = "scrape-token-" + std::to_string(std::random_device{}());
  RunningAgent agent({"-mode=disabled"}, {{"QUELVANE_API_TOKEN", token}});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(request(agent.port, "POST", "/mock-event", "", {{"Authorization", "Bearer " + token}}).status, 200);
  }
  PrometheusServer server(prometheus, dir_, agent.port, token);
  // Retried because the server has to start and scrape at least once before the counter shows all
  // four events.
  EXPECT_TRUE(eventually([&] { return server.query("quelvane_events_recorded_total") == "4"; }))
      << readFile(dir_ / "prometheus.log");
  EXPECT_EQ(server.query("quelvane_verdicts_total{action=\"allow\"}"), "4");
  // up is 1 only when the last scrape succeeded, which needs the agent to accept the configured
  // token.
  EXPECT_EQ(server.query("up{job=\"quelvane\"}"), "1");
  // Without the token the same agent refuses the scrape.
  EXPECT_EQ(agent.get("/metrics").status, 401);
}

}  // namespace
}  // namespace quelvane::e2e
