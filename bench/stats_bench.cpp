// The figures of GET /stats: what counting one judged event costs the
// packet path (queueing it for the counting thread, which runs meanwhile),
// and what answering GET /stats costs once 1,000,000 distinct names have been
// seen; the memory they take, which does not grow.
#include <time.h>

#include <cmath>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.hpp"
#include "guard/traffic_stats.hpp"

namespace quelvane::bench {
namespace {

constexpr size_t kDistinctNames = 1000000;

std::string nameOf(size_t i) {
  return "host" + std::to_string(i) + ".tracker" + std::to_string(i % 97) + ".example";
}

// DNS events as a busy host asks: names drawn with a long tail (a few asked
// often, most rarely) from 1,000,000, one in five blocked, from a handful of
// programs.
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
      e.Process = "C:\\Program Files\\App" + std::to_string(i % 7) + "\\app.exe";
      e.User = "HOST\\user" + std::to_string(i % 3);
      e.TS = now + double(i) / 2000;  // 2,000 a second
    }
    return out;
  }();
  return events;
}

// Timed in batches of half a queue, each queued whole (none dropped): a
// producer that outran the counting would time the cheaper drop instead.
// Between batches, untimed, another thread counts what is queued, so that
// the packet thread finds the queue's slots as the counting thread leaves
// them: last touched on another core.
constexpr size_t kBatch = TrafficStats::kQueueSlots / 2;

// The calling thread's CPU time: the batch's cost, not the time other
// programs of a shared machine took the core from it.
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_CountEvent(benchmark::State& st) {
  const std::vector<Event>& events = traffic();
  static TrafficStats stats;
  std::vector<uint8_t> blocked(events.size());
  for (size_t j = 0; j < events.size(); ++j) blocked[j] = events[j].Action == "block";
  size_t i = 0;
  const uint64_t droppedBefore = stats.dropped();
  for (auto _ : st) {
    const double start = threadSeconds();
    for (size_t n = 0; n < kBatch; ++n) {
      const size_t j = i++ & (events.size() - 1);
      stats.countOnPacketThread(events[j], blocked[j]);
    }
    st.SetIterationTime(threadSeconds() - start);
    std::thread([] { stats.drain(); }).join();
  }
  st.counters["dropped"] = static_cast<double>(stats.dropped() - droppedBefore);
}

// The least that counting under a lock of its own costs: one locked
// increment per event.
void BM_LockedIncrementBaseline(benchmark::State& st) {
  const std::vector<Event>& events = traffic();
  std::mutex mu;
  uint64_t counted = 0;
  size_t i = 0;
  for (auto _ : st) {
    const Event& e = events[i++ & (events.size() - 1)];
    std::lock_guard lock(mu);
    counted += e.Action.size();
  }
  benchmark::DoNotOptimize(counted);
}

TrafficStats& millionNames() {
  static TrafficStats* stats = [] {
    auto* s = new TrafficStats;
    Event e;
    e.Process = "/usr/bin/app";
    e.User = "user";
    e.Rule = "ads";
    for (size_t i = 0; i < kDistinctNames; ++i) {
      e.DnsName = nameOf(i);
      e.TS = 1.8e9 + double(i) / 2000;
      s->count(e, i % 5 == 0);
    }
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

BENCHMARK(BM_LockedIncrementBaseline)->MinTime(0.5)->Repetitions(3);
BENCHMARK(BM_CountEvent)->UseManualTime()->MinTime(0.5)->Repetitions(3);
BENCHMARK(BM_StatsDocument)->MinTime(0.5)->Repetitions(3);

}  // namespace
}  // namespace quelvane::bench

int main(int argc, char** argv) {
  using namespace quelvane;
  using namespace quelvane::bench;
  const size_t before = TrafficStats().snapshot(0).memoryBytes;
  CollectingReporter reporter;
  if (!runBenchmarks(argc, argv, reporter)) return 1;
  const double count =
      reporter.secondsPerIteration("BM_CountEvent", {}, CollectingReporter::Clock::kReal) * 1e9 / kBatch;
  const double locked = reporter.secondsPerIteration("BM_LockedIncrementBaseline") * 1e9;
  const double document = reporter.secondsPerIteration("BM_StatsDocument") * 1e3;
  if (count > 0 && locked > 0) {
    printSummary("20. stats: counting one DNS event on the packet path (names from 1,000,000)",
                 format("%.1f ns", count), format("locked increment: %.1f ns", locked),
                 format("%.2fx", count / locked), format("<= 50 ns: %s", count <= 50 ? "met" : "not met"));
  }
  if (document > 0) {
    printSummary("21. stats: GET /stats document after 1,000,000 distinct names", format("%.2f ms", document),
                 "-", "-", format("<= 5 ms: %s", document <= 5 ? "met" : "not met"));
  }
  const size_t after = millionNames().snapshot(kNow).memoryBytes;
  printSummary("22. stats: memory, at start / after 1,000,000 names", format("%zu / %zu bytes", before, after),
               "-", format("%.2fx", double(after) / double(before)),
               format("fixed: %s", after == before ? "met" : "not met"));
  return 0;
}
