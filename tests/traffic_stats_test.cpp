#include "guard/traffic_stats.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace quelvane {
namespace {

// The events of name "tN.example" come from program "/bin/tN" of "userN":
// every asked name's count is its program's. Returns the names' total.
uint64_t namesCountedWithTheirPrograms(const TrafficStats::Snapshot& s) {
  uint64_t names = 0;
  for (const auto& n : s.askedNames) {
    names += n.count;
    const std::string id = n.key.substr(1, n.key.find('.') - 1);
    bool found = false;
    for (const auto& p : s.programs) {
      if (p.key != "/bin/t" + id) continue;
      found = true;
      EXPECT_EQ(p.user, "user" + id);
      EXPECT_EQ(p.count, n.count) << n.key;
    }
    EXPECT_TRUE(found) << n.key;
  }
  return names;
}

// A stream with a few heavy keys among many rare ones, against exact counts.
TEST(TopCounter, BoundsHoldAndHeavyKeysSurviveEviction) {
  constexpr size_t k = 64;
  TopCounter top(k, 32);
  std::map<std::string, uint64_t> exact;
  std::mt19937 random(7);
  uint64_t n = 0;
  for (int i = 0; i < 200000; ++i) {
    // One in three events is one of five heavy keys; the rest spread over
    // 50,000 keys, so that the counters are taken over again and again.
    const std::string key = random() % 3 == 0 ? "heavy" + std::to_string(random() % 5)
                                              : "rare" + std::to_string(random() % 50000);
    top.add(key);
    ++exact[key];
    ++n;
  }
  EXPECT_EQ(top.total(), n);
  const auto items = top.items();
  ASSERT_EQ(items.size(), k);
  uint64_t sum = 0;
  for (const auto& item : items) {
    sum += item.count;
    // Every held key is found again (the table stays whole after deletions),
    // and its count brackets the true count within N/k.
    const auto found = top.find(item.key);
    EXPECT_EQ(found.count, item.count) << item.key;
    EXPECT_LE(item.count - item.error, exact[item.key]) << item.key;
    EXPECT_GE(item.count, exact[item.key]) << item.key;
    EXPECT_LE(item.error, n / k) << item.key;
  }
  EXPECT_EQ(sum, n);  // Space-Saving's counters always add up to N
  for (int h = 0; h < 5; ++h) EXPECT_GT(top.find("heavy" + std::to_string(h)).count, 0u) << h;
}

TEST(TopCounter, ExactWhileKeysFitAndLongKeysAreCut) {
  TopCounter top(8, 4);
  for (const char* key : {"a", "b", "a", "abcdef", "abcdXY", "a"}) top.add(key);
  EXPECT_EQ(top.find("a").count, 3u);
  EXPECT_EQ(top.find("a").error, 0u);
  EXPECT_EQ(top.find("b").count, 1u);
  EXPECT_EQ(top.find("abcd").count, 2u);  // both long keys, cut at 4 bytes
  EXPECT_EQ(top.find("zz").count, 0u);
  top.clear();
  EXPECT_EQ(top.find("a").count, 0u);
  EXPECT_TRUE(top.items().empty());
}

Event at(double ts, std::string name = {}, std::string process = {}, std::string user = {}) {
  Event e;
  e.TS = ts;
  e.DnsName = std::move(name);
  e.Process = std::move(process);
  e.User = std::move(user);
  return e;
}

TEST(TrafficStats, BucketsDaysAndWindows) {
  TrafficStats stats;
  const int64_t day = 20000 * 86400LL;  // a UTC midnight
  stats.count(at(day - 5), false);      // yesterday, last minute
  stats.count(at(day + 61.5), true);    // minute 1 of today
  stats.count(at(day + 62), false);
  stats.count(at(day + 125), false);  // minute 2, ten-second bucket 12
  const int64_t now = day + 130;
  const auto s = stats.snapshot(now);
  EXPECT_EQ(s.dayStart, day);
  EXPECT_EQ(s.queriesToday, 3u);
  EXPECT_EQ(s.blocksToday, 1u);
  EXPECT_EQ(s.queriesTotal, 4u);
  EXPECT_EQ(s.blocksTotal, 1u);
  ASSERT_EQ(s.perMinute.allowed.size(), size_t(TrafficStats::kMinutes));
  EXPECT_EQ(s.perMinute.step, 60);
  EXPECT_EQ(s.perMinute.start, (now / 60 - TrafficStats::kMinutes + 1) * 60);
  const auto minute = [&](int64_t t) { return size_t((t - s.perMinute.start) / 60); };
  EXPECT_EQ(s.perMinute.allowed[minute(day - 5)], 1u);
  EXPECT_EQ(s.perMinute.blocked[minute(day + 61)], 1u);
  EXPECT_EQ(s.perMinute.allowed[minute(day + 61)], 1u);
  EXPECT_EQ(s.perMinute.allowed[minute(day + 125)], 1u);
  const auto tens = [&](int64_t t) { return size_t((t - s.perTenSeconds.start) / 10); };
  EXPECT_EQ(s.perTenSeconds.allowed[tens(day + 125)], 1u);
  EXPECT_EQ(s.perTenSeconds.allowed.back(), 0u);  // 130..139: nothing yet

  // A day later the old buckets are gone from the series, not shown again
  // as if they were new, and today's counts start over.
  stats.count(at(day + 86400 + 10), false);
  const auto later = stats.snapshot(day + 86400 + 300);
  uint64_t shown = 0;
  for (size_t i = 0; i < later.perMinute.allowed.size(); ++i)
    shown += later.perMinute.allowed[i] + later.perMinute.blocked[i];
  EXPECT_EQ(shown, 1u);
  EXPECT_EQ(later.queriesToday, 1u);
  // A snapshot on a day without events shows no counts for it.
  EXPECT_EQ(stats.snapshot(day + 3 * 86400).queriesToday, 0u);
}

TEST(TrafficStats, TopListsCoverTwoPeriodsAndNameTheUser) {
  TrafficStats stats;
  const int64_t period = TrafficStats::kGeneration;
  const int64_t t0 = 100000 * period;
  for (int i = 0; i < 3; ++i) stats.count(at(t0 + i, "ads.example", "C:\\app.exe", "alice"), true);
  stats.count(at(t0 + period + 1, "ads.example", "/usr/bin/curl", "bob"), true);
  stats.count(at(t0 + period + 2, "ok.example"), false);
  const auto s = stats.snapshot(t0 + period + 10);
  EXPECT_EQ(s.topSince, t0);
  EXPECT_EQ(s.topEvents, 5u);
  ASSERT_EQ(s.blockedNames.size(), 1u);
  EXPECT_EQ(s.blockedNames[0].key, "ads.example");
  EXPECT_EQ(s.blockedNames[0].count, 4u);  // both periods together
  ASSERT_EQ(s.askedNames.size(), 2u);
  EXPECT_EQ(s.askedNames[0].key, "ads.example");
  ASSERT_EQ(s.programs.size(), 2u);
  EXPECT_EQ(s.programs[0].key, "C:\\app.exe");
  EXPECT_EQ(s.programs[0].user, "alice");
  EXPECT_EQ(s.programs[0].count, 3u);
  EXPECT_EQ(s.programs[1].user, "bob");
  // Two periods on, the first one's counts are gone.
  const auto later = stats.snapshot(t0 + 2 * period + 10);
  ASSERT_EQ(later.blockedNames.size(), 1u);
  EXPECT_EQ(later.blockedNames[0].count, 1u);
  EXPECT_EQ(later.topSince, t0 + period);
  // The document names every part a client reads.
  const std::string json = statsJson(StatsTiles{}, later);
  for (const char* key :
       {"\"tiles\":", "\"per_minute\":", "\"per_ten_seconds\":", "\"blocked_names\":",
        "\"programs\":[{\"count\":1,\"error\":0,\"process\":\"/usr/bin/curl\",\"user\":\"bob\"}]"}) {
    EXPECT_NE(json.find(key), std::string::npos) << key;
  }
}

// The queue between the packet path and the counting: when full it drops
// and says so, it takes events again once emptied, and texts are cut as the
// keys they become.
TEST(TrafficStats, FullQueueDropsAndCountsTheDrops) {
  TrafficStats stats({8, false});
  const int64_t t = 1800000000;
  for (int i = 0; i < 11; ++i) stats.count(at(t, "a.example"), i % 2 == 0);
  EXPECT_EQ(stats.queued(), 8u);
  EXPECT_EQ(stats.dropped(), 3u);
  auto s = stats.snapshot(t + 1);
  EXPECT_EQ(s.queriesTotal, 8u);
  EXPECT_EQ(s.blocksTotal, 4u);
  EXPECT_EQ(s.dropped, 3u);
  EXPECT_EQ(stats.queued(), 0u);
  const std::string json = statsJson(StatsTiles{}, s);
  EXPECT_EQ(json.rfind("{\"dropped_events\":3,", 0), 0u) << json.substr(0, 40);

  // Room again after the snapshot took what was queued; long texts are cut
  // at their key's length, the program key at the whole of its bytes.
  const std::string longName(300, 'n'), longProcess(600, 'p');
  stats.count(at(t, longName, longProcess, "someone"), false);
  stats.count(at(t, longName, "/bin/sh", std::string(600, 'u')), false);
  s = stats.snapshot(t + 1);
  EXPECT_EQ(s.queriesTotal, 10u);
  EXPECT_EQ(s.dropped, 3u);
  ASSERT_EQ(s.askedNames.size(), 2u);
  EXPECT_EQ(s.askedNames[1].key, longName.substr(0, TrafficStats::kNameBytes));
  EXPECT_EQ(s.askedNames[1].count, 2u);
  ASSERT_EQ(s.programs.size(), 2u);
  for (const auto& p : s.programs) {
    EXPECT_EQ(p.key.size() + 1 + p.user.size(), TrafficStats::kProgramBytes) << p.key.substr(0, 10);
  }
}

// Producers on several threads at once, through both queues (one thread
// owns the packet queue, the others share the other one), queues small
// enough to wrap and to fill, the counting thread taking events meanwhile:
// every event is either counted whole (its name, program and user from the
// same event) or dropped.
TEST(TrafficStats, ConcurrentProducersNeitherLoseNorTearEvents) {
  TrafficStats stats({64, true});
  constexpr int kThreads = 4, kEach = 20000;
  const int64_t t = 1800000000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kThreads; ++p) {
    producers.emplace_back([&stats, p, t] {
      const std::string id = std::to_string(p);
      const Event e = at(t, "t" + id + ".example", "/bin/t" + id, "user" + id);
      for (int i = 0; i < kEach; ++i) {
        if (p < 2) {
          stats.countOnPacketThread(e, p % 2 == 0);
        } else {
          stats.count(e, p % 2 == 0);
        }
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& p : producers) p.join();
  const auto s = stats.snapshot(t + 1);
  EXPECT_EQ(s.queriesTotal + s.dropped, uint64_t(kThreads) * kEach);
  ASSERT_EQ(s.askedNames.size(), size_t(kThreads));
  ASSERT_EQ(s.programs.size(), size_t(kThreads));
  for (const auto& n : s.askedNames) EXPECT_EQ(n.error, 0u);
  uint64_t blocked = 0;
  for (const auto& b : s.blockedNames) blocked += b.count;
  EXPECT_EQ(namesCountedWithTheirPrograms(s), s.queriesTotal);
  EXPECT_EQ(blocked, s.blocksTotal);
}

// Without any reader the counting thread takes what the packet path queued.
TEST(TrafficStats, CountingThreadEmptiesTheQueueWithoutReaders) {
  TrafficStats stats({64, true});
  for (int i = 0; i < 40; ++i) stats.countOnPacketThread(at(1800000000, "a.example"), false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (stats.queued() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(stats.queued(), 0u);
  EXPECT_EQ(stats.snapshot(1800000001).queriesTotal, 40u);
}

// A journal appended under its owner's lock, as State does, that the
// figures follow.
struct FollowedJournal {
  std::mutex mu;
  EventJournal journal;
  uint64_t append(const Event& e) {
    std::lock_guard lock(mu);
    return journal.append(e);
  }
  EventJournal::View view() {
    std::lock_guard lock(mu);
    return journal.view();
  }
  TrafficStats::Options options(size_t queueSlots, bool countingThread) {
    return {queueSlots, countingThread, [this] { return view(); }};
  }
};

Event judged(double ts, std::string name, const char* action, std::string rule = {}, std::string list = {}) {
  Event e = at(ts, std::move(name), "/usr/bin/dig", "alice");
  e.Action = action;
  e.Rule = std::move(rule);
  e.List = std::move(list);
  return e;
}

// Events recorded in the journal and events queued count alike, each once
// however many readers come; what the journal let go before any reader came
// is dropped, and counted so.
TEST(TrafficStats, JournalEventsCountOnceAndThoseLetGoAreDropped) {
  FollowedJournal source;
  TrafficStats stats(source.options(64, false));
  const int64_t t = 1800000000;
  source.append(judged(t, "ads.example", "block", "ads", "easylist"));
  source.append(judged(t + 1, "ok.example", "allow"));
  source.append(judged(t + 2, "dry.example", "block-dry-run", "ads"));
  stats.count(at(t + 3, {}, "/usr/bin/dig", "alice"), false);  // not recorded, queued
  auto s = stats.snapshot(t + 10);
  EXPECT_EQ(s.queriesTotal, 4u);
  EXPECT_EQ(s.blocksTotal, 1u);  // a dry run passed
  ASSERT_EQ(s.lists.size(), 1u);
  EXPECT_EQ(s.lists[0].key, "easylist");
  ASSERT_EQ(s.rules.size(), 1u);
  EXPECT_EQ(s.rules[0].count, 2u);
  ASSERT_EQ(s.programs.size(), 1u);
  EXPECT_EQ(s.programs[0].count, 4u);
  stats.drain();
  EXPECT_EQ(stats.snapshot(t + 10).queriesTotal, 4u);  // nothing counted twice

  // Far more than the journal holds, recorded while nobody counts.
  constexpr uint64_t kMore = EventJournal::kCapacity + 3 * EventJournal::kBlockEvents;
  for (uint64_t i = 0; i < kMore; ++i) source.append(judged(t + 5, "x.example", "allow"));
  const uint64_t held = source.view().size();
  ASSERT_LT(held, kMore);
  s = stats.snapshot(t + 10);
  EXPECT_EQ(s.queriesTotal, 4 + held);
  EXPECT_EQ(s.dropped, kMore - held);
  EXPECT_EQ(stats.dropped(), kMore - held);
}

// The counting thread follows the journal while it is appended to and wraps
// many times over, and snapshots are taken meanwhile: every event is counted
// whole (its name, program and user from the same record, never from a
// block reused under the reader) or dropped, and none twice.
TEST(TrafficStats, JournalFollowedWhileItWrapsNeitherTearsNorRecounts) {
  FollowedJournal source;
  TrafficStats stats(source.options(64, true));
  constexpr int kKinds = 4;
  constexpr uint64_t kTotal = 4 * EventJournal::kCapacity;
  const int64_t t = 1800000000;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) stats.snapshot(t + 1);
  });
  for (uint64_t i = 0; i < kTotal; ++i) {
    const std::string id = std::to_string(i % kKinds);
    Event e = judged(t, "t" + id + ".example", i % 2 ? "allow" : "block");
    e.Process = "/bin/t" + id;
    e.User = "user" + id;
    source.append(e);
  }
  done.store(true);
  reader.join();
  const auto s = stats.snapshot(t + 1);
  EXPECT_EQ(s.queriesTotal + s.dropped, kTotal);
  ASSERT_EQ(s.askedNames.size(), size_t(kKinds));
  EXPECT_EQ(namesCountedWithTheirPrograms(s), s.queriesTotal);
}

}  // namespace
}  // namespace quelvane
