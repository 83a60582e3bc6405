// Installing a large POST /policy body: reading it into a stored policy
// (canonical rule texts and the index) and storing it, against Boost.JSON's
// own DOM parser on the same text; at two sizes of a rich rule form to show
// that time grows linearly with the body, a body that repeats "rules" many
// times over one large rule against as many bytes of plain address rules,
// and a domain block list of a million names. Then the memory an install
// takes, as a multiple of the body: the peak while it runs and what stays.
// Benchmarks 9, 10 and 11 of scripts/bench.
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <boost/json/parse.hpp>

#include "bench_report.hpp"
#include "everyday_traffic.hpp"
#include "guard/policy_reader.hpp"
#include "guard/state.hpp"

namespace quelvane::bench {
namespace {

// A policy of `rules` rule objects, about 170 bytes each, with nested values,
// escapes and a number of each common form.
std::string richBody(size_t rules) {
  std::string body = R"({"mode":"block","default_action":"allow","rules":[)";
  for (size_t i = 0; i < rules; ++i) {
    if (i > 0) body += ',';
    const std::string n = std::to_string(i);
    body += R"({"name":"rule-)" + n + R"(","enabled":true,"action":"block","dst":"10.)" + std::to_string(i % 256) +
            R"(.0.1","protocol":"udp","dst_port":53,"weight":0.)" + n +
            R"(,"note":"caf\u00e9 \"q\"","tags":["a",{"k":[1,2.5e-3,null]}]})";
  }
  body += "]}";
  return body;
}

// `rules` rules blocking one address each, as a blocklist holds them.
std::string addressBody(size_t rules) {
  std::string body = R"({"mode":"block","default_action":"allow","rules":[)";
  for (size_t i = 0; i < rules; ++i) {
    if (i > 0) body += ',';
    body += R"({"dst":"10.)" + std::to_string(i >> 16 & 0xFF) + "." + std::to_string(i >> 8 & 0xFF) + "." +
            std::to_string(i & 0xFF) + R"(","action":"block"})";
  }
  body += "]}";
  return body;
}

// `rules` rules blocking one domain and everything below it each, as a
// domain block list holds them.
std::string namesBody(size_t rules) {
  std::string body = R"({"mode":"block","default_action":"allow","rules":[)";
  for (size_t i = 0; i < rules; ++i) {
    if (i > 0) body += ',';
    body += R"({"dns_name":")" + blocklistName(static_cast<int64_t>(i)) + R"(","action":"block"})";
  }
  body += "]}";
  return body;
}

// Address rules as above, as many as a body of at most `bytes` holds.
std::string addressBodyUpTo(size_t bytes) {
  std::string body = R"({"mode":"block","default_action":"allow","rules":[)";
  body.reserve(bytes);
  std::string rule;
  for (size_t i = 0;; ++i) {
    rule = R"({"dst":"10.)" + std::to_string(i >> 16 & 0xFF) + "." + std::to_string(i >> 8 & 0xFF) + "." +
           std::to_string(i & 0xFF) + R"(","action":"block"})";
    if (body.size() + rule.size() + 3 > bytes) break;
    if (i > 0) body += ',';
    body += rule;
  }
  body += "]}";
  return body;
}

// `rules` copies of `rule` ("{}" or "null").
std::string repeatedBody(size_t rules, std::string_view rule) {
  std::string body = R"({"rules":[)";
  for (size_t i = 0; i < rules; ++i) {
    if (i > 0) body += ',';
    body += rule;
  }
  body += "]}";
  return body;
}

// One rule of about 1 MiB (some 60,000 keys), then "rules" again and again,
// each time with one rule to merge into it, as many times as a body of at
// most `bytes` holds.
std::string repeatedRulesBodyUpTo(size_t bytes) {
  std::string body = R"({"mode":"block","default_action":"allow","rules":[{)";
  body.reserve(bytes);
  for (size_t i = 0; body.size() < (1 << 20); ++i) {
    if (i > 0) body += ',';
    body += "\"k" + std::to_string(i) + R"(":"10.0.0.1")";
  }
  body += "}]";
  const std::string_view repeat = R"(,"rules":[{"action":"block"}])";
  while (body.size() + repeat.size() + 1 <= bytes) body += repeat;
  body += "}";
  return body;
}

enum Body : int64_t { kRich100k, kRich400k, kAddress100k, kAddress16MiB, kRepeated16MiB, kNames1M };

const std::string& body(int64_t which) {
  static const std::string rich100k = richBody(100'000);
  static const std::string rich400k = richBody(400'000);
  static const std::string address100k = addressBody(100'000);
  static const std::string address16MiB = addressBodyUpTo(16 << 20);
  static const std::string repeated16MiB = repeatedRulesBodyUpTo(16 << 20);
  static const std::string names1M = namesBody(1'000'000);
  switch (which) {
    case kRich100k: return rich100k;
    case kRich400k: return rich400k;
    case kAddress100k: return address100k;
    case kAddress16MiB: return address16MiB;
    case kRepeated16MiB: return repeated16MiB;
    default: return names1M;
  }
}

// What POST /policy does with a body: read it and store the policy.
void BM_InstallPolicy(benchmark::State& st) {
  const std::string& text = body(st.range(0));
  State state("block", "127.0.0.1:24873", StartTime::now(), {}, nullptr);
  for (auto _ : st) {
    PolicyReadResult result = readPolicy(text);
    if (!result.policy) {
      st.SkipWithError(result.error.c_str());
      break;
    }
    state.setPolicy(std::move(result.policy));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
  st.counters["body_MiB"] = static_cast<double>(text.size()) / (1 << 20);
}

// Baseline: Boost.JSON parsing the same text into its own DOM.
void BM_BoostJsonParse(benchmark::State& st) {
  const std::string& text = body(st.range(0));
  for (auto _ : st) {
    boost::json::value v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}

BENCHMARK(BM_InstallPolicy)
    ->Arg(kRich100k)
    ->Arg(kRich400k)
    ->Arg(kAddress100k)
    ->Arg(kAddress16MiB)
    ->Arg(kRepeated16MiB)
    ->Arg(kNames1M)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5);
BENCHMARK(BM_BoostJsonParse)
    ->Arg(kRich100k)
    ->Arg(kRich400k)
    ->Arg(kAddress100k)
    ->Arg(kNames1M)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5);

struct Growth {
  double peak = 0, steady = 0;  // multiples of the body size
};

// Installs `text` into a State holding the default policy: how far resident
// memory rose at the peak and stays after, besides the body itself.
Growth installGrowth(const std::string& text) {
  State state("block", "127.0.0.1:24873", StartTime::now(), {}, nullptr);
  malloc_trim(0);
  const long long before = residentBytes("VmRSS:");
  if (!resetPeak()) return {};
  {
    PolicyReadResult result = readPolicy(text);
    if (!result.policy) return {};
    state.setPolicy(std::move(result.policy));
  }
  const long long peak = residentBytes("VmHWM:");
  malloc_trim(0);  // what the allocator keeps without using it does not count
  const long long steady = residentBytes("VmRSS:");
  const auto size = static_cast<double>(text.size());
  return {static_cast<double>(peak - before) / size, static_cast<double>(steady - before) / size};
}

}  // namespace
}  // namespace quelvane::bench

int main(int argc, char** argv) {
  using namespace quelvane::bench;
  CollectingReporter reporter;
  if (!runBenchmarks(argc, argv, reporter)) return 1;

  const struct {
    Body body;
    const char* what;
  } installs[] = {{kAddress100k, "100,000 address rules"}, {kNames1M, "1,000,000 name rules"}};
  for (const auto& i : installs) {
    const std::string arg = std::to_string(i.body);
    const double install = reporter.secondsPerIteration("BM_InstallPolicy", arg);
    const double parse = reporter.secondsPerIteration("BM_BoostJsonParse", arg);
    if (install <= 0 || parse <= 0) continue;
    printSummary(format("9. install of %s (%.1f MiB)", i.what, static_cast<double>(body(i.body).size()) / (1 << 20)),
                 format("%.1f ms", install * 1e3), format("Boost.JSON parse %.1f ms", parse * 1e3),
                 format("%.2fx", install / parse), format("<= 3x: %s", install / parse <= 3 ? "met" : "not met"));
  }

  const struct {
    const char* what;
    std::string text;
  } shapes[] = {
      {"1,000,000 {} rules", repeatedBody(1'000'000, "{}")},
      {"1,000,000 null rules", repeatedBody(1'000'000, "null")},
      {"1,000,000 address rules", addressBody(1'000'000)},
      {"1,000,000 name rules", namesBody(1'000'000)},
      // The largest body the agent accepts.
      {"64 MiB of address rules", addressBodyUpTo(64 << 20)},
  };
  for (const auto& shape : shapes) {
    const Growth g = installGrowth(shape.text);
    if (g.peak <= 0) continue;
    const std::string size = format("%.1f MiB body", static_cast<double>(shape.text.size()) / (1 << 20));
    printSummary(format("10. install of %s: peak resident growth", shape.what), format("%.1fx the body", g.peak), size,
                 format("%.1fx", g.peak), format("<= 16x: %s", g.peak <= 16 ? "met" : "not met"));
    printSummary(format("10. install of %s: steady resident growth", shape.what), format("%.1fx the body", g.steady),
                 size, format("%.1fx", g.steady), format("<= 8x: %s", g.steady <= 8 ? "met" : "not met"));
  }

  // Keys repeated over earlier values cost what their own bytes cost.
  const double repeated = reporter.secondsPerIteration("BM_InstallPolicy", std::to_string(kRepeated16MiB));
  const double plain = reporter.secondsPerIteration("BM_InstallPolicy", std::to_string(kAddress16MiB));
  if (repeated > 0 && plain > 0) {
    printSummary("11. install of 16 MiB: a 1 MiB rule, then \"rules\" repeated over it",
                 format("%.1f ms", repeated * 1e3), format("16 MiB of address rules %.1f ms", plain * 1e3),
                 format("%.2fx", repeated / plain),
                 format("<= 3x: %s", repeated / plain <= 3 ? "met" : "not met"));
  }
  return 0;
}
