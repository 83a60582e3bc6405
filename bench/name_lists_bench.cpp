// Block lists held by the agent: resident memory per million names after a
// list is put (steady) and at the peak while it is read and indexed, for one
// list of 1,000,000 names and for four of them in force at once; and
// applyPolicy judging a query through "dns_list" rules against four lists
// of 1,000,000 names against one list of 10 names. The names are the real
// length mix of blocklistName().
// Benchmarks 16 and 17 of scripts/bench.
#include <malloc.h>

#include <boost/json/object.hpp>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_report.hpp"
#include "everyday_traffic.hpp"
#include "guard/name_lists.hpp"

namespace quelvane::bench {
namespace {

constexpr int64_t kMillion = 1'000'000;
constexpr double kMiB = 1 << 20;

// The text of list `list` of `n` names, a hosts file as published lists
// are; the lists' names are distinct from each other's.
std::string listText(int64_t list, int64_t n) {
  std::string text;
  text.reserve(static_cast<size_t>(n) * 32);
  for (int64_t i = 0; i < n; ++i) {
    text += "0.0.0.0 ";
    text += blocklistName(list * n + i);
    text += '\n';
  }
  return text;
}

// A set of lists as PUT /lists/{name} leaves it: the new list read, then
// the set of all lists in force indexed anew.
std::shared_ptr<const ListSet> put(const std::shared_ptr<const ListSet>& current, const std::string& name,
                                   std::string_view text) {
  ListReadCounts counts;
  std::vector<ListEntry> entries = current ? current->entries() : std::vector<ListEntry>{};
  entries.push_back({name, readNameList(text, counts), 0});
  return makeListSet(std::move(entries));
}

struct Memory {
  double steadyPerMillion = 0;  // MiB per 1,000,000 names in force
  double peakPerMillion = 0;    // MiB per 1,000,000 names in force, the last body not counted
  double bodyMiB = 0;           // the last list's text
};

// Puts `lists` lists of 1,000,000 names one after another.
Memory memoryOf(int64_t lists) {
  malloc_trim(0);
  const long long before = residentBytes("VmRSS:");
  std::shared_ptr<const ListSet> set;
  Memory m;
  for (int64_t l = 0; l < lists; ++l) {
    std::string text = listText(l, kMillion);
    m.bodyMiB = static_cast<double>(text.size()) / kMiB;
    if (l + 1 == lists && !resetPeak()) return {};
    set = put(set, "list" + std::to_string(l), text);
    if (l + 1 == lists) {
      const long long peak = residentBytes("VmHWM:");
      m.peakPerMillion = (static_cast<double>(peak - before) / kMiB - m.bodyMiB) / static_cast<double>(lists);
    }
    std::string().swap(text);
    malloc_trim(0);
  }
  m.steadyPerMillion =
      static_cast<double>(residentBytes("VmRSS:") - before) / kMiB / static_cast<double>(lists);
  return m;
}

// A State whose policy blocks the names of the lists it names, the last rule
// naming the last list, holding `lists` lists of `n` names.
std::unique_ptr<State> stateWith(int64_t lists, int64_t n) {
  auto state =
      std::make_unique<State>("block", "127.0.0.1:24873", StartTime::now(), hostAddresses(), nullptr);
  Policy policy{"block", "allow", {}};
  std::shared_ptr<const ListSet> set;
  for (int64_t l = 0; l < lists; ++l) {
    const std::string name = "list" + std::to_string(l);
    policy.Rules.push_back(boost::json::object{{"dns_list", name}, {"action", "block"}});
    set = put(set, name, listText(l, n));
  }
  state->setPolicy(policy);
  state->setLists(set);
  return state;
}

// Judges a query below the last name of the last list (a hit), or one that
// no list holds (a miss), for as long as the benchmark runs.
void BM_ApplyPolicyDnsList(benchmark::State& st) {
  const int64_t lists = st.range(0), n = st.range(1);
  const bool hit = st.range(2) != 0;
  static std::unique_ptr<State> state;
  static std::pair<int64_t, int64_t> key{-1, -1};
  if (key != std::pair{lists, n}) {
    state.reset();
    state = stateWith(lists, n);
    key = {lists, n};
  }
  const Event query = dnsQuery(hit ? "www." + blocklistName((lists - 1) * n + n - 1) : "www.example.org");
  const Event judged = state->applyPolicy(query);
  if ((judged.List == "list" + std::to_string(lists - 1)) != hit) {
    st.SkipWithError("the query was not judged as it should be");
    return;
  }
  for (auto _ : st) {
    Event e = state->applyPolicy(query);
    benchmark::DoNotOptimize(e);
  }
  st.SetItemsProcessed(st.iterations());
}

BENCHMARK(BM_ApplyPolicyDnsList)
    ->ArgNames({"lists", "names", "hit"})
    ->Args({1, 10, 1})
    ->Args({1, 10, 0})
    ->Args({4, kMillion, 1})
    ->Args({4, kMillion, 0})
    ->MinTime(0.2)
    ->Repetitions(5);

std::string nanoseconds(double ns) { return format("%.0f ns/event", ns); }

}  // namespace
}  // namespace quelvane::bench

int main(int argc, char** argv) {
  using namespace quelvane::bench;
  // Memory first, while the process holds nothing else.
  const Memory one = memoryOf(1);
  const Memory four = memoryOf(4);
  CollectingReporter reporter;
  if (!runBenchmarks(argc, argv, reporter)) return 1;

  const auto met = [](bool ok) { return ok ? "met" : "not met"; };
  for (const auto& [what, m] :
       {std::pair{"1 list of 1,000,000 names", one}, std::pair{"4 lists of 1,000,000 names", four}}) {
    printSummary(format("16. block lists, %s: steady resident memory", what),
                 format("%.1f MiB per million names", m.steadyPerMillion), "-", "-",
                 format("<= 32 MiB per million: %s", met(m.steadyPerMillion <= 32)));
    printSummary(format("16. block lists, %s: peak resident while the last is put", what),
                 format("%.1f MiB per million names + the body", m.peakPerMillion),
                 format("body %.1f MiB", m.bodyMiB), "-",
                 format("<= 64 MiB per million + the body: %s", met(m.peakPerMillion <= 64)));
  }
  for (const int hit : {1, 0}) {
    const auto ns = [&](int64_t lists, int64_t n) {
      return reporter.secondsPerIteration("BM_ApplyPolicyDnsList", format("lists:%lld/names:%lld/hit:%d",
                                                                          static_cast<long long>(lists),
                                                                          static_cast<long long>(n), hit)) *
             1e9;
    };
    const double big = ns(4, kMillion), small = ns(1, 10);
    if (big <= 0 || small <= 0) continue;
    const double ratio = big / small;
    printSummary(format("17. applyPolicy, \"dns_list\" rules, 4 lists of 1,000,000 names, query %s",
                        hit ? "below the last list's last name" : "no list holds"),
                 nanoseconds(big), nanoseconds(small) + " (1 list of 10 names)", format("%.2fx", ratio),
                 format("<= 1.3x: %s", met(ratio <= 1.3)));
  }
  return 0;
}
