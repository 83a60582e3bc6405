// Reading a large POST /policy body: the policy reader against Boost.JSON's
// own DOM parser on the same text, at two sizes to show that time grows
// linearly with the body.
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include "guard/policy_reader.hpp"

namespace quelvane {
namespace {

// A policy of `rules` rule objects, about 170 bytes each, with nested values,
// escapes and a number of each common form.
std::string makeBody(size_t rules) {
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

const std::string& body(int64_t rules) {
  static std::string small = makeBody(100'000);
  static std::string large = makeBody(400'000);
  return rules == 100'000 ? small : large;
}

void BM_ReadPolicy(benchmark::State& state) {
  const std::string& text = body(state.range(0));
  for (auto _ : state) {
    PolicyReadResult result = readPolicy(text);
    if (!result.policy) state.SkipWithError(result.error.c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["body_MiB"] = static_cast<double>(text.size()) / (1 << 20);
}

// Baseline: Boost.JSON parsing the same text into its own DOM.
void BM_BoostJsonParse(benchmark::State& state) {
  const std::string& text = body(state.range(0));
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ReadPolicy)->Arg(100'000)->Arg(400'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostJsonParse)->Arg(100'000)->Arg(400'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelvane

BENCHMARK_MAIN();
