#include "guard/event_log.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "guard/json_writer.hpp"

namespace quelvane {
namespace {

// Event number n: its number in SrcPort, and texts that make the JSON of
// neighbouring events differ (and one non-SSO string).
Event numbered(int64_t n) {
  Event e;
  e.TS = 1.7e9 + static_cast<double>(n) / 8;
  e.Direction = n % 2 ? "inbound" : "outbound";
  e.Src = "192.0.2." + std::to_string(n % 256);
  e.Dst = "2001:db8:aaaa:bbbb:cccc:dddd:eeee:" + std::to_string(n % 10000);
  e.Protocol = n % 3 ? "icmp" : "";
  e.SrcPort = n;
  e.Type = 8;
  e.Action = "allow";
  e.Provider = "windivert";
  e.Rule = n % 5 ? "" : "rule-<" + std::to_string(n) + ">";
  return e;
}

std::vector<Event> numberedRange(int64_t from, int64_t to) {
  std::vector<Event> out;
  for (int64_t n = from; n <= to; ++n) out.push_back(numbered(n));
  return out;
}

std::vector<Event> contents(const EventLog::View& view) {
  std::vector<Event> out;
  view.forEach([&out](const Event& e) { out.push_back(e); });
  return out;
}

// After n appends the log holds the newest min(n, 1000), oldest first, and
// its JSON is exactly the list's. The counts straddle block boundaries and
// the capacity.
TEST(EventLog, KeepsTheNewestThousandInOrder) {
  for (const int64_t n : {0, 1, 49, 50, 51, 999, 1000, 1001, 1049, 1050, 1051, 2345}) {
    SCOPED_TRACE(n);
    EventLog log;
    for (int64_t i = 1; i <= n; ++i) log.append(numbered(i));
    const std::vector<Event> want = numberedRange(std::max<int64_t>(1, n - 999), n);
    EXPECT_EQ(log.size(), want.size());
    const EventLog::View view = log.view();
    EXPECT_EQ(view.size(), want.size());
    EXPECT_EQ(contents(view), want);
    // Twice: the second encoding reuses what the first one cached.
    EXPECT_EQ(toJson(view), toJson(want));
    EXPECT_EQ(toJson(view), toJson(want));
  }
}

// A view keeps what the log held when it was taken, while the log goes on
// past the view's blocks (which must not be reused under it) and is emptied.
TEST(EventLog, ViewsStayUnchanged) {
  EventLog log;
  for (int64_t i = 1; i <= 1020; ++i) log.append(numbered(i));
  const EventLog::View early = log.view();
  const std::string earlyJson = toJson(early);  // caches its full blocks
  for (int64_t i = 1021; i <= 4000; ++i) log.append(numbered(i));
  const EventLog::View late = log.view();

  EXPECT_EQ(contents(early), numberedRange(21, 1020));
  EXPECT_EQ(toJson(early), earlyJson);
  EXPECT_EQ(contents(late), numberedRange(3001, 4000));
  EXPECT_EQ(toJson(late), toJson(numberedRange(3001, 4000)));

  log.clear();
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(toJson(log.view()), "[]");
  EXPECT_EQ(contents(late), numberedRange(3001, 4000));
  log.append(numbered(7));
  EXPECT_EQ(contents(log.view()), numberedRange(7, 7));
}

// One writer appends while readers take views (under the owner's lock, as
// State does) and read and encode them without it: each view is a run of
// consecutive events ending no earlier than the newest one the reader had
// seen. Run under ThreadSanitizer this also checks the handover of blocks
// between the writer and the readers.
TEST(EventLog, ReadersSeeConsistentViewsWhileAppending) {
  EventLog log;
  std::mutex owner;
  constexpr int64_t kEvents = 20'000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int64_t i = 1; i <= kEvents; ++i) {
      std::lock_guard lock(owner);
      log.append(numbered(i));
    }
    done = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      int64_t newestSeen = 0;
      for (int round = 0; !done || round < 3; ++round) {
        EventLog::View view;
        {
          std::lock_guard lock(owner);
          view = log.view();
        }
        const std::vector<Event> got = contents(view);
        bool ok = got.empty() ? newestSeen == 0 : got.back().SrcPort >= newestSeen;
        for (size_t i = 1; i < got.size(); ++i) ok = ok && got[i].SrcPort == got[i - 1].SrcPort + 1;
        ok = ok && got.size() == std::min<size_t>(1000, got.empty() ? 0 : got.back().SrcPort);
        ok = ok && toJson(view) == toJson(got);
        if (!ok) ++failures;
        if (!got.empty()) newestSeen = got.back().SrcPort;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quelvane
