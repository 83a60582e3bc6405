// The capture engine inside the running agent, against the stand-in
// packet-divert library copied next to it. The stand-in plays a script given
// through QUELVANE_FAKE_DIVERT_SCRIPT and logs every call; its wait-file lines
// hold a receive until the test creates the file, so packets arrive only once
// the test is ready for them.
#include <boost/json/serialize.hpp>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "../service/wine_command.hpp"
#include "agent_fixture.hpp"

namespace quelvane::e2e {
namespace {

namespace fs = std::filesystem;

const char kGuardFilter[] =
    "icmp or udp.DstPort == 53 or tcp.DstPort == 53 or tcp.DstPort == 853 or fragment";

std::string openLine(int flags) {
  return "open layer=0 priority=0 flags=" + std::to_string(flags) + " filter=" + kGuardFilter;
}

// `value` as `digits` lower-case hexadecimal digits.
std::string hex(size_t value, int digits) {
  std::string out(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, value >>= 4)
    out[static_cast<size_t>(i)] = "0123456789abcdef"[value & 15];
  return out;
}

// An IPv4 packet in hex from 127.0.0.1 (always one of the host's own
// addresses) to 198.51.100.<dstLast>, with `transport` (hex) after a 20-byte
// header. Checksums stay zero: nothing on the agent's path checks them.
std::string ipv4Packet(int protocol, int dstLast, const std::string& transport) {
  return "4500" + hex(20 + transport.size() / 2, 4) + "0000400040" + hex(protocol, 2) + "0000" + "7f000001" +
         "c63364" + hex(dstLast, 2) + transport;
}
std::string icmpEcho(int dstLast) { return ipv4Packet(1, dstLast, "0800f7ff00010001"); }
std::string udpTo(int port, int dstLast) {
  return ipv4Packet(17, dstLast, "c93a" + hex(port, 4) + "000c000012340000");
}
std::string tcpTo(int port, int dstLast) {
  return ipv4Packet(6, dstLast, "9c56" + hex(port, 4) + "00000001000000005002faf000000000");
}

std::string libraryName() { return agentIsWindows() ? "WinDivert.dll" : "libwindivert.so"; }

class CaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("quelvane-capture-" + std::to_string(std::random_device{}()) + "-" + info->name());
    fs::create_directories(dir_);
  }

  void TearDown() override {
    agent_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Starts the agent from the test's directory in run mode `mode`, with the
  // stand-in library from the build folder `library` beside it (none when
  // empty), playing `script` after a line that logs to the test's directory;
  // `env` is added to the agent's environment.
  RunningAgent& start(const std::string& mode, const std::vector<std::string>& script,
                      const std::string& library = "fake_divert",
                      std::map<std::string, std::string> env = {}) {
    agent_.reset();  // its binary is about to be replaced
    std::ofstream out(dir_ / "script");
    out << "log " << agentPath(dir_ / "log") << "\n";
    for (const std::string& line : script) out << line << "\n";
    out.close();
    if (!library.empty()) {
      const char* from = std::getenv("QUELVANE_FAKE_DIVERT_DIR");
      if (!from || !*from) throw std::runtime_error("QUELVANE_FAKE_DIVERT_DIR is not set");
      // The stand-in's other builds are in folders beside the first.
      fs::copy_file(fs::path(from).parent_path() / library / libraryName(), dir_ / libraryName(),
                    fs::copy_options::overwrite_existing);
    }
    env["QUELVANE_FAKE_DIVERT_SCRIPT"] = agentPath(dir_ / "script");
    agent_ = std::make_unique<RunningAgent>(std::vector<std::string>{"-mode", mode}, std::move(env),
                                            dir_.string());
    return *agent_;
  }

  // The script line that holds a receive until release(name).
  std::string waitFile(const std::string& name) const { return "wait-file " + agentPath(dir_ / name); }
  void release(const std::string& name) const { std::ofstream(dir_ / name).close(); }

  std::vector<std::string> stubLog() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool stubLogHas(const std::string& line) const {
    const auto lines = stubLog();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Waits until the capture thread has handled everything before the
  // script line `waitFile(name)` and waits there.
  bool waitUntilHeldAt(const std::string& name) const {
    return eventually([&] { return stubLogHas(waitFile(name)); });
  }
  // The re-injections the stand-in saw, in order.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const std::string& line : stubLog()) {
      if (line.rfind("send", 0) == 0) out.push_back(line);
    }
    return out;
  }

  fs::path dir_;
  std::unique_ptr<RunningAgent> agent_;
};

// The four capture fields of the status document, for one comparison.
std::string captureFields(const boost::json::value& status) {
  return boost::json::serialize(boost::json::object{{"capture_enabled", status.at("capture_enabled")},
                                                    {"driver_level", status.at("driver_level")},
                                                    {"provider", status.at("provider")},
                                                    {"last_error", status.at("last_error")}});
}
std::string captureFields(bool enabled, bool driver, const std::string& provider,
                          const std::string& lastError) {
  return boost::json::serialize(boost::json::object{{"capture_enabled", enabled},
                                                    {"driver_level", driver},
                                                    {"provider", provider},
                                                    {"last_error", lastError}});
}

TEST_F(CaptureTest, MonitorRecordsRelevantPacketsAndNeverReinjects) {
  RunningAgent& agent =
      start("monitor", {"packet " + icmpEcho(1), "packet " + udpTo(53, 1), "packet " + tcpTo(443, 1),
                        "packet " + tcpTo(853, 1), waitFile("never")});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  ASSERT_TRUE(waitUntilHeldAt("never")) << testing::PrintToString(stubLog());

  EXPECT_EQ(stubLog(),
            (std::vector<std::string>{openLine(1), "recv buf=65535 " + icmpEcho(1),
                                      "recv buf=65535 " + udpTo(53, 1), "recv buf=65535 " + tcpTo(443, 1),
                                      "recv buf=65535 " + tcpTo(853, 1), waitFile("never")}));
  const boost::json::value events = agent.getJson("/events");
  ASSERT_EQ(events.as_array().size(), 1u) << events;
  const auto& e = events.at(0);
  EXPECT_EQ(e.at("direction"), "outbound");
  EXPECT_EQ(e.at("src"), "127.0.0.1");
  EXPECT_EQ(e.at("dst"), "198.51.100.1");
  EXPECT_EQ(e.at("protocol"), "icmp");
  EXPECT_EQ(e.at("icmp_type"), 8);
  EXPECT_EQ(e.at("action"), "allow");
  EXPECT_EQ(e.at("provider"), "windivert");

  const boost::json::value status = agent.status();
  EXPECT_EQ(captureFields(status), captureFields(true, true, "windivert", ""));
  EXPECT_EQ(status.at("packets_captured"), 1);
  EXPECT_EQ(status.at("dns_blocked"), 0);

  ASSERT_TRUE(agent.process.waitForLog(" quelvane listening on ")) << agent.process.log();
  const std::string log = agent.process.log();
  const size_t captureLine = log.find(" capture status provider=windivert enabled=true driver=true err=\n");
  ASSERT_NE(captureLine, std::string::npos) << log;
  EXPECT_LT(captureLine, log.find(" quelvane listening on ")) << log;
}

TEST_F(CaptureTest, BlockModeDropsOnlyPacketsJudgedBlock) {
  const std::vector<std::string> script = {
      waitFile("policy-installed"),
      "packet " + icmpEcho(1),    // rule-1: block
      "packet " + icmpEcho(2),    // rule-2: log
      "packet " + icmpEcho(3),    // default: allow
      "packet " + tcpTo(443, 1),  // not judged
      "packet " + udpTo(53, 1),   // DNS, rule-1: block
      "packet " + tcpTo(853, 1),  // DNS, rule-1: block
      "packet " + udpTo(53, 3),   // DNS, allow
      waitFile("dry-run-policy"),
      "packet " + icmpEcho(1),  // rule-1 under policy mode monitor
      waitFile("never"),
  };
  RunningAgent& agent = start("block", script);
  ASSERT_TRUE(agent.ready) << agent.process.log();
  EXPECT_EQ(captureFields(agent.status()), captureFields(true, true, "windivert", ""));
  const std::string policy = R"({"mode":"block","rules":[{"action":"block","dst":"198.51.100.1"},)"
                             R"({"action":"log","dst":"198.51.100.2"}]})";
  ASSERT_EQ(agent.post("/policy", policy).status, 200);
  release("policy-installed");
  ASSERT_TRUE(waitUntilHeldAt("dry-run-policy")) << testing::PrintToString(stubLog());

  EXPECT_EQ(stubLog().front(), openLine(0));
  // Each with the address record of its own receive.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "send " + icmpEcho(2) + " addr=ok", "send " + icmpEcho(3) + " addr=ok",
                        "send " + tcpTo(443, 1) + " addr=ok", "send " + udpTo(53, 3) + " addr=ok"}));
  boost::json::value events = agent.getJson("/events");
  ASSERT_EQ(events.as_array().size(), 3u) << events;
  EXPECT_EQ(events.at(0).at("action"), "block");
  EXPECT_EQ(events.at(0).at("rule"), "rule-1");
  EXPECT_EQ(events.at(1).at("action"), "log");
  EXPECT_EQ(events.at(1).at("rule"), "rule-2");
  EXPECT_EQ(events.at(2).at("action"), "allow");
  EXPECT_FALSE(events.at(2).as_object().contains("rule"));
  boost::json::value status = agent.status();
  EXPECT_EQ(status.at("packets_blocked"), 3);
  EXPECT_EQ(status.at("dns_blocked"), 2);

  // A block that is only recorded passes.
  ASSERT_EQ(
      agent.post("/policy", R"({"mode":"monitor","rules":[{"action":"block","dst":"198.51.100.1"}]})").status,
      200);
  release("dry-run-policy");
  ASSERT_TRUE(waitUntilHeldAt("never")) << testing::PrintToString(stubLog());
  EXPECT_EQ(sent().back(), "send " + icmpEcho(1) + " addr=ok");
  EXPECT_EQ(sent().size(), 5u);
  events = agent.getJson("/events");
  ASSERT_EQ(events.as_array().size(), 4u) << events;
  EXPECT_EQ(events.at(3).at("action"), "block-dry-run");
  EXPECT_EQ(events.at(3).at("rule"), "rule-1");
  status = agent.status();
  EXPECT_EQ(status.at("packets_blocked"), 3);
  EXPECT_EQ(captureFields(status), captureFields(true, true, "windivert", ""));
}

// The saved policy is in force before the capture opens: a packet waiting
// at the very first receive is judged by it.
TEST_F(CaptureTest, TheSavedPolicyJudgesTheFirstPacket) {
  std::ofstream(dir_ / "policy.json")
      << R"({"mode":"block","rules":[{"action":"block","dst":"198.51.100.1"}]})";
  RunningAgent& agent = start("block", {"packet " + icmpEcho(1), "packet " + icmpEcho(2), waitFile("never")},
                              "fake_divert", {{"QUELVANE_POLICY_FILE", agentPath(dir_ / "policy.json")}});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  ASSERT_TRUE(waitUntilHeldAt("never")) << testing::PrintToString(stubLog());

  EXPECT_EQ(sent(), std::vector<std::string>{"send " + icmpEcho(2) + " addr=ok"});
  const boost::json::value events = agent.getJson("/events");
  ASSERT_EQ(events.as_array().size(), 2u) << events;
  EXPECT_EQ(events.at(0).at("action"), "block");
  EXPECT_EQ(events.at(0).at("rule"), "rule-1");
  const std::string log = agent.process.log();
  const size_t loaded = log.find(" policy loaded from " + agentPath(dir_ / "policy.json") + ": 1 rules\n");
  ASSERT_NE(loaded, std::string::npos) << log;
  EXPECT_LT(loaded, log.find(" capture status ")) << log;
}

TEST_F(CaptureTest, LibraryAbsentFallsBack) {
  RunningAgent& agent = start("monitor", {}, /*library=*/"");
  ASSERT_TRUE(agent.ready) << agent.process.log();
  const boost::json::value status = agent.status();
  const std::string lastError(status.at("last_error").as_string());
  const std::string prefix =
      libraryName() + " chưa có trong thư mục agent: Failed to load " + libraryName() + ": ";
  EXPECT_EQ(lastError.rfind(prefix, 0), 0u) << lastError;
  EXPECT_GT(lastError.size(), prefix.size()) << "no loader message";
  EXPECT_EQ(captureFields(status), captureFields(false, false, "fallback", lastError));
  EXPECT_TRUE(agent.process.waitForLog(
      " capture status provider=fallback enabled=false driver=false err=" + lastError + "\n"))
      << agent.process.log();
}

// A library without WinDivertSend would receive packets it can never pass
// on: it counts as a library that failed to load, and no capture is opened.
TEST_F(CaptureTest, LibraryWithoutAnEntryPointFailsToLoad) {
  RunningAgent& agent =
      start("block", {"packet " + icmpEcho(1), waitFile("never")}, "fake_divert_without_send");
  ASSERT_TRUE(agent.ready) << agent.process.log();
  const std::string lastError = libraryName() + " chưa có trong thư mục agent: Failed to load " +
                                libraryName() + ": WinDivertSend not found";
  EXPECT_EQ(captureFields(agent.status()), captureFields(false, false, "fallback", lastError));
  EXPECT_TRUE(agent.process.waitForLog(
      " capture status provider=fallback enabled=false driver=false err=" + lastError + "\n"))
      << agent.process.log();
  EXPECT_FALSE(fs::exists(dir_ / "log")) << "the library was opened";
  // The API works as without a library.
  EXPECT_EQ(agent.post("/mock-event", "").status, 200);
  EXPECT_EQ(agent.getJson("/events").as_array().size(), 1u);
}

TEST_F(CaptureTest, OpenRefusedByTheLibrary) {
  RunningAgent& agent = start("monitor", {"open-fail 5"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  const boost::json::value status = agent.status();
  const std::string lastError(status.at("last_error").as_string());
  if (agentIsWindows()) {
    EXPECT_EQ(lastError.rfind("WinDivertOpen lỗi: ", 0), 0u) << lastError;
    EXPECT_GT(lastError.size(), std::strlen("WinDivertOpen lỗi: ")) << "no error text";
  } else {
    EXPECT_EQ(lastError, std::string("WinDivertOpen lỗi: ") + std::strerror(5));
  }
  EXPECT_EQ(captureFields(status), captureFields(false, false, "windivert", lastError));
  EXPECT_TRUE(agent.process.waitForLog(
      " capture status provider=windivert enabled=false driver=false err=" + lastError + "\n"))
      << agent.process.log();
  // Refused: nothing to close.
  EXPECT_EQ(stubLog(), std::vector<std::string>{openLine(1)});
}

TEST_F(CaptureTest, ReceiveFailuresKeepTheCaptureEnabled) {
  RunningAgent& agent =
      start("monitor", {"recv-fail 5", waitFile("second"), "recv-fail 2", waitFile("never")});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  ASSERT_TRUE(waitUntilHeldAt("second")) << testing::PrintToString(stubLog());
  const std::string first(agent.status().at("last_error").as_string());
  EXPECT_EQ(first.rfind("Recv lỗi: ", 0), 0u) << first;
  EXPECT_EQ(captureFields(agent.status()), captureFields(true, true, "windivert", first));

  release("second");
  ASSERT_TRUE(waitUntilHeldAt("never")) << testing::PrintToString(stubLog());
  const boost::json::value status = agent.status();
  const std::string second(status.at("last_error").as_string());
  EXPECT_EQ(second.rfind("Recv lỗi: ", 0), 0u) << second;
  EXPECT_NE(second, first);
  EXPECT_EQ(captureFields(status), captureFields(true, true, "windivert", second));
  if (!agentIsWindows()) {
    EXPECT_EQ(first, std::string("Recv lỗi: ") + std::strerror(5));
    EXPECT_EQ(second, std::string("Recv lỗi: ") + std::strerror(2));
  }
}

TEST_F(CaptureTest, ShutdownRouteStopsTheLoopAfterTheNextPacket) {
  RunningAgent& agent = start("monitor", {"packet " + icmpEcho(1), waitFile("after-shutdown"),
                                          "packet " + icmpEcho(2), waitFile("never")});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  ASSERT_TRUE(waitUntilHeldAt("after-shutdown")) << testing::PrintToString(stubLog());
  EXPECT_EQ(agent.get("/shutdown").body, "{\"ok\":true}\n");
  // The run context is cancelled before the server closes.
  ASSERT_TRUE(eventually([&] { return portRefuses(agent.port); }));

  release("after-shutdown");
  ASSERT_TRUE(eventually([&] { return stubLogHas("close"); })) << testing::PrintToString(stubLog());
  const std::vector<std::string> log = stubLog();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
            (std::vector<std::string>{waitFile("after-shutdown"), "recv buf=65535 " + icmpEcho(2), "close"}));

  EXPECT_TRUE(agent.process.running());
  agent.process.interrupt();
  EXPECT_EQ(agent.process.waitExit(), 0);
}

TEST_F(CaptureTest, OnlyTheCaptureModesOpenTheCapture) {
  const struct {
    const char* mode;
    bool captures;
  } cases[] = {
      {"disabled", false}, {"mock", false}, {"Block", false}, {"MONITOR", false}, {"synthetic", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove(dir_ / "log");
    RunningAgent& agent = start(c.mode, {waitFile("never")});
    ASSERT_TRUE(agent.ready) << agent.process.log();
    // The capture step comes before the listening line.
    ASSERT_TRUE(agent.process.waitForLog(" quelvane listening on ")) << agent.process.log();
    const std::string log = agent.process.log();
    if (c.captures) {
      EXPECT_EQ(captureFields(agent.status()), captureFields(true, true, "windivert", ""));
      ASSERT_FALSE(stubLog().empty());
      EXPECT_EQ(stubLog().front(), openLine(1));
      EXPECT_NE(log.find(" capture status provider=windivert enabled=true driver=true err=\n"),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(captureFields(agent.status()), captureFields(false, false, "fallback", "not started"));
      EXPECT_FALSE(fs::exists(dir_ / "log")) << "the library was opened";
      EXPECT_EQ(log.find("capture status"), std::string::npos) << log;
    }
  }
}

TEST_F(CaptureTest, InterruptEndsTheProcessWhileAReceiveBlocks) {
  RunningAgent& agent = start("monitor", {"block"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  ASSERT_TRUE(eventually([&] { return stubLogHas("block"); })) << testing::PrintToString(stubLog());
  agent.process.interrupt();
  EXPECT_EQ(agent.process.waitExit(), 0);
}

// A DNS message asking for `name` of `type`, id 0xbeef, RD set, in hex.
std::string dnsQueryHex(const std::string& name, int type) {
  std::string out = "beef01000001000000000000";
  size_t start = 0;
  while (start < name.size()) {
    const size_t dot = std::min(name.find('.', start), name.size());
    out += hex(dot - start, 2);
    for (size_t i = start; i < dot; ++i) out += hex(static_cast<unsigned char>(name[i]), 2);
    start = dot + 1;
  }
  return out + "00" + hex(static_cast<size_t>(type), 4) + "0001";
}
// The query over UDP in IPv4 (from 127.0.0.1 to 198.51.100.53) or IPv6
// (2001:db8::10 to 2001:db8::53), or over TCP in IPv4 with its length.
std::string udp4Query(const std::string& message) {
  return ipv4Packet(17, 53, "c93a0035" + hex(8 + message.size() / 2, 4) + "0000" + message);
}
std::string udp6Query(const std::string& message) {
  const std::string udp = "c93b0035" + hex(8 + message.size() / 2, 4) + "0000" + message;
  return "60000000" + hex(udp.size() / 2, 4) + "1140" + "20010db8000000000000000000000010" +
         "20010db8000000000000000000000053" + udp;
}
std::string tcp4Query(const std::string& message) {
  return ipv4Packet(6, 53, "9c57003500000064000001f45018faf000000000" + hex(message.size() / 2, 4) + message);
}
// A segment of the TCP connection from 127.0.0.1:`port` to
// 198.51.100.53:53, numbered `seq`, acknowledging 500, with `flags` (hex)
// and `payload` (hex).
std::string tcp4Segment(int port, uint32_t seq, const std::string& flags, const std::string& payload = "") {
  return ipv4Packet(6, 53,
                    hex(static_cast<size_t>(port), 4) + "0035" + hex(seq, 8) + "000001f4" + "50" + flags +
                        "faf000000000" + payload);
}
// A DNS message (hex) framed as over TCP, with its two-byte length.
std::string framed(const std::string& message) { return hex(message.size() / 2, 4) + message; }

// What a test reads of a TCP segment the agent sent (hex, IPv4).
struct SentSegment {
  std::string src, dst;  // hex
  int srcPort = 0, dstPort = 0;
  uint32_t seq = 0, ack = 0;
  int flags = 0;
  bool operator==(const SentSegment&) const = default;
};
SentSegment readSegment(const std::string& packet) {
  const auto at = [&](size_t from, size_t n) {
    return static_cast<uint32_t>(std::stoul(packet.substr(from, n), nullptr, 16));
  };
  return {packet.substr(24, 8),
          packet.substr(32, 8),
          static_cast<int>(at(40, 4)),
          static_cast<int>(at(44, 4)),
          at(48, 8),
          at(56, 8),
          static_cast<int>(at(66, 2))};
}
void PrintTo(const SentSegment& s, std::ostream* os) {
  *os << s.src << ":" << s.srcPort << " > " << s.dst << ":" << s.dstPort << " seq " << s.seq << " ack "
      << s.ack << " flags " << s.flags;
}

// Writes `packets` (hex, raw IP) as a capture file tshark reads.
void writePcap(const fs::path& path, const std::vector<std::string>& packets) {
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  u32(0xa1b2c3d4);
  u16(2);
  u16(4);
  u32(0);
  u32(0);
  u32(65535);
  u32(101);  // raw IP
  for (size_t i = 0; i < packets.size(); ++i) {
    std::string bytes;
    for (size_t j = 0; j + 1 < packets[i].size(); j += 2)
      bytes += static_cast<char>(std::stoi(packets[i].substr(j, 2), nullptr, 16));
    u32(static_cast<uint32_t>(i + 1));
    u32(0);
    u32(static_cast<uint32_t>(bytes.size()));
    u32(static_cast<uint32_t>(bytes.size()));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

// tshark's fields of each frame of a capture file, one line per frame,
// fields separated by '|', with every checksum verified.
std::vector<std::string> tsharkFields(const fs::path& pcap, const std::vector<std::string>& fields) {
  std::string command = "tshark -n -r '" + pcap.string() +
                        "' -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -o tcp.check_checksum:TRUE"
                        " -o tcp.relative_sequence_numbers:FALSE -T fields -E 'separator=|'";
  for (const std::string& f : fields) command += " -e " + f;
  command += " 2>/dev/null";
  std::vector<std::string> lines;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return lines;
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  pclose(p);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Blocked queries answered through the library's send: each answer, read by
// tshark beside its query, is a DNS response to it (or the reset of its
// connection) with valid checksums, and goes with the query's address
// record turned inbound.
TEST_F(CaptureTest, BlockedQueriesAreAnsweredThroughTheLibraryAsInboundPackets) {
  // A record as the driver fills it for an outbound packet on interface 7,
  // sub-interface 3; the bytes the agent does not own are patterned.
  const std::string record = "0102030405060708" "0000" "02" "00" "a5a5a5a5" "07000000" "03000000" +
                             std::string(2 * 104, 'c');
  const std::string reply = "0102030405060708" "0000" "e0" "00" "a5a5a5a5" "07000000" "03000000" +
                            std::string(2 * 104, 'c');
  const std::string ads4 = udp4Query(dnsQueryHex("ads.example.org", 1));
  const std::string null6 = udp6Query(dnsQueryHex("tracker.null.example.org", 28));
  const std::string adsTcp = tcp4Query(dnsQueryHex("ads.example.org", 1));
  const std::string adsTcpSyn = tcp4Segment(0x9c57, 0x63, "02");
  const std::string other = udp4Query(dnsQueryHex("www.example.org", 1));
  RunningAgent& agent = start("block", {"addr " + record, waitFile("policy-installed"), "packet " + ads4,
                                        "packet " + null6, "packet " + adsTcpSyn, "packet " + adsTcp,
                                        "packet " + other, "packet " + icmpEcho(1), waitFile("never")});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  ASSERT_EQ(agent.post("/policy", R"({"mode":"block","rules":[
      {"dns_name":"ads.example.org","action":"block"},
      {"dns_name":"null.example.org","action":"block","dns_answer":"null"},
      {"dst":"198.51.100.1","action":"block","dns_answer":"refused"}]})")
                .status,
            200);
  release("policy-installed");
  ASSERT_TRUE(waitUntilHeldAt("never")) << testing::PrintToString(stubLog());

  // The answers, the TCP connection's SYN passed and the reset of its
  // server (tested elsewhere) beside them.
  std::vector<std::string> sends = sent();
  ASSERT_EQ(sends.size(), 6u) << testing::PrintToString(stubLog());
  EXPECT_EQ(sends[2], "send " + adsTcpSyn + " addr=ok");
  sends.erase(sends.begin() + 2, sends.begin() + 4);
  std::vector<std::string> answers;
  for (size_t i = 0; i < 3; ++i) {
    const std::string& line = sends[i];
    const size_t space = line.find(' ', 5);
    ASSERT_NE(space, std::string::npos) << line;
    answers.push_back(line.substr(5, space - 5));
    EXPECT_EQ(line.substr(space + 1), "addr=" + reply) << "the query's record, turned inbound";
  }
  EXPECT_EQ(sends[3], "send " + other + " addr=ok");
  // A blocked ping is only dropped, whatever its rule's answer says.
  const std::string metrics = agent.get("/metrics").body;
  EXPECT_EQ(metricValue(metrics, "quelvane_dns_answer_failures_total"), 0);
  EXPECT_EQ(metricValue(metrics, R"(quelvane_dns_answers_total{answer="nxdomain"})"), 1);
  EXPECT_EQ(metricValue(metrics, R"(quelvane_dns_answers_total{answer="null"})"), 1);
  EXPECT_EQ(metricValue(metrics, R"(quelvane_dns_answers_total{answer="reset"})"), 1);
  EXPECT_EQ(metricValue(metrics, R"(quelvane_dns_answers_total{answer="refused"})"), 0);

  const fs::path pcap = dir_ / "answers.pcap";
  writePcap(pcap, {ads4, answers[0], null6, answers[1], adsTcp, answers[2]});
  const std::vector<std::string> frames =
      tsharkFields(pcap, {"frame.number", "dns.flags.response", "dns.response_to", "dns.id", "dns.flags.rcode",
                          "dns.qry.name", "dns.count.answers", "dns.a", "dns.aaaa", "dns.soa.mname",
                          "dns.soa.minimum_ttl", "ip.checksum.status", "udp.checksum.status",
                          "tcp.checksum.status", "tcp.flags.reset", "tcp.seq_raw", "tcp.ack_raw"});
  ASSERT_EQ(frames.size(), 6u) << "tshark: " << testing::PrintToString(frames);
  // Checksum status 1: verified good. The TCP query carries 2 + 33 bytes.
  EXPECT_EQ(frames[1], "2|1|1|0xbeef|3|ads.example.org|0|||quelvane.invalid|60|1|1||||");
  EXPECT_EQ(frames[3], "4|1|3|0xbeef|0|tracker.null.example.org|1||::||||1||||");
  EXPECT_EQ(frames[5], "6|||||||||||1||1|1|500|135");
}

// An address record with flag byte `flags` (Outbound 0x02, Loopback 0x04,
// IPv6 0x10) on interface 7, in hex.
std::string recordWithFlags(int flags) { return std::string(20, '0') + hex(flags, 2) + "000000000007000000"; }

// Only the host's own programs are answered: a blocked query whose record
// says it came from elsewhere (neither outbound nor loopback) is dropped
// with no answer and no reset; it is judged all the same.
TEST_F(CaptureTest, OnlyQueriesOfThisHostsProgramsAreAnswered) {
  const std::string udp = udp4Query(dnsQueryHex("ads.example.org", 1));
  const std::string udp6 = udp6Query(dnsQueryHex("ads.example.org", 28));
  const struct {
    int flags;
    bool answered;
  } records[] = {{0x00, false}, {0x10, false}, {0x01, false}, {0x02, true}, {0x04, true}, {0x16, true}};
  std::vector<std::string> script = {waitFile("policy-installed")};
  std::vector<std::string> sends;  // the records the agent's sends go with, in order
  int port = 40000;
  for (const auto& r : records) {
    script.push_back("addr " + recordWithFlags(r.flags));
    for (const std::string* query : {&udp, &udp6}) script.push_back("packet " + *query);
    // A TCP connection of its own: the SYN passes; the blocked query is
    // withheld and the server reset on the query's own record, whatever it
    // says; only the host's own asker is reset too.
    ++port;
    script.push_back("packet " + tcp4Segment(port, 1000, "02"));
    script.push_back("packet " + tcp4Segment(port, 1001, "18", framed(dnsQueryHex("ads.example.org", 1))));
    // Answers go turned inbound, flagged as carrying valid checksums.
    const std::string answer = recordWithFlags((r.flags & ~0x02) | 0xe0);
    if (r.answered) sends.insert(sends.end(), 2, answer);
    sends.push_back("ok");  // the stand-in's word for the record of the last receive
    sends.push_back(recordWithFlags(r.flags | 0x60));
    if (r.answered) sends.push_back(answer);
  }
  script.push_back(waitFile("never"));
  RunningAgent& agent = start("block", script);
  ASSERT_TRUE(agent.ready) << agent.process.log();
  ASSERT_EQ(agent.post("/policy", R"({"mode":"block","rules":[{"dns_name":"ads.example.org","action":"block"}]})")
                .status,
            200);
  release("policy-installed");
  ASSERT_TRUE(waitUntilHeldAt("never")) << testing::PrintToString(stubLog());

  std::vector<std::string> sentWith;
  for (const std::string& line : sent()) {
    const size_t addr = line.find(" addr=");
    ASSERT_NE(addr, std::string::npos) << line;
    // The stand-in logs the whole record; the part set here is its start.
    sentWith.push_back(line.substr(addr + 6, recordWithFlags(0).size()));
  }
  EXPECT_EQ(sentWith, sends);
  const std::string metrics = agent.get("/metrics").body;
  EXPECT_EQ(metricValue(metrics, "quelvane_dns_blocked_total"), 3.0 * std::size(records));
  EXPECT_EQ(metricValue(metrics, R"(quelvane_dns_answers_total{answer="nxdomain"})"), 6);
  EXPECT_EQ(metricValue(metrics, R"(quelvane_dns_answers_total{answer="reset"})"), 3);
  EXPECT_EQ(metricValue(metrics, "quelvane_dns_answer_failures_total"), 0);
}

// An answer the library refuses to send is counted and logged, at most once
// a minute; its query stays dropped. (Queries of this host's programs: the
// records say outbound.)
TEST_F(CaptureTest, AnswersThatCannotBeSentAreCountedAndLoggedOnce) {
  const std::string query = udp4Query(dnsQueryHex("ads.example.org", 1));
  RunningAgent& agent = start("block", {"addr " + recordWithFlags(0x02), waitFile("policy-installed"),
                                        "send-fail 5", "packet " + query,
                                        "send-fail 5", "packet " + query, waitFile("never")});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  ASSERT_EQ(agent.post("/policy", R"({"mode":"block","rules":[{"dns_name":"example.org","action":"block"}]})")
                .status,
            200);
  release("policy-installed");
  ASSERT_TRUE(waitUntilHeldAt("never")) << testing::PrintToString(stubLog());
  ASSERT_TRUE(eventually([&] {
    return metricValue(agent.get("/metrics").body, "quelvane_dns_answer_failures_total") == 2;
  })) << agent.get("/metrics").body;
  const std::string metrics = agent.get("/metrics").body;
  EXPECT_EQ(metricValue(metrics, R"(quelvane_dns_answers_total{answer="nxdomain"})"), 0);
  EXPECT_EQ(metricValue(metrics, "quelvane_dns_blocked_total"), 2);
  // Both attempts reached the library; nothing else was sent.
  const std::vector<std::string> sends = sent();
  ASSERT_EQ(sends.size(), 2u);
  for (const std::string& line : sends) EXPECT_EQ(line.rfind("send-fail 5 ", 0), 0u) << line;
  const std::string log = agent.process.log();
  const size_t first = log.find(" dns answer failed (1 query left dropped): ");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(" dns answer failed", first + 1), std::string::npos) << log;
}

// Every query on a TCP connection is judged, whatever the segmenting: the
// segment that completes a blocked message is withheld, and the connection
// is reset both ways, the server from the asker's side at the first byte it
// lacks, with the query's own (outbound) record.
TEST_F(CaptureTest, EveryQueryOnATcpConnectionIsJudgedWhateverTheSegmenting) {
  const std::string record =
      "0102030405060708"
      "0000"
      "02"
      "00"
      "a5a5a5a5"
      "07000000"
      "03000000" +
      std::string(2 * 104, 'c');
  const std::string toServer =
      "0102030405060708"
      "0000"
      "62"
      "00"
      "a5a5a5a5"
      "07000000"
      "03000000" +
      std::string(2 * 104, 'c');
  const std::string ads = framed(dnsQueryHex("ads.example.org", 1));
  const std::string www = framed(dnsQueryHex("www.example.org", 1));
  const struct {
    const char* name;
    int port;
    std::vector<std::string> payloads;  // after the SYN numbered 1000
  } shapes[] = {
      {"the length alone, then the message", 40001, {ads.substr(0, 4), ads.substr(4)}},
      {"the message in three segments", 40002, {ads.substr(0, 20), ads.substr(20, 30), ads.substr(50)}},
      {"two pipelined queries, the blocked one second", 40003, {www + ads}},
  };
  std::vector<std::string> script = {"addr " + record, waitFile("policy-installed")};
  for (const auto& shape : shapes) {
    script.push_back("packet " + tcp4Segment(shape.port, 1000, "02"));
    uint32_t seq = 1001;
    for (const std::string& payload : shape.payloads) {
      script.push_back("packet " + tcp4Segment(shape.port, seq, "18", payload));
      seq += static_cast<uint32_t>(payload.size() / 2);
    }
  }
  script.push_back(waitFile("never"));
  RunningAgent& agent = start("block", script);
  ASSERT_TRUE(agent.ready) << agent.process.log();
  ASSERT_EQ(
      agent.post("/policy", R"({"mode":"block","rules":[{"dns_name":"ads.example.org","action":"block"}]})")
          .status,
      200);
  release("policy-installed");
  ASSERT_TRUE(waitUntilHeldAt("never")) << testing::PrintToString(stubLog());

  std::vector<std::string> sends = sent();
  auto next = sends.begin();
  const std::string client = "7f000001", server = "c6336435";
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    // The SYN and every segment before the last pass unchanged.
    std::vector<std::string> passed = {"send " + tcp4Segment(shape.port, 1000, "02") + " addr=ok"};
    uint32_t seq = 1001;
    for (size_t i = 0; i + 1 < shape.payloads.size(); ++i) {
      passed.push_back("send " + tcp4Segment(shape.port, seq, "18", shape.payloads[i]) + " addr=ok");
      seq += static_cast<uint32_t>(shape.payloads[i].size() / 2);
    }
    const uint32_t end = seq + static_cast<uint32_t>(shape.payloads.back().size() / 2);
    ASSERT_GE(sends.end() - next, static_cast<long>(passed.size() + 2)) << testing::PrintToString(sends);
    EXPECT_EQ(std::vector<std::string>(next, next + static_cast<long>(passed.size())), passed);
    next += static_cast<long>(passed.size());
    // Then no completing segment, but a reset of each side.
    const std::string serverLine = *next++, askerLine = *next++;
    ASSERT_EQ(serverLine.rfind("send ", 0), 0u) << serverLine;
    const size_t space = serverLine.find(' ', 5);
    EXPECT_EQ(serverLine.substr(space + 1), "addr=" + toServer) << "the query's record";
    EXPECT_EQ(readSegment(serverLine.substr(5, space - 5)),
              (SentSegment{client, server, shape.port, 53, seq, 500, 0x14}));
    EXPECT_EQ(readSegment(askerLine.substr(5, askerLine.find(' ', 5) - 5)),
              (SentSegment{server, client, 53, shape.port, 500, end, 0x14}));
  }
  EXPECT_EQ(next, sends.end()) << testing::PrintToString(sends);

  const std::string metrics = agent.get("/metrics").body;
  EXPECT_EQ(metricValue(metrics, "quelvane_dns_queries_total"), 4);
  EXPECT_EQ(metricValue(metrics, "quelvane_dns_blocked_total"), 3);
  EXPECT_EQ(metricValue(metrics, R"(quelvane_dns_answers_total{answer="reset"})"), 3);
  EXPECT_EQ(metricValue(metrics, "quelvane_dns_answer_failures_total"), 0);
  EXPECT_EQ(metricValue(metrics, "quelvane_tcp_connections_followed_total"), 3);
  EXPECT_EQ(metricValue(metrics, "quelvane_tcp_connections"), 0);
  EXPECT_EQ(metricValue(metrics, "quelvane_tcp_bytes_held"), 0);
  // Each message is an event of its own, in order: the pipelined allowed
  // query before the blocked one.
  RawConnection stream(agent.port);
  ASSERT_TRUE(stream.send("GET /events/stream?after=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const auto names = [&] {
    std::vector<std::string> out;
    const std::string text = stream.received(), key = "\"dns_name\":\"";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      const size_t from = at + key.size();
      out.push_back(text.substr(from, text.find('"', from) - from));
    }
    return out;
  };
  while (names().size() < 4 && stream.readMore()) {
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"ads.example.org", "ads.example.org", "www.example.org",
                                               "ads.example.org"}))
      << stream.received();
}

// The shapes a query takes to hide its question from a reader that stops at
// fixed positions: IPv6 extension headers, and IP fragments with the
// question in the second. Each is put in a packet, or in fragments, of its own.
struct Shaped {
  std::string name;
  std::vector<std::string> packets;  // hex; more than one: fragments
};
std::vector<Shaped> shapedQueries(const std::string& message, int id) {
  const std::string udp = "c93b0035" + hex(8 + message.size() / 2, 4) + "0000" + message;
  const std::string src6 = "20010db8000000000000000000000010", dst6 = "20010db8000000000000000000000053";
  const auto ipv6 = [&](const std::string& next, const std::string& rest) {
    return "60000000" + hex(rest.size() / 2, 4) + next + "40" + src6 + dst6 + rest;
  };
  const std::string options = "1100010400000000";  // next: UDP; a PadN option
  const std::string ident = hex(static_cast<size_t>(0x5000 + id), 8);
  // The UDP header and the DNS header's first half in the first fragment.
  const std::string head = udp.substr(0, 32), tail = udp.substr(32);
  const auto ipv4 = [&](const std::string& flags, const std::string& data) {
    return "4500" + hex(20 + data.size() / 2, 4) + ident.substr(4) + flags + "4011" + "0000" + "7f000001" +
           "c6336435" + data;
  };
  return {
      {"hop-by-hop", {ipv6("00", options + udp)}},
      {"destination options", {ipv6("3c", options + udp)}},
      {"atomic fragment", {ipv6("2c", "11000000" + ident + udp)}},
      {"two IPv6 fragments", {ipv6("2c", "11000001" + ident + head), ipv6("2c", "11000010" + ident + tail)}},
      {"two IPv4 fragments", {ipv4("2000", head), ipv4("0002", tail)}},
  };
}

// A query for a blocked name gets past in none of the shapes: it is dropped,
// fragments and all, and answered as its rule says; a query for another name
// passes in each, every fragment with its own address record.
TEST_F(CaptureTest, ExtensionHeadersAndFragmentsAreReadAsTheReceiverReadsThem) {
  const std::vector<Shaped> blocked = shapedQueries(dnsQueryHex("x.ads.example.org", 1), 1);
  const std::vector<Shaped> allowed = shapedQueries(dnsQueryHex("www.example.org", 1), 2);
  std::vector<std::string> script = {waitFile("policy-installed")};
  int record = 0;
  // Records told apart by their first byte, all outbound: queries of this
  // host's programs.
  const auto recordHex = [](int n) {
    return hex(static_cast<size_t>(n), 2) + std::string(2 * 9, '0') + "02" + std::string(2 * 117, '0');
  };
  for (const std::vector<Shaped>* shapes : {&blocked, &allowed}) {
    for (const Shaped& s : *shapes) {
      for (const std::string& p : s.packets) {
        script.push_back("addr " + recordHex(++record));
        script.push_back("packet " + p);
      }
    }
  }
  // The held fragments of the last datagram, passed after its last packet.
  script.push_back("addr " + recordHex(99));
  script.push_back("packet " + icmpEcho(9));
  script.push_back(waitFile("never"));
  RunningAgent& agent = start("block", script);
  ASSERT_TRUE(agent.ready) << agent.process.log();
  ASSERT_EQ(
      agent.post("/policy", R"({"mode":"block","rules":[{"dns_name":"ads.example.org","action":"block"}]})")
          .status,
      200);
  release("policy-installed");
  ASSERT_TRUE(waitUntilHeldAt("never")) << testing::PrintToString(stubLog());

  const std::vector<std::string> sends = sent();
  const auto sentWith = [&](const std::string& packet) {
    std::vector<std::string> out;
    for (const std::string& line : sends) {
      if (line.rfind("send " + packet + " ", 0) == 0) out.push_back(line.substr(6 + packet.size()));
    }
    return out;
  };
  record = 0;
  for (const Shaped& s : blocked) {
    for (const std::string& p : s.packets) {
      ++record;
      EXPECT_TRUE(sentWith(p).empty()) << s.name << ": a part of the blocked query passed";
    }
  }
  for (const Shaped& s : allowed) {
    for (const std::string& p : s.packets) {
      const std::vector<std::string> how = sentWith(p);
      ASSERT_EQ(how.size(), 1u) << s.name << ": " << testing::PrintToString(sends);
      // The last packet received is sent with the record of that receive.
      ++record;
      EXPECT_TRUE(how[0] == "addr=" + recordHex(record) || (how[0] == "addr=ok" && &p == &s.packets.back()))
          << s.name << ": " << how[0];
    }
  }
  const std::string metrics = agent.get("/metrics").body;
  EXPECT_EQ(metricValue(metrics, R"(quelvane_dns_answers_total{answer="nxdomain"})"), 5) << metrics;
  EXPECT_EQ(metricValue(metrics, R"(quelvane_reassembly_datagrams_total{outcome="whole"})"), 4) << metrics;
  EXPECT_EQ(metricValue(metrics, "quelvane_reassembly_held_datagrams"), 0) << metrics;
  EXPECT_EQ(metricValue(metrics, "quelvane_reassembly_held_bytes"), 0) << metrics;
  EXPECT_EQ(metricValue(metrics, "quelvane_dns_blocked_total"), 5) << metrics;
  // Every answer names the blocked question.
  const std::string wanted = dnsQueryHex("x.ads.example.org", 1).substr(24);
  int answers = 0;
  for (const std::string& line : sends) answers += line.find(wanted) != std::string::npos ? 1 : 0;
  EXPECT_EQ(answers, 5);
}

// A query the agent cannot read as far as its policy's blocking looks does
// not pass in block mode; with no rule on names, one whose question alone
// is unreadable does.
TEST_F(CaptureTest, UnreadableQueriesAreDroppedWhenThePolicyLooksThatFar) {
  std::string chain;
  for (int i = 0; i < 9; ++i) chain += "3c00010400000000";
  chain[chain.size() - 16] = '1';
  chain[chain.size() - 15] = '1';
  const std::string udp = "c93b0035000c0000" + std::string("12340000");
  const std::string tooLong = "60000000" + hex((chain.size() + udp.size()) / 2, 4) + "3c40" +
                              "20010db8000000000000000000000010" + "20010db8000000000000000000000053" +
                              chain + udp;
  const std::string noQuestion = udpTo(53, 53);
  RunningAgent& agent = start(
      "block", {waitFile("policy-installed"), "packet " + tooLong, "packet " + noQuestion,
                waitFile("address-policy"), "packet " + tooLong, "packet " + noQuestion, waitFile("never")});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  ASSERT_EQ(
      agent.post("/policy", R"({"mode":"block","rules":[{"dns_name":"ads.example.org","action":"block"}]})")
          .status,
      200);
  release("policy-installed");
  ASSERT_TRUE(waitUntilHeldAt("address-policy")) << testing::PrintToString(stubLog());
  EXPECT_TRUE(sent().empty()) << testing::PrintToString(sent());
  ASSERT_EQ(
      agent.post("/policy", R"({"mode":"block","rules":[{"dst":"198.51.100.9","action":"block"}]})").status,
      200);
  release("address-policy");
  ASSERT_TRUE(waitUntilHeldAt("never")) << testing::PrintToString(stubLog());
  EXPECT_EQ(sent(), std::vector<std::string>{"send " + noQuestion + " addr=ok"});
  const std::string metrics = agent.get("/metrics").body;
  EXPECT_EQ(metricValue(metrics, R"(quelvane_unreadable_packets_total{reason="ext_headers"})"), 2) << metrics;
  EXPECT_EQ(metricValue(metrics, R"(quelvane_unreadable_packets_total{reason="question"})"), 1) << metrics;
}

// A TCP segment put in IP fragments is judged as the segment: a blocked
// query pipelined second behind an allowed one, in a segment cut into two
// IPv4 fragments, passes in neither fragment, and its connection is reset.
TEST_F(CaptureTest, AFragmentedTcpSegmentIsFollowedAsAWholeSegment) {
  const std::string record = std::string(2 * 10, '0') + "02" + std::string(2 * 117, '0');
  const std::string syn = tcp4Segment(40004, 1000, "02");
  const std::string segment =
      tcp4Segment(40004, 1001, "18", framed(dnsQueryHex("www.example.org", 1)) +
                                          framed(dnsQueryHex("ads.example.org", 1)));
  // The TCP header and 4 bytes in the first fragment, the rest at offset 24.
  const std::string transport = segment.substr(40);
  const auto fragment = [&](const std::string& flags, const std::string& data) {
    return "4500" + hex(20 + data.size() / 2, 4) + "1234" + flags + "4006" + "0000" + "7f000001" + "c6336435" +
           data;
  };
  const std::string first = fragment("2000", transport.substr(0, 48));
  const std::string second = fragment("0003", transport.substr(48));
  RunningAgent& agent = start("block", {"addr " + record, waitFile("policy-installed"), "packet " + syn,
                                        "packet " + first, "packet " + second, waitFile("never")});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  ASSERT_EQ(
      agent.post("/policy", R"({"mode":"block","rules":[{"dns_name":"ads.example.org","action":"block"}]})")
          .status,
      200);
  release("policy-installed");
  ASSERT_TRUE(waitUntilHeldAt("never")) << testing::PrintToString(stubLog());

  const std::vector<std::string> sends = sent();
  EXPECT_EQ(sends.front(), "send " + syn + " addr=ok");
  for (const std::string& line : sends) {
    EXPECT_NE(line.rfind("send " + first, 0), 0u) << "the first fragment passed";
    EXPECT_NE(line.rfind("send " + second, 0), 0u) << "the second fragment passed";
  }
  const std::string metrics = agent.get("/metrics").body;
  EXPECT_EQ(metricValue(metrics, R"(quelvane_reassembly_datagrams_total{outcome="whole"})"), 1) << metrics;
  EXPECT_EQ(metricValue(metrics, "quelvane_dns_blocked_total"), 1) << metrics;
  EXPECT_EQ(metricValue(metrics, R"(quelvane_dns_answers_total{answer="reset"})"), 1) << metrics;
}

// A message on a followed TCP connection whose question cannot be read (here
// a response, sent to the server) is held to the same rule as a UDP query:
// not passed while a blocking rule looks at names, its connection reset;
// passed under a policy that blocks by addresses only.
TEST_F(CaptureTest, AnUnreadableTcpMessageIsDroppedWhenThePolicyLooksThatFar) {
  const std::string record = std::string(2 * 10, '0') + "02" + std::string(2 * 117, '0');
  std::string response = dnsQueryHex("ads.example.org", 1);
  response.replace(4, 2, "81");  // QR: a response, no question to read
  const auto connection = [&](int port) {
    return std::vector<std::string>{tcp4Segment(port, 1000, "02"), tcp4Segment(port, 1001, "18", framed(response))};
  };
  const std::vector<std::string> first = connection(40005), second = connection(40006);
  RunningAgent& agent =
      start("block", {"addr " + record, waitFile("policy-installed"), "packet " + first[0], "packet " + first[1],
                      waitFile("address-policy"), "packet " + second[0], "packet " + second[1], waitFile("never")});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  ASSERT_EQ(
      agent.post("/policy", R"({"mode":"block","rules":[{"dns_name":"ads.example.org","action":"block"}]})")
          .status,
      200);
  release("policy-installed");
  ASSERT_TRUE(waitUntilHeldAt("address-policy")) << testing::PrintToString(stubLog());
  for (const std::string& line : sent()) EXPECT_NE(line.rfind("send " + first[1], 0), 0u) << "the message passed";
  ASSERT_EQ(
      agent.post("/policy", R"({"mode":"block","rules":[{"dst":"198.51.100.9","action":"block"}]})").status,
      200);
  release("address-policy");
  ASSERT_TRUE(waitUntilHeldAt("never")) << testing::PrintToString(stubLog());
  const std::vector<std::string> sends = sent();
  EXPECT_NE(std::find(sends.begin(), sends.end(), "send " + second[1] + " addr=ok"), sends.end())
      << testing::PrintToString(sends);
  const std::string metrics = agent.get("/metrics").body;
  EXPECT_EQ(metricValue(metrics, R"(quelvane_unreadable_packets_total{reason="question"})"), 1) << metrics;
}

// The owners of packets: the stand-in's flow layer reports flows with a
// process id, and the agent names each judged packet that a program of this
// host sent after its flow's process, whichever of the two came first.
class OwnerTest : public CaptureTest {
 protected:
  // A UDP query for `name` from 127.0.0.1:`srcPort` to 198.51.100.53:53.
  static std::string queryFrom(int srcPort, const std::string& name) {
    const std::string message = dnsQueryHex(name, 1);
    return ipv4Packet(
        17, 53,
        hex(static_cast<size_t>(srcPort), 4) + "0035" + hex(8 + message.size() / 2, 4) + "0000" + message);
  }
  // The flow-layer line for that query's flow, of process `pid` (see the
  // stand-in's script lines).
  static std::string flow(const std::string& event, const std::string& pid, int srcPort, int endpoint) {
    return "flow " + event + " " + pid + " 17 127.0.0.1 " + std::to_string(srcPort) + " 198.51.100.53 53 " +
           std::to_string(endpoint);
  }
  std::string touch(const std::string& name) const { return "touch " + agentPath(dir_ / name); }

  RunningAgent& startWithEvents(const std::string& mode, std::vector<std::string> script) {
    script.insert(script.begin(), "flow log " + agentPath(dir_ / "flow-log"));
    return start(mode, script, "fake_divert", {{"QUELVANE_EVENT_FILE", agentPath(dir_ / "events.jsonl")}});
  }
  // The event file's DNS events by name, once it holds `count` of them.
  std::map<std::string, boost::json::object> dnsEvents(size_t count) const {
    std::map<std::string, boost::json::object> out;
    eventually([&] {
      out.clear();
      std::ifstream in(dir_ / "events.jsonl");
      for (std::string line; std::getline(in, line);) {
        const boost::json::object e = boost::json::parse(line).as_object();
        if (e.contains("dns_name")) out[std::string(e.at("dns_name").as_string())] = e;
      }
      return out.size() >= count;
    });
    return out;
  }
  static std::string fileName(const boost::json::object& e) {
    if (!e.contains("process")) return "";
    const std::string path(e.at("process").as_string());
    std::string name = path.substr(path.find_last_of(agentIsWindows() ? "\\/" : "/") + 1);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
  }
  // What the stand-in's flow layer did.
  std::string flowLog() const {
    std::ifstream in(dir_ / "flow-log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string agentFile() { return agentIsWindows() ? "quelvane.exe" : "quelvane"; }
};

// Flow before packet, packet before flow, a flow that never comes and a
// packet behind waiting ones: each named as its flow says, none stalling
// the others, in both the mode that holds packets and the one that copies.
TEST_F(OwnerTest, PacketsAndFlowsJoinInEitherOrder) {
  for (const std::string mode : {"block", "monitor"}) {
    SCOPED_TRACE(mode);
    const std::string before = queryFrom(40001, "before.example"), after = queryFrom(40002, "after.example"),
                      never = queryFrom(40003, "never.example"), behind = queryFrom(40001, "behind.example");
    RunningAgent& agent =
        startWithEvents(mode, {
                                  flow("established", "self", 40001, 1),
                                  "flow " + touch("flow-1"),
                                  "addr " + recordWithFlags(0x02),
                                  waitFile("flow-1"),
                                  "packet " + before,
                                  "packet " + after,   // its flow comes only once it waits
                                  "packet " + never,   // no flow ever
                                  "packet " + behind,  // of a known flow, behind two that wait
                                  touch("parked"),
                                  "flow " + waitFile("parked"),
                                  flow("established", "self", 40002, 2),
                                  waitFile("never"),
                              });
    ASSERT_TRUE(agent.ready) << agent.process.log();
    const auto events = dnsEvents(4);
    ASSERT_EQ(events.size(), 4u) << agent.process.log();
    const auto& first = events.at("before.example");
    ASSERT_TRUE(first.contains("pid")) << boost::json::serialize(first) << "\n"
                                       << flowLog() << agent.process.log();
    EXPECT_NE(first.at("pid"), 0);
    EXPECT_EQ(fileName(first), agentFile()) << boost::json::serialize(first);
    for (const char* name : {"after.example", "behind.example"}) {
      EXPECT_EQ(events.at(name).contains("pid") ? events.at(name).at("pid") : nullptr, first.at("pid"))
          << name;
      EXPECT_EQ(events.at(name).at("process"), first.at("process")) << name;
    }
    EXPECT_FALSE(events.at("never.example").contains("pid"))
        << boost::json::serialize(events.at("never.example"));
    EXPECT_FALSE(events.at("never.example").contains("process"));
    // The packet behind the waiting ones was judged before either.
    const auto seq = [&](const char* name) { return events.at(name).at("seq").as_int64(); };
    EXPECT_LT(seq("before.example"), seq("behind.example"));
    EXPECT_LT(seq("behind.example"), seq("after.example"));
    EXPECT_LT(seq("behind.example"), seq("never.example"));

    if (mode == "block") {
      // Every packet passes, the waiting ones once judged.
      ASSERT_TRUE(eventually([&] { return sent().size() == 4; })) << testing::PrintToString(sent());
      const auto sends = sent();
      EXPECT_EQ(sends[0], "send " + before + " addr=ok");
      EXPECT_EQ(sends[1], "send " + behind + " addr=ok");
      EXPECT_EQ(std::set<std::string>(sends.begin() + 2, sends.end()),
                (std::set<std::string>{"send " + after + " addr=ok", "send " + never + " addr=ok"}));
    } else {
      EXPECT_TRUE(sent().empty()) << testing::PrintToString(sent());
    }
    std::error_code ignored;
    agent_.reset();
    for (const char* f : {"log", "flow-log", "events.jsonl", "flow-1", "parked"})
      fs::remove(dir_ / f, ignored);
  }
}

// A local port that another process reuses is named after the new process,
// even when the old flow's deletion is reported after the new flow.
TEST_F(OwnerTest, APortReusedByAnotherProcessNamesTheNewOwner) {
  // Another process that the agent can read: the test itself on Linux, one
  // of wine's own under wine.
  const std::string other =
      agentIsWindows() ? "services.exe" : fs::read_symlink("/proc/self/exe").filename().string();
  RunningAgent& agent =
      startWithEvents("block", {
                                   flow("established", "self", 40010, 10),
                                   "flow " + touch("old-flow"),
                                   "flow " + waitFile("old-judged"),
                                   flow("deleted", "self", 40010, 10),
                                   flow("established", "image:" + other, 40010, 11),
                                   // Late news of the old flow again: it must not take the new one with it.
                                   flow("deleted", "self", 40010, 10),
                                   "flow " + touch("new-flow"),
                                   "addr " + recordWithFlags(0x02),
                                   waitFile("old-flow"),
                                   "packet " + queryFrom(40010, "old.example"),
                                   touch("old-judged"),
                                   waitFile("new-flow"),
                                   "packet " + queryFrom(40010, "new.example"),
                                   waitFile("never"),
                               });
  ASSERT_TRUE(agent.ready) << agent.process.log();
  const auto events = dnsEvents(2);
  ASSERT_EQ(events.size(), 2u) << agent.process.log();
  EXPECT_EQ(fileName(events.at("old.example")), agentFile())
      << boost::json::serialize(events.at("old.example"));
  const auto& fresh = events.at("new.example");
  ASSERT_TRUE(fresh.contains("pid")) << boost::json::serialize(fresh);
  EXPECT_NE(fresh.at("pid"), events.at("old.example").at("pid"));
  std::string lower = other;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(fileName(fresh), lower) << boost::json::serialize(fresh);
}

// Under wine: a service of the test's own run by wine's service control
// manager, from the stand-in service host (svchost.exe) copied into
// `folder`. It is registered as `name` and started at once, and stopped and
// deleted when the object goes, whatever the test's outcome; one of that
// name left behind by an earlier run is removed first.
class WineService {
 public:
  WineService(std::string name, const fs::path& folder) : name_(std::move(name)) {
    const char* program = std::getenv("QUELVANE_WINDOWS_DNS_SERVICE");
    if (!program || !*program) {
      failure_ = "QUELVANE_WINDOWS_DNS_SERVICE (the stand-in svchost.exe) is not set";
      return;
    }
    fs::create_directories(folder);
    image_ = folder / "svchost.exe";
    fs::copy_file(program, image_, fs::copy_options::overwrite_existing);
    const fs::path pidFile = folder / "pid";
    remove();
    created_ = true;
    const netns::CommandResult created =
        wine({"sc", "create", name_, "binPath=", agentPath(image_) + " " + name_ + " " + agentPath(pidFile),
              "start=", "demand"});
    if (created.status != 0) {
      failure_ = "sc create " + name_ + ": " + created.output;
      return;
    }
    const netns::CommandResult started = wine({"net", "start", name_});
    if (started.status != 0) {
      failure_ = "net start " + name_ + ": " + started.output;
      return;
    }
    // The host writes its process id once it has told the manager it runs.
    eventually([&] {
      std::ifstream in(pidFile);
      return static_cast<bool>(in >> pid_);
    });
    if (pid_ == 0) failure_ = name_ + " wrote no process id to " + pidFile.string();
  }
  ~WineService() {
    if (created_) remove();
  }
  WineService(const WineService&) = delete;
  WineService& operator=(const WineService&) = delete;

  const std::string& failure() const { return failure_; }  // empty when it runs
  uint32_t pid() const { return pid_; }
  const fs::path& image() const { return image_; }

 private:
  static netns::CommandResult wine(std::vector<std::string> args) {
    args.insert(args.begin(), netns::kWine);
    return netns::runWine(args);
  }
  // Stops and deletes the service; either fails harmlessly when there is
  // nothing to stop or delete.
  void remove() {
    wine({"net", "stop", name_});
    wine({"sc", "delete", name_});
  }

  std::string name_;
  fs::path image_;
  uint32_t pid_ = 0;
  bool created_ = false;
  std::string failure_;
};

// The DNS Client service's host: a query whose flow belongs to the process
// that the service manager runs as "Dnscache" names the service beside that
// svchost.exe and its user; the same program running another service, and
// the agent itself, are named without it.
TEST_F(OwnerTest, TheDnsClientServiceIsNamed) {
  if (!agentIsWindows()) GTEST_SKIP() << "the DNS Client service is a Windows service";
  const WineService dnsClient("Dnscache", dir_ / "dnscache");
  ASSERT_EQ(dnsClient.failure(), "");
  const WineService otherHost("quelvane-test-host", dir_ / "other-host");
  ASSERT_EQ(otherHost.failure(), "");
  ASSERT_NE(dnsClient.pid(), otherHost.pid());

  RunningAgent& agent =
      startWithEvents("block", {
                                   flow("established", std::to_string(dnsClient.pid()), 40030, 30),
                                   flow("established", std::to_string(otherHost.pid()), 40031, 31),
                                   flow("established", "self", 40032, 32),
                                   "flow " + touch("flows"),
                                   "addr " + recordWithFlags(0x02),
                                   waitFile("flows"),
                                   "packet " + queryFrom(40030, "service.example"),
                                   "packet " + queryFrom(40031, "other-host.example"),
                                   "packet " + queryFrom(40032, "agent.example"),
                                   waitFile("never"),
                               });
  ASSERT_TRUE(agent.ready) << agent.process.log();
  const auto events = dnsEvents(3);
  ASSERT_EQ(events.size(), 3u) << flowLog() << agent.process.log();
  const auto& service = events.at("service.example");
  const auto& other = events.at("other-host.example");
  const auto& self = events.at("agent.example");
  ASSERT_TRUE(service.contains("pid")) << boost::json::serialize(service) << "\n" << flowLog();
  EXPECT_EQ(service.at("pid"), dnsClient.pid());
  EXPECT_EQ(service.at("process"), boost::json::value(agentPath(dnsClient.image())))
      << boost::json::serialize(service);
  EXPECT_EQ(service.contains("service") ? service.at("service") : nullptr, "Dnscache")
      << boost::json::serialize(service);
  // The services run as the user wine runs everything as, the agent too.
  ASSERT_TRUE(self.contains("user")) << boost::json::serialize(self);
  EXPECT_NE(self.at("user"), "");
  EXPECT_EQ(service.at("user"), self.at("user")) << boost::json::serialize(service);

  ASSERT_TRUE(other.contains("pid")) << boost::json::serialize(other);
  EXPECT_EQ(other.at("pid"), otherHost.pid());
  EXPECT_EQ(other.at("process"), boost::json::value(agentPath(otherHost.image())));
  EXPECT_FALSE(other.contains("service")) << boost::json::serialize(other);
  EXPECT_EQ(fileName(self), agentFile()) << boost::json::serialize(self);
  EXPECT_FALSE(self.contains("service")) << boost::json::serialize(self);
}

// A library without the flow layer: packets are judged as before, without
// owners, and the agent says so once.
TEST_F(OwnerTest, WithoutTheFlowLayerPacketsGoOnWithoutOwners) {
  const std::string query = queryFrom(40020, "plain.example");
  RunningAgent& agent = startWithEvents(
      "block", {"flow-open-fail 87", "addr " + recordWithFlags(0x02), "packet " + query, waitFile("never")});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  ASSERT_TRUE(waitUntilHeldAt("never")) << testing::PrintToString(stubLog());
  EXPECT_EQ(sent(), std::vector<std::string>{"send " + query + " addr=ok"});
  const auto events = dnsEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events.at("plain.example").contains("pid"));
  EXPECT_EQ(captureFields(agent.status()), captureFields(true, true, "windivert", ""));
  const std::string log = agent.process.log();
  const std::string line = " packet owners unavailable: the flow layer did not open: ";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

}  // namespace
}  // namespace quelvane::e2e
