// The event file (QUELVANE_EVENT_FILE) end to end: its lines are the event
// stream's, it is rotated by size, reopened on SIGHUP, and a disk that
// cannot take the lines never holds up the capture.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>

#include "../temp_folder.hpp"
#include "agent_fixture.hpp"

namespace quelvane::e2e {
namespace {

namespace fs = std::filesystem;

using testing_support::contentsOf;

// The lines of `text`, empty ones (the stream's heartbeats) left out.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

uint64_t seqOf(const std::string& line) { return boost::json::parse(line).at("seq").to_number<uint64_t>(); }

// The lines of a chunked GET /events/stream answer received so far.
std::vector<std::string> streamLines(const std::string& received) {
  std::string body;
  size_t pos = received.find("\r\n\r\n");
  if (pos == std::string::npos) return {};
  pos += 4;
  for (;;) {
    const size_t eol = received.find("\r\n", pos);
    if (eol == std::string::npos) break;
    const size_t size = std::stoul(received.substr(pos, eol - pos), nullptr, 16);
    if (size == 0 || received.size() < eol + 2 + size + 2) break;
    body.append(received, eol + 2, size);
    pos = eol + 2 + size + 2;
  }
  return linesOf(body);
}

class EventFileTest : public testing_support::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    file_ = dir_ / "events.json";
  }

  std::unique_ptr<RunningAgent> start(std::map<std::string, std::string> env = {},
                                      const std::string& mode = "disabled",
                                      std::optional<std::string> agentDir = std::nullopt) {
    env.emplace("QUELVANE_EVENT_FILE", agentPath(file_));
    auto agent = std::make_unique<RunningAgent>(std::vector<std::string>{"-mode", mode}, std::move(env),
                                                std::move(agentDir));
    EXPECT_TRUE(agent->ready) << agent->process.log();
    return agent;
  }

  // Waits until the file's last line has seq `seq`.
  bool waitForSeq(const fs::path& file, uint64_t seq) {
    return eventually([&] {
      const auto lines = linesOf(contentsOf(file));
      return !lines.empty() &&
             lines.back().find(",\"seq\":" + std::to_string(seq) + "}") != std::string::npos;
    });
  }

  fs::path file_;
};

TEST_F(EventFileTest, EveryLineIsTheStreamsLine) {
  auto agent = start();
  RawConnection stream(agent->port);
  ASSERT_TRUE(stream.send("GET /events/stream?after=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(stream.readUntil("\r\n\r\n"));

  // Verdicts of every kind, and a clear in the middle: the file, like the
  // stream, keeps every event recorded.
  constexpr int kEvents = 30;
  for (int i = 1; i <= kEvents; ++i) {
    if (i == 10) {
      ASSERT_EQ(
          agent->post("/policy", R"({"mode":"block","rules":[{"dst":"8.8.8.8","action":"block"}]})").status,
          200);
    }
    if (i == 20) {
      ASSERT_EQ(agent->post("/events/clear").status, 200);
    }
    ASSERT_EQ(agent->post("/mock-event").status, 200);
  }
  ASSERT_TRUE(stream.readUntil(",\"seq\":" + std::to_string(kEvents) + "}\n"));
  ASSERT_TRUE(waitForSeq(file_, kEvents)) << contentsOf(file_);

  const auto fromStream = streamLines(stream.received());
  const auto fromFile = linesOf(contentsOf(file_));
  ASSERT_EQ(fromStream.size(), static_cast<size_t>(kEvents));
  EXPECT_EQ(fromFile, fromStream);

  // A restart appends to the file, after the half line that a crash in the
  // middle of a write would leave.
  agent->process.interrupt();
  ASSERT_EQ(agent->process.waitExit(), 0);
  std::ofstream(file_, std::ios::binary | std::ios::app) << "{\"ts\":17";
  agent = start();
  ASSERT_EQ(agent->post("/mock-event").status, 200);
  ASSERT_TRUE(eventually([&] { return linesOf(contentsOf(file_)).size() == kEvents + 2; }))
      << contentsOf(file_);
  const auto after = linesOf(contentsOf(file_));
  EXPECT_EQ(after[kEvents], "{\"ts\":17");
  EXPECT_EQ(seqOf(after.back()), 1u);
  EXPECT_EQ(metricValue(agent->get("/metrics").body, "quelvane_event_file_dropped_total"), 0);
}

// Rotation keeps exactly the number of old files asked for, each within the
// size, and loses no line between them.
TEST_F(EventFileTest, RotationBySizeKeepsTheConfiguredOldFiles) {
  constexpr uint64_t kMaxBytes = 1000;  // four to five lines
  constexpr int kEvents = 40;
  for (const unsigned keep : {2u, 0u}) {
    SCOPED_TRACE(keep);
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
    auto agent = start({{"QUELVANE_EVENT_FILE_MAX_BYTES", std::to_string(kMaxBytes)},
                        {"QUELVANE_EVENT_FILE_KEEP", std::to_string(keep)}});
    for (int i = 0; i < kEvents; ++i) ASSERT_EQ(agent->post("/mock-event").status, 200);
    ASSERT_TRUE(waitForSeq(file_, kEvents)) << contentsOf(file_);

    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir_)) files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    std::vector<std::string> expected = {"events.json"};
    for (unsigned n = 1; n <= keep; ++n) expected.push_back("events.json." + std::to_string(n));
    EXPECT_EQ(files, expected);

    // Oldest first, the seqs run on without a gap to the newest.
    std::vector<std::string> lines;
    for (unsigned n = keep; n >= 1; --n) {
      const fs::path old = dir_ / ("events.json." + std::to_string(n));
      EXPECT_LE(fs::file_size(old), kMaxBytes);
      EXPECT_GT(fs::file_size(old) + 300, kMaxBytes) << "a rotated file is full up to a line";
      for (auto& line : linesOf(contentsOf(old))) lines.push_back(line);
    }
    EXPECT_LE(fs::file_size(file_), kMaxBytes);
    for (auto& line : linesOf(contentsOf(file_))) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(seqOf(lines[i]), kEvents - lines.size() + 1 + i);
    EXPECT_EQ(metricValue(agent->get("/metrics").body, "quelvane_event_file_errors_total"), 0);
  }
}

// A rotation that cannot move the file (a folder where the rotated file
// must go) loses no event: the lines go on into the current file, the
// failure is counted and logged once, and the rotation works again once
// the way is clear.
TEST_F(EventFileTest, AFailedRotationKeepsWritingTheCurrentFile) {
  const fs::path blocker = dir_ / "events.json.1";
  fs::create_directory(blocker);
  // Room for eight lines or so, so that one rotation is seen before the next.
  auto agent = start({{"QUELVANE_EVENT_FILE_MAX_BYTES", "2000"}, {"QUELVANE_EVENT_FILE_KEEP", "1"}});
  constexpr int kEvents = 40;  // some four files' worth
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(agent->post("/mock-event").status, 200);
  ASSERT_TRUE(waitForSeq(file_, kEvents)) << contentsOf(file_) << agent->process.log();
  const auto lines = linesOf(contentsOf(file_));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kEvents));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(seqOf(lines[i]), i + 1);
  const std::string metrics = agent->get("/metrics").body;
  EXPECT_GT(metricValue(metrics, "quelvane_event_file_errors_total"), 0);
  EXPECT_EQ(metricValue(metrics, "quelvane_event_file_dropped_total"), 0);
  const std::string log = agent->process.log();
  const std::string report = "until a rotation succeeds";
  EXPECT_NE(log.find(report), std::string::npos) << log;
  EXPECT_EQ(log.find(report), log.rfind(report)) << "logged once:\n" << log;

  // The way cleared: the next rotation moves the whole file aside.
  fs::remove(blocker);
  int events = kEvents;
  ASSERT_TRUE(eventually([&] {
    agent->post("/mock-event");
    ++events;
    return fs::is_regular_file(blocker);
  })) << agent->process.log();
  ASSERT_TRUE(waitForSeq(file_, events)) << contentsOf(file_);
  std::vector<std::string> all = linesOf(contentsOf(blocker));
  for (auto& line : linesOf(contentsOf(file_))) all.push_back(line);
  ASSERT_EQ(all.size(), static_cast<size_t>(events));
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(seqOf(all[i]), i + 1);
  EXPECT_EQ(metricValue(agent->get("/metrics").body, "quelvane_event_file_dropped_total"), 0);
}

// What logrotate does: rename the file away, then SIGHUP.
TEST_F(EventFileTest, HangUpReopensTheFile) {
  if (agentIsWindows()) GTEST_SKIP() << "Windows has no hang-up signal";
  auto agent = start();
  ASSERT_EQ(agent->post("/mock-event").status, 200);
  ASSERT_TRUE(waitForSeq(file_, 1));
  const fs::path rotated = dir_ / "events.json.rotated";
  fs::rename(file_, rotated);
  // Still open: written on by name of the old file until the signal.
  ASSERT_EQ(agent->post("/mock-event").status, 200);
  ASSERT_TRUE(waitForSeq(rotated, 2));
  EXPECT_FALSE(fs::exists(file_));

  agent->process.sendSignal(SIGHUP);
  ASSERT_TRUE(eventually([&] {
    // The reopen happens before the next write: keep recording until one
    // reaches the new file.
    agent->post("/mock-event");
    return fs::exists(file_) && !linesOf(contentsOf(file_)).empty();
  })) << agent->process.log();
  EXPECT_TRUE(agent->process.running());
  const auto old = linesOf(contentsOf(rotated));
  const auto fresh = linesOf(contentsOf(file_));
  // Together, every event once, in order.
  std::vector<uint64_t> seqs;
  for (const auto* lines : {&old, &fresh}) {
    for (const auto& line : *lines) seqs.push_back(seqOf(line));
  }
  for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);
}

// Without an event file a hang-up has nothing to reopen: it is logged, and
// the agent (which a supervisor may not restart after a signal) runs on.
TEST_F(EventFileTest, HangUpWithoutAnEventFileIsIgnored) {
  if (agentIsWindows()) GTEST_SKIP() << "Windows has no hang-up signal";
  RunningAgent agent({"-mode", "disabled"}, {{"QUELVANE_EVENT_FILE", ""}});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  agent.process.sendSignal(SIGHUP);
  ASSERT_TRUE(eventually([&] {
    return agent.process.log().find("hang-up signal ignored") != std::string::npos ||
           !agent.process.running();
  })) << agent.process.log();
  EXPECT_TRUE(agent.process.running()) << agent.process.log();
  EXPECT_EQ(agent.get("/status").status, 200);
  EXPECT_FALSE(fs::exists(file_));
}

// A disk that takes no more lines (a full file system) or does not answer
// at all (a pipe nobody reads, where even the open waits): the capture goes
// on at full pace, every event recorded either reaches the file or is
// counted as dropped, and the failure is logged once.
TEST_F(EventFileTest, AStalledDiskNeverHoldsUpTheCapture) {
  const char* divertDir = std::getenv("QUELVANE_FAKE_DIVERT_DIR");
  if (!divertDir || !*divertDir) GTEST_SKIP() << "QUELVANE_FAKE_DIVERT_DIR is not set";
  constexpr int kPackets = 20000;  // far more than the journal holds
  const std::string echo = "4500001c00004000400100007f000001c63364010800f7ff00010001";
  const std::string library = agentIsWindows() ? "WinDivert.dll" : "libwindivert.so";

  enum class Disk { kFull, kNotAnswering };
  for (const Disk disk : {Disk::kFull, Disk::kNotAnswering}) {
    SCOPED_TRACE(disk == Disk::kFull ? "full" : "not answering");
    const fs::path run = dir_ / (disk == Disk::kFull ? "full" : "pipe");
    fs::create_directories(run / "disk");
    file_ = run / "disk" / "events.json";
    if (disk == Disk::kFull) {
      if (geteuid() != 0) {
        std::cout << "[ SKIPPED  ] a full file system needs root to mount a tmpfs\n";
        continue;
      }
      ASSERT_EQ(mount("quelvane-test", (run / "disk").c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
      // Filled up, save for a few lines.
      {
        std::ofstream fill(run / "disk" / "fill", std::ios::binary);
        const std::string block(4096, 'x');
        while (fill.write(block.data(), block.size()) && fill.flush()) {
        }
      }
      fs::resize_file(run / "disk" / "fill", fs::file_size(run / "disk" / "fill") - 8192);
    } else {
      if (agentIsWindows()) continue;  // a pipe is no file to Windows
      ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
    }
    std::ofstream(run / "script") << "repeat " << kPackets << " " << echo << "\n";
    fs::copy_file(fs::path(divertDir) / library, run / library);
    auto agent = start({{"QUELVANE_FAKE_DIVERT_SCRIPT", agentPath(run / "script")}}, "monitor", run.string());

    // The capture reads every packet while the writer is stuck or failing.
    ASSERT_TRUE(eventually([&] {
      return metricValue(agent->get("/metrics").body, "quelvane_events_recorded_total") == kPackets;
    })) << agent->get("/metrics").body;

    std::thread reader;
    std::atomic<size_t> piped{0};
    if (disk == Disk::kNotAnswering) {
      // Once someone reads, the writer goes on, having lost what the journal
      // could not hold.
      reader = std::thread([&] {
        std::ifstream in(file_);
        for (std::string line; std::getline(in, line);) ++piped;
      });
    }
    double dropped = 0;
    size_t lines = 0;
    const bool accounted = eventually([&] {
      dropped = metricValue(agent->get("/metrics").body, "quelvane_event_file_dropped_total");
      lines = disk == Disk::kFull ? linesOf(contentsOf(file_)).size() : piped.load();
      return dropped + lines == kPackets;
    });
    EXPECT_TRUE(accounted) << dropped << " dropped, " << lines << " written";
    if (disk == Disk::kFull) {
      // As many whole lines as the disk took.
      if (!agentIsWindows()) {
        EXPECT_GT(lines, 0u);
      }
      EXPECT_GT(metricValue(agent->get("/metrics").body, "quelvane_event_file_errors_total"), 0);
      const std::string log = agent->process.log();
      const std::string report = "event file " + agentPath(file_) + ": write ";
      EXPECT_NE(log.find(report), std::string::npos) << log;
      EXPECT_EQ(log.find(report), log.rfind(report)) << "reported once a minute at most:\n" << log;
      // Every line whole, the gaps in seq where lines were dropped.
      uint64_t last = 0;
      for (const auto& line : linesOf(contentsOf(file_))) {
        const uint64_t seq = seqOf(line);
        EXPECT_GT(seq, last);
        last = seq;
      }
    }
    agent->process.interrupt();
    EXPECT_EQ(agent->process.waitExit(), 0);
    if (reader.joinable()) {
      reader.join();
      EXPECT_EQ(piped.load(), lines) << "nothing more once every event is accounted for";
    }
    if (disk == Disk::kFull) umount2((run / "disk").c_str(), MNT_DETACH);
  }
}

}  // namespace
}  // namespace quelvane::e2e
