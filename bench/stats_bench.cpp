// The figures of GET /stats: what counting judged DNS events costs the
// packet path (State's judging and recording of each, with the figures
// counted as the agent counts them, against the same without the figures),
// what handing an event over through the queue costs (the way of the few
// events the journal does not record), and what answering GET /stats costs
// once 1,000,000 distinct names have been seen; the memory they take, which
// does not grow.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.hpp"
#include "guard/state.hpp"
#include "guard/traffic_stats.hpp"

namespace quelvane::bench {
namespace {

constexpr size_t kDistinctNames = 1000000;

std::string nameOf(size_t i) {
  return "host" + std::to_string(i) + ".tracker" + std::to_string(i % 97) + ".example";
}

// DNS queries as a busy host asks: names drawn with a long tail (a few asked
// often, most rarely) from 1,000,000, one in five to a resolver the policy
// of dnsState() blocks, from a handful of programs.
const std::vector<Event>& traffic() {
  static const std::vector<Event> events = [] {
    std::vector<Event> out(1 << 16);
    std::mt19937_64 random(11);
    const double now = 1.8e9;
    for (size_t i = 0; i < out.size(); ++i) {
      Event& e = out[i];
      const double u = std::uniform_real_distribution<double>(0, 1)(random);
      e.DnsName = nameOf(static_cast<size_t>(std::pow(double(kDistinctNames), u)) - 1);
      // Copied from strings, not assigned from literals, which GCC 12's
      // -Wrestrict misreads here.
      static const std::string a = "A", block = "block", allow = "allow", ads = "ads", none;
      e.DnsType = a;
      e.Action = i % 5 == 0 ? block : allow;
      e.Rule = i % 5 == 0 ? ads : none;
      static const std::string udp = "udp", host = "127.0.0.1", blockedResolver = "192.0.2.53",
                               resolver = "198.51.100.53";
      e.Protocol = udp;
      e.Src = host;
      e.Dst = i % 5 == 0 ? blockedResolver : resolver;
      e.SrcPort = 40000 + static_cast<int64_t>(i % 20000);
      e.DstPort = 53;
      e.Process = "C:\\Program Files\\App" + std::to_string(i % 7) + "\\app.exe";
      e.User = "HOST\\user" + std::to_string(i % 3);
      e.TS = now + double(i) / 2000;  // 2,000 a second
    }
    return out;
  }();
  return events;
}

// Timed in batches by the calling thread's CPU time: the batch's cost, not
// the time other programs of a shared machine took the core from it.
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The agent's State in run mode "block" with one rule, which blocks the
// queries to one resolver, with the figures counted or not.
std::unique_ptr<State> dnsState(bool countFigures) {
  auto state = std::make_unique<State>("block", "127.0.0.1:24873", StartTime::now(), AddressSet{"127.0.0.1"},
                                       nullptr, countFigures);
  state->setPolicy(Policy{
      "block", "allow", {boost::json::object{{"name", "ads"}, {"dst", "192.0.2.53"}, {"action", "block"}}}});
  return state;
}

// Half of what the journal holds: each batch is counted whole (none let go)
// before the next one starts.
constexpr size_t kJudgedBatch = 1024;

// The packet path's work for each event, State::processEventInPlace, in
// batches, timed by the thread's CPU time, on two States in turn: one that
// counts the figures and one that does not (which one goes first changes
// with each pair), so that what disturbs the machine for a while weighs on
// both alike; the added cost is the median of the pairs' differences.
// Between pairs, untimed, another thread counts what was recorded, as the
// counting thread does, so that the packet thread finds the journal's lines
// as that thread leaves them: read from another core. The counting thread
// itself runs meanwhile too, as in the agent.
void BM_JudgeDnsEvents(benchmark::State& st) {
  const auto with = dnsState(true), without = dnsState(false);
  std::vector<Event> withEvents = traffic(), withoutEvents = traffic();
  const auto batch = [](State& state, std::vector<Event>& events, size_t from) {
    const double start = threadSeconds();
    for (size_t n = 0; n < kJudgedBatch; ++n) {
      const bool blocked = state.processEventInPlace(events[(from + n) & (events.size() - 1)]);
      benchmark::DoNotOptimize(blocked);
    }
    return threadSeconds() - start;
  };
  std::vector<double> withTimes, withoutTimes, added;
  size_t from = 0;
  for (auto _ : st) {
    double withTime, withoutTime;
    if (withTimes.size() % 2 == 0) {
      withTime = batch(*with, withEvents, from);
      withoutTime = batch(*without, withoutEvents, from);
    } else {
      withoutTime = batch(*without, withoutEvents, from);
      withTime = batch(*with, withEvents, from);
    }
    from += kJudgedBatch;
    st.SetIterationTime(withTime);
    withTimes.push_back(withTime);
    withoutTimes.push_back(withoutTime);
    added.push_back(withTime - withoutTime);
    std::thread([&with] { with->trafficStats().drain(); }).join();
  }
  const auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2] * 1e9 / double(kJudgedBatch);
  };
  st.counters["with_ns"] = median(withTimes);
  st.counters["without_ns"] = median(withoutTimes);
  st.counters["added_ns"] = median(added);
  const TrafficStats::Snapshot s = with->trafficStats().snapshot(0);
  st.counters["counted"] = static_cast<double>(s.queriesTotal);
  st.counters["dropped"] = static_cast<double>(s.dropped);
}

// An event handed over through the packet thread's queue, as a DNS query
// let through without a readable name is (the journal does not record it):
// timed in batches of half a queue, each queued whole (none dropped), the
// queue emptied by another thread between batches, so that the packet
// thread finds its slots last touched on another core.
constexpr size_t kQueueBatch = TrafficStats::kQueueSlots / 2;

void BM_QueueEvent(benchmark::State& st) {
  const std::vector<Event>& events = traffic();
  static TrafficStats stats;
  std::vector<uint8_t> blocked(events.size());
  for (size_t j = 0; j < events.size(); ++j) blocked[j] = events[j].Action == "block";
  size_t i = 0;
  const uint64_t droppedBefore = stats.dropped();
  for (auto _ : st) {
    const double start = threadSeconds();
    for (size_t n = 0; n < kQueueBatch; ++n) {
      const size_t j = i++ & (events.size() - 1);
      stats.countOnPacketThread(events[j], blocked[j]);
    }
    st.SetIterationTime(threadSeconds() - start);
    std::thread([] { stats.drain(); }).join();
  }
  st.counters["dropped"] = static_cast<double>(stats.dropped() - droppedBefore);
}

// The figures after 1,000,000 distinct names, each counted (none dropped):
// recorded in a journal that they follow, as the agent's are, and counted
// before the journal would let them go.
TrafficStats& millionNames() {
  static TrafficStats* stats = [] {
    static std::mutex mu;
    static EventJournal journal;
    auto* s = new TrafficStats(TrafficStats::Options{TrafficStats::kQueueSlots, true, [] {
                                                       std::lock_guard lock(mu);
                                                       return journal.view();
                                                     }});
    Event e;
    e.Process = "/usr/bin/app";
    e.User = "user";
    e.Rule = "ads";
    static const std::string block = "block", allow = "allow";
    for (size_t i = 0; i < kDistinctNames; ++i) {
      e.DnsName = nameOf(i);
      e.TS = 1.8e9 + double(i) / 2000;
      e.Action = i % 5 == 0 ? block : allow;
      {
        std::lock_guard lock(mu);
        journal.append(e);
      }
      if (i % (EventJournal::kCapacity / 2) == 0) s->drain();
    }
    s->drain();
    if (s->dropped() != 0)
      std::fprintf(stderr, "millionNames: %llu dropped\n", (unsigned long long)s->dropped());
    return s;
  }();
  return *stats;
}

const int64_t kNow = static_cast<int64_t>(1.8e9 + double(kDistinctNames) / 2000) + 1;

void BM_StatsDocument(benchmark::State& st) {
  TrafficStats& stats = millionNames();
  size_t bytes = 0;
  for (auto _ : st) {
    const std::string json = statsJson(StatsTiles{}, stats.snapshot(kNow));
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  st.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_JudgeDnsEvents)->UseManualTime()->MinTime(0.3)->Repetitions(5);
BENCHMARK(BM_QueueEvent)->UseManualTime()->MinTime(0.3)->Repetitions(3);
BENCHMARK(BM_StatsDocument)->MinTime(0.5)->Repetitions(3);

}  // namespace
}  // namespace quelvane::bench

int main(int argc, char** argv) {
  using namespace quelvane;
  using namespace quelvane::bench;
  const size_t before = TrafficStats().snapshot(0).memoryBytes;
  CollectingReporter reporter;
  if (!runBenchmarks(argc, argv, reporter)) return 1;
  // Per event, by the packet thread's CPU time: the median over the
  // repetitions of each one's median.
  const double with = reporter.counter("BM_JudgeDnsEvents", "with_ns");
  const double without = reporter.counter("BM_JudgeDnsEvents", "without_ns");
  const double added = reporter.counter("BM_JudgeDnsEvents", "added_ns");
  const double document = reporter.secondsPerIteration("BM_StatsDocument") * 1e3;
  if (with > 0 && without > 0) {
    printSummary("20. stats: counting one DNS event on the packet path (names from 1,000,000)",
                 format("%+.1f ns (%.1f ns judged)", added, with),
                 format("judged without the figures: %.1f ns", without), format("%.2fx", with / without),
                 format("<= 50 ns: %s", added <= 50 ? "met" : "not met"));
  }
  if (document > 0) {
    printSummary("21. stats: GET /stats document after 1,000,000 distinct names", format("%.2f ms", document),
                 "-", "-", format("<= 5 ms: %s", document <= 5 ? "met" : "not met"));
  }
  const size_t after = millionNames().snapshot(kNow).memoryBytes;
  printSummary("22. stats: memory, at start / after 1,000,000 names",
               format("%zu / %zu bytes", before, after), "-", format("%.2fx", double(after) / double(before)),
               format("fixed: %s", after == before ? "met" : "not met"));
  return 0;
}
