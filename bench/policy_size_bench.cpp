// applyPolicy against policies of 10, 1,000 and 100,000 rules, each rule a
// "dst" address and the matching rule last: the worst case of first-match
// evaluation (benchmark 3).
#include <string>

#include "bench_report.hpp"
#include "everyday_traffic.hpp"

namespace quelvane::bench {
namespace {

constexpr int64_t kSizes[] = {10, 1'000, 100'000};
constexpr const char* kTarget = "198.51.100.20";

// `n` rules {"dst": "10.a.b.c"}, distinct, then {"dst": kTarget}.
Policy dstRules(int64_t n) {
  Policy policy{"block", "allow", {}};
  policy.Rules.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i + 1 < n; ++i) {
    boost::json::object rule;
    rule["dst"] = "10." + std::to_string(i >> 16 & 0xFF) + "." + std::to_string(i >> 8 & 0xFF) + "." +
                  std::to_string(i & 0xFF);
    policy.Rules.emplace_back(std::move(rule));
  }
  boost::json::object last;
  last["dst"] = kTarget;
  policy.Rules.emplace_back(std::move(last));
  return policy;
}

void BM_ApplyPolicy(benchmark::State& st) {
  const int64_t n = st.range(0);
  State state("block", "127.0.0.1:24873", StartTime::now(), hostAddresses(), nullptr);
  state.setPolicy(dstRules(n));
  const Event event = judgedPing();  // dst kTarget
  if (state.applyPolicy(event).Rule != "rule-" + std::to_string(n)) {
    st.SkipWithError("the last rule did not decide");
    return;
  }
  for (auto _ : st) {
    Event judged = state.applyPolicy(event);
    benchmark::DoNotOptimize(judged);
  }
  st.SetItemsProcessed(st.iterations());
}

BENCHMARK(BM_ApplyPolicy)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])->MinTime(0.5);

}  // namespace
}  // namespace quelvane::bench

int main(int argc, char** argv) {
  using namespace quelvane::bench;
  CollectingReporter reporter;
  if (!runBenchmarks(argc, argv, reporter)) return 1;
  for (const int64_t n : kSizes) {
    const double ns = reporter.secondsPerIteration("BM_ApplyPolicy", std::to_string(n)) * 1e9;
    if (ns <= 0) continue;
    printSummary(format("3. applyPolicy, %lld dst rules, last matches", static_cast<long long>(n)),
                 ns >= 1e4 ? format("%.0f us/event", ns / 1e3) : format("%.0f ns/event", ns), "-",
                 format("%.2f ns per rule", ns / static_cast<double>(n)), "measured only");
  }
  return 0;
}
