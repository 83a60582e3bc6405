// The capture engine against the stand-in packet-divert library built from
// tests/fake_divert, which plays a script and logs every call it sees.
#include "capture/divert_engine.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture/divert_library.hpp"
#include "guard/run_context.hpp"
#include "guard/state.hpp"
#include "platform/dynamic_library.hpp"

namespace quelvane {

// Readable failure output; internal, so other test files may have their own.
static void PrintTo(const CaptureStatus& st, std::ostream* os) {
  *os << "{Enabled=" << st.Enabled << " DriverLevel=" << st.DriverLevel << " Provider=\""
      << st.Provider << "\" LastError=\"" << st.LastError << "\"}";
}

namespace {

namespace fs = std::filesystem;

// 192.0.2.10 (local in these tests) to 198.51.100.7 / .53.
const std::string kIcmpEcho =
    "4500003c1c46400040013236c000020ac6336407080005f600010007101112131415161718191a1b1c1d1e1f2021"
    "22232425262728292a2b2c2d2e2f";
const std::string kDnsUdp =
    "450000392a2a400040112417c000020ac6336435c93a00350025681f12340100000100000000000007657861"
    "6d706c6503636f6d0000010001";
const std::string kDnsTcp =
    "450000473b3b400040061303c000020ac63364359c560035010203040a0b0c0d5018faf02fe10000001d1234"
    "01000001000000000000076578616d706c6503636f6d0000010001";
// The SYN that opens kDnsTcp's connection: the follower of DNS over TCP
// reads a connection from its start.
const std::string kDnsTcpSyn =
    "450000283b3b400040061303c000020ac63364359c56003501020303000000005002faf000000000";
const std::string kHttpsSyn =
    "450000284c4c40004006023fc000020ac63364079ca401bb00000001000000005002faf02a4c0000";

std::string openLine(int flags) {
  return "open layer=0 priority=0 flags=" + std::to_string(flags) + " filter=" + divert::kGuardFilter;
}

CaptureStatus running(std::string lastError = "") {
  return {true, true, "windivert", std::move(lastError)};
}

std::string textFor(uint32_t code) {
  setLastErrorCode(code);
  return lastErrorText();
}

// Polls `cond` until it holds or a generous limit passes.
bool waitFor(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void setScriptVariable(const std::string& path) {
#ifdef _WIN32
  _putenv_s("QUELVANE_FAKE_DIVERT_SCRIPT", path.c_str());
#else
  setenv("QUELVANE_FAKE_DIVERT_SCRIPT", path.c_str(), 1);
#endif
}

class DivertEngineTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
      if (c == '/') c = '-';
    }
    dir_ = fs::temp_directory_path() /
           ("quelvane-divert-" + std::to_string(std::random_device{}()) + "-" + name);
    fs::create_directories(dir_);
    setScriptVariable((dir_ / "script").string());
  }

  void TearDown() override {
    // Let a running capture thread finish before the objects it uses go.
    if (ctx_) ctx_->cancel();
    release();
    if (threadStarted_ && !waitFor([&] { return stopped(); })) {
      ADD_FAILURE() << "capture thread did not stop; leaking its objects";
      engine_.release();
      state_.release();
      ctx_.release();
      return;
    }
    state_.reset();
    engine_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Writes the script (with a log line first) and starts a fresh engine on
  // the stand-in library from `folder` in run mode `mode`.
  CaptureStatus start(const std::string& mode, const std::vector<std::string>& script,
                      const std::string& folder = "fake_divert") {
    // A running capture thread would outlive the objects replaced here.
    if (threadStarted_) ADD_FAILURE() << "start() again after a capture thread started";
    std::ofstream(dir_ / "log", std::ios::trunc).close();
    std::ofstream out(dir_ / "script", std::ios::trunc);
    out << "log " << (dir_ / "log").string() << "\n";
    for (const std::string& line : script) out << line << "\n";
    out.close();

    ctx_ = std::make_unique<RunContext>();
    engine_ = std::make_unique<WinDivertEngine>(executableDirectory() / folder);
    state_ = std::make_unique<State>(mode, "127.0.0.1:24873", StartTime::now(),
                                     AddressSet{"127.0.0.1", "::1", "192.0.2.10"}, engine_.get());
    if (policy_) state_->setPolicy(*policy_);
    const CaptureStatus st = engine_->Start(*ctx_, *state_);
    threadStarted_ = st.Enabled;
    return st;
  }

  // The capture thread has set its last status and closed the handle: it
  // touches none of the test's objects any more. The status is read under
  // the engine's lock, which is what orders the thread's writes before ours.
  bool stopped() const {
    return engine_->Status().LastError == "stopped" && hasLogLine("close");
  }

  std::string waitFile() const { return "wait-file " + (dir_ / "release").string(); }
  void release() { std::ofstream(dir_ / "release").close(); }

  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool hasLogLine(const std::string& line) const {
    for (const std::string& l : logLines()) {
      if (l == line) return true;
    }
    return false;
  }
  // The log lines that start with `prefix`.
  std::vector<std::string> logLinesStarting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : logLines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  // Waits until the capture thread has handled every packet before the
  // script's wait-file line and asks for the next one.
  void waitUntilIdle() {
    ASSERT_TRUE(waitFor([&] { return hasLogLine(waitFile()); })) << testing::PrintToString(logLines());
  }

  fs::path dir_;
  std::unique_ptr<RunContext> ctx_;
  std::unique_ptr<WinDivertEngine> engine_;
  std::unique_ptr<State> state_;
  bool threadStarted_ = false;
  std::optional<Policy> policy_;  // installed before the engine starts
};

TEST_F(DivertEngineTest, MonitorSniffsAndNeverReinjects) {
  const CaptureStatus st = start("monitor", {"packet " + kIcmpEcho, "packet " + kDnsUdp,
                                             "packet " + kHttpsSyn, waitFile()});
  EXPECT_EQ(st, running());
  waitUntilIdle();

  EXPECT_EQ(logLines(), (std::vector<std::string>{openLine(1), "recv buf=65535 " + kIcmpEcho,
                                                  "recv buf=65535 " + kDnsUdp,
                                                  "recv buf=65535 " + kHttpsSyn, waitFile()}));
  // Only the ICMP packet is recorded: DNS events are counted, never listed.
  const std::vector<Event> events = state_->snapshotEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Src, "192.0.2.10");
  EXPECT_EQ(events[0].Dst, "198.51.100.7");
  EXPECT_EQ(events[0].Direction, "outbound");
  EXPECT_EQ(events[0].Protocol, "icmp");
  EXPECT_EQ(events[0].Type, 8);
  EXPECT_EQ(events[0].Provider, "windivert");
  EXPECT_EQ(events[0].Action, "allow");
  EXPECT_EQ(engine_->Status(), running());
}

TEST_F(DivertEngineTest, BlockModeReinjectsEveryPacketNotBlocked) {
  EXPECT_EQ(start("block", {"packet " + kIcmpEcho, "packet " + kHttpsSyn, "packet " + kDnsUdp,
                            "packet " + kDnsTcpSyn, "packet " + kDnsTcp, waitFile()}),
            running());
  waitUntilIdle();

  EXPECT_EQ(logLines().front(), openLine(0));
  // Relevant allowed packets and packets the guard does not judge alike, in
  // order, each with the address record of its own receive.
  EXPECT_EQ(logLinesStarting("send"),
            (std::vector<std::string>{"send " + kIcmpEcho + " addr=ok", "send " + kHttpsSyn + " addr=ok",
                                      "send " + kDnsUdp + " addr=ok", "send " + kDnsTcpSyn + " addr=ok",
                                      "send " + kDnsTcp + " addr=ok"}));
  EXPECT_EQ(state_->snapshotEvents().size(), 1u);
  EXPECT_EQ(engine_->Status(), running());
}

TEST_F(DivertEngineTest, OpenFlagsFollowTheRunModeIgnoringCase) {
  const struct {
    const char* mode;
    int flags;
  } cases[] = {{"block", 0}, {"BLOCK", 0}, {"bLoCk", 0},     {"monitor", 1},
               {"synthetic", 1}, {"blocking", 1}, {" block", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The open is refused, so each case ends without a capture thread.
    EXPECT_EQ(start(c.mode, {"open-fail 5"}),
              (CaptureStatus{false, false, "windivert", "WinDivertOpen lỗi: " + textFor(5)}));
    EXPECT_EQ(engine_->Status().LastError, "WinDivertOpen lỗi: " + textFor(5));
    // Refused: nothing to close.
    EXPECT_EQ(logLines(), std::vector<std::string>{openLine(c.flags)});
  }
}

TEST_F(DivertEngineTest, LibraryAbsentFromTheAgentsDirectory) {
  // The unit tests' own directory holds no packet-divert library.
  auto engine = NewWinDivertEngine();
  EXPECT_EQ(engine->Status(), (CaptureStatus{false, false, "fallback", "not started"}));
  RunContext ctx;
  State state("monitor", "", StartTime::now(), {}, engine.get());

  const CaptureStatus st = engine->Start(ctx, state);
  const std::string file = DivertLibrary::kFileName;
  const std::string prefix = file + " chưa có trong thư mục agent: Failed to load " + file + ": ";
  EXPECT_FALSE(st.Enabled);
  EXPECT_FALSE(st.DriverLevel);
  EXPECT_EQ(st.Provider, "fallback");
  ASSERT_GT(st.LastError.size(), prefix.size());
  EXPECT_EQ(st.LastError.substr(0, prefix.size()), prefix);
  EXPECT_EQ(engine->Status(), st);
  // The State reports the engine's status.
  EXPECT_EQ(boost::json::parse(state.statusJson()).at("last_error").as_string(), st.LastError);
}

// A library that could receive but not re-inject would lose every diverted
// packet: one without an entry point is a library that failed to load, and
// nothing of it is called.
TEST_F(DivertEngineTest, LibraryWithoutAnEntryPointFailsToLoadAndOpensNothing) {
  const std::string file = DivertLibrary::kFileName;
  const CaptureStatus st = start("block", {"packet " + kIcmpEcho, waitFile()}, "fake_divert_without_send");
  EXPECT_EQ(st, (CaptureStatus{false, false, "fallback",
                               file + " chưa có trong thư mục agent: Failed to load " + file +
                                   ": WinDivertSend not found"}));
  EXPECT_EQ(engine_->Status(), st);
  EXPECT_EQ(logLines(), std::vector<std::string>{});

  std::string error;
  EXPECT_EQ(DivertLibrary::load(executableDirectory() / "fake_divert_without_send", error), nullptr);
  EXPECT_EQ(error, "Failed to load " + file + ": WinDivertSend not found");
  EXPECT_NE(DivertLibrary::load(executableDirectory() / "fake_divert", error), nullptr) << error;
}

TEST_F(DivertEngineTest, ReceiveFailuresKeepTheCaptureEnabledAndTheLastText) {
  // Start may already see a failure: the thread runs as soon as it starts.
  EXPECT_TRUE(start("monitor", {"recv-fail 5", "recv-fail 2", "packet " + kIcmpEcho, waitFile()})
                  .Enabled);
  waitUntilIdle();

  // The text stays although a packet was read after the failures.
  EXPECT_EQ(engine_->Status(), running("Recv lỗi: " + textFor(2)));
  EXPECT_EQ(state_->snapshotEvents().size(), 1u);
}

TEST_F(DivertEngineTest, FailedReinjectionLosesOnlyThatPacket) {
  EXPECT_TRUE(
      start("block", {"send-fail 5", "packet " + kIcmpEcho, "packet " + kHttpsSyn, waitFile()})
          .Enabled);
  waitUntilIdle();

  EXPECT_EQ(logLinesStarting("send"), (std::vector<std::string>{"send-fail 5 " + kIcmpEcho,
                                                                "send " + kHttpsSyn + " addr=ok"}));
  EXPECT_EQ(engine_->Status(), running("Send lỗi: " + textFor(5)));
}

TEST_F(DivertEngineTest, CancellationStopsAfterTheNextPacketAndCloses) {
  const std::string never = "wait-file " + (dir_ / "never").string();
  EXPECT_EQ(start("monitor", {"packet " + kIcmpEcho, waitFile(), "packet " + kIcmpEcho, never}),
            running());
  waitUntilIdle();
  ctx_->cancel();
  EXPECT_EQ(engine_->Status(), running());  // still waiting inside the receive

  release();
  ASSERT_TRUE(waitFor([&] { return stopped(); }));
  EXPECT_EQ(engine_->Status(), (CaptureStatus{false, false, "windivert", "stopped"}));
  const std::vector<std::string> log = logLines();
  // The packet that ended the wait is still handled; no receive follows it.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "recv buf=65535 " + kIcmpEcho);
  EXPECT_EQ(log.back(), "close");
  EXPECT_EQ(state_->snapshotEvents().size(), 2u);
}

// Re-injection by verdict in run mode "block". These need the real policy
// evaluation; they are skipped while the evaluation cannot produce the
// verdict under test.
struct VerdictCase {
  const char* policyMode;
  const char* defaultAction;
  const char* verdict;
  bool reinjected;
};

void PrintTo(const VerdictCase& c, std::ostream* os) {
  *os << "policy " << c.policyMode << "/" << c.defaultAction << " -> " << c.verdict;
}

class DivertEngineVerdictTest : public DivertEngineTest,
                                public testing::WithParamInterface<VerdictCase> {};

TEST_P(DivertEngineVerdictTest, OnlyBlockVerdictsAreDropped) {
  const VerdictCase& c = GetParam();
  policy_ = Policy{c.policyMode, c.defaultAction, {}};
  {
    State probe("block", "", StartTime::now(), {}, nullptr);
    probe.setPolicy(*policy_);
    Event icmp;
    icmp.Protocol = "icmp";
    if (probe.applyPolicy(icmp).Action != c.verdict) {
      GTEST_SKIP() << "the policy evaluation does not give \"" << c.verdict << "\" yet";
    }
  }

  EXPECT_EQ(start("block", {"packet " + kIcmpEcho, "packet " + kHttpsSyn, "packet " + kDnsUdp,
                            waitFile()}),
            running());
  waitUntilIdle();

  // The packet the guard does not judge always passes.
  std::vector<std::string> sent = {"send " + kHttpsSyn + " addr=ok"};
  if (c.reinjected) {
    sent = {"send " + kIcmpEcho + " addr=ok", "send " + kHttpsSyn + " addr=ok",
            "send " + kDnsUdp + " addr=ok"};
  }
  EXPECT_EQ(logLinesStarting("send"), sent);
  const std::vector<Event> events = state_->snapshotEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Action, c.verdict);
  const boost::json::value doc = boost::json::parse(state_->statusJson());
  EXPECT_EQ(doc.at("packets_blocked").as_int64(), c.reinjected ? 0 : 2);
  EXPECT_EQ(doc.at("dns_blocked").as_int64(), c.reinjected ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Verdicts, DivertEngineVerdictTest,
                         testing::Values(VerdictCase{"block", "block", "block", false},
                                         VerdictCase{"monitor", "block", "block-dry-run", true},
                                         VerdictCase{"block", "log", "log", true},
                                         VerdictCase{"block", "allow", "allow", true}),
                         [](const testing::TestParamInfo<VerdictCase>& info) {
                           std::string name = info.param.verdict;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace quelvane
