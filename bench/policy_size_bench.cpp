// applyPolicy against policies of 10, 1,000, 100,000 and 1,000,000 rules in
// four shapes, the matching rule always last (the worst case of first-match
// evaluation): all "dst" rules; a mix of eight combinations of constraints
// as a blocklist holds them; rules spread over 64 combinations, which is
// what costs the index most (one hash probe per combination); and
// "dns_name" rules as a domain block list holds them, judging a query whose
// name lies below the last rule's. Then a query name of 20 labels against
// 1,000,000 name rules, one probe per label.
// Benchmark 3 of scripts/bench.
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "bench_report.hpp"
#include "everyday_traffic.hpp"
#include "guard/policy_reader.hpp"

namespace quelvane::bench {
namespace {

constexpr int64_t kSizes[] = {10, 1'000, 100'000, 1'000'000};
enum Shape : int64_t { kDst, kMix, kWide, kNames };
constexpr const char* kShapeNames[] = {"dst", "mix", "wide", "names"};
constexpr const char* kShapeTitles[] = {"\"dst\" rules", "8 combinations", "64 combinations",
                                        "\"dns_name\" rules (query below the last)"};

// What the name rules' last rule names, and the queries judged against them.
constexpr const char* kLastName = "example.org";
constexpr const char* kQueryName = "ads.example.org";
constexpr const char* kLongQueryName = "l1.l2.l3.l4.l5.l6.l7.l8.l9.l10.l11.l12.l13.l14.l15.l16.l17.l18.example.org";

// judgedPing() goes from 192.0.2.10 to 198.51.100.20, outbound ICMP type 8:
// every rule below but the last misses it on at least one constraint.
std::string address(int64_t i) {
  return "10." + std::to_string(i >> 16 & 0xFF) + "." + std::to_string(i >> 8 & 0xFF) + "." +
         std::to_string(i & 0xFF);
}

std::string mixRule(int64_t i) {
  std::string a = "\"";  // (built by appending: GCC 12 warns wrongly about "x" + std::string)
  a += address(i);
  a += '"';
  const std::string n = std::to_string(1 + i % 60000);
  switch (i % 8) {
    case 0: return "{\"dst\":" + a + ",\"action\":\"block\"}";
    case 1: return "{\"src\":" + a + ",\"action\":\"block\"}";
    case 2: return "{\"protocol\":\"udp\",\"dst_port\":" + n + ",\"action\":\"block\"}";
    case 3: return "{\"protocol\":\"icmp\",\"icmp_type\":" + std::to_string(100 + i % 100) + "}";
    case 4: return "{\"direction\":\"inbound\",\"protocol\":\"" + std::string(i % 16 < 8 ? "tcp" : "udp") + "\"}";
    case 5: return "{\"src\":" + a + ",\"dst\":\"" + address(i + 7) + "\",\"action\":\"log\"}";
    case 6: return "{\"dst\":" + a + ",\"dst_port\":53,\"action\":\"block\"}";
    default: return "{\"protocol\":\"tcp\",\"src_port\":" + n + ",\"name\":\"r" + n + "\"}";
  }
}

// "dst" and any subset of the six other constraints but "src": 64 combinations.
std::string wideRule(int64_t i) {
  const int64_t mask = i % 64;
  std::string r = "{\"dst\":\"" + address(i) + "\"";
  if (mask & 1) r += ",\"direction\":\"inbound\"";
  if (mask & 2) r += ",\"protocol\":\"udp\"";
  if (mask & 4) r += ",\"icmp_type\":" + std::to_string(100 + i % 50);
  if (mask & 8) r += ",\"icmp_code\":" + std::to_string(1 + i % 7);
  if (mask & 16) r += ",\"src_port\":" + std::to_string(1 + i % 60000);
  if (mask & 32) r += ",\"dst_port\":" + std::to_string(1 + i % 60000);
  return r + ",\"action\":\"block\"}";
}

// The body of a policy of `n` rules of `shape`, the last one matching.
std::string policyBody(Shape shape, int64_t n) {
  std::string body = R"({"mode":"block","default_action":"allow","rules":[)";
  for (int64_t i = 0; i + 1 < n; ++i) {
    switch (shape) {
      case kDst: body += "{\"dst\":\"" + address(i) + "\"}"; break;
      case kMix: body += mixRule(i); break;
      case kWide: body += wideRule(i); break;
      case kNames: body += "{\"dns_name\":\"" + blocklistName(i) + "\",\"action\":\"block\"}"; break;
    }
    body += ',';
  }
  body += shape == kNames ? "{\"dns_name\":\"" + std::string(kLastName) + "\",\"action\":\"log\"}]}"
                          : std::string(R"({"dst":"198.51.100.20","action":"log"}]})");
  return body;
}

// One State per shape and size, built when first needed; the previous one is
// let go first so that only one large policy is held at a time.
State& stateWith(Shape shape, int64_t n) {
  static std::pair<Shape, int64_t> key{kDst, -1};
  static std::unique_ptr<State> state;
  if (key != std::pair{shape, n}) {
    state.reset();
    state = std::make_unique<State>("block", "127.0.0.1:24873", StartTime::now(), hostAddresses(), nullptr);
    PolicyReadResult read = readPolicy(policyBody(shape, n));
    if (!read.policy) return *state;
    state->setPolicy(read.policy);
    key = {shape, n};
  }
  return *state;
}

// Judges `event` against `state` for as long as the benchmark runs, once
// it is shown that the last of the policy's `n` rules decides it.
void judgeRepeatedly(benchmark::State& st, const State& state, const Event& event, int64_t n) {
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

void BM_ApplyPolicy(benchmark::State& st) {
  const auto shape = static_cast<Shape>(st.range(0));
  const int64_t n = st.range(1);
  judgeRepeatedly(st, stateWith(shape, n), shape == kNames ? dnsQuery(kQueryName) : judgedPing(), n);
}

BENCHMARK(BM_ApplyPolicy)
    ->ArgNames({"shape", "rules"})
    ->ArgsProduct({{kDst, kMix, kWide, kNames}, {kSizes[0], kSizes[1], kSizes[2], kSizes[3]}})
    ->MinTime(0.2)
    ->Repetitions(5)
    ->ReportAggregatesOnly(false);

// A query name of 20 labels against the largest name policy: one probe per
// label suffix, the match at the last rule.
void BM_ApplyPolicyLongName(benchmark::State& st) {
  const int64_t n = st.range(0);
  judgeRepeatedly(st, stateWith(kNames, n), dnsQuery(kLongQueryName), n);
}

BENCHMARK(BM_ApplyPolicyLongName)->ArgNames({"rules"})->Arg(kSizes[3])->MinTime(0.2)->Repetitions(5);

std::string nanoseconds(double ns) { return ns >= 1e4 ? format("%.1f us/event", ns / 1e3) : format("%.0f ns/event", ns); }

}  // namespace
}  // namespace quelvane::bench

int main(int argc, char** argv) {
  using namespace quelvane::bench;
  CollectingReporter reporter;
  if (!runBenchmarks(argc, argv, reporter)) return 1;
  for (const Shape shape : {kDst, kMix, kWide, kNames}) {
    const auto ns = [&](int64_t n) {
      return reporter.secondsPerIteration("BM_ApplyPolicy", format("shape:%lld/rules:%lld", static_cast<long long>(shape),
                                                                   static_cast<long long>(n))) *
             1e9;
    };
    const double base = ns(kSizes[0]);
    for (const int64_t n : kSizes) {
      const double figure = ns(n);
      if (figure <= 0) continue;
      const std::string what = format("3. applyPolicy, %lld %s, last matches", static_cast<long long>(n),
                                      kShapeTitles[shape]);
      if (shape == kWide) {
        const bool goal = n == kSizes[3];
        printSummary(what, nanoseconds(figure), "-", "-",
                     goal ? format("<= 2 us: %s", figure <= 2000 ? "met" : "not met") : "measured only");
        continue;
      }
      if (n == kSizes[0]) {
        printSummary(what, nanoseconds(figure), "-", "-", "baseline of its shape");
        continue;
      }
      const double ratio = base > 0 ? figure / base : 0;
      const bool goal = n >= 100'000;
      printSummary(what, nanoseconds(figure), nanoseconds(base) + format(" (10 %s)", kShapeNames[shape]),
                   format("%.2fx", ratio), goal ? format("<= 1.2x: %s", ratio <= 1.2 ? "met" : "not met") : "measured only");
    }
  }
  const double longName =
      reporter.secondsPerIteration("BM_ApplyPolicyLongName", format("rules:%lld", static_cast<long long>(kSizes[3]))) *
      1e9;
  if (longName > 0) {
    printSummary("3. applyPolicy, a query name of 20 labels, 1000000 \"dns_name\" rules, last matches",
                 nanoseconds(longName), "-", "-", format("<= 2 us: %s", longName <= 2000 ? "met" : "not met"));
  }
  return 0;
}
