// Encoding the 1000 events that GET /events returns, against copying the
// same number of bytes (benchmark 4).
#include <cstring>
#include <string>
#include <vector>

#include "bench_report.hpp"
#include "everyday_traffic.hpp"
#include "guard/json_writer.hpp"

namespace quelvane::bench {
namespace {

// The events are taken once, on the first call, so both benchmarks and the summary work on the
// same input.
const std::vector<Event>& heldEvents() {
  static const std::vector<Event> events = everydayState()->snapshotEvents();
  return events;
}

void BM_EncodeEvents(benchmark::State& st) {
  const std::vector<Event>& events = heldEvents();
  size_t bytes = 0;
  for (auto _ : st) {
    std::string out = toJson(events);
    // Every iteration encodes the same events, so the last size times the iteration count gives
    // the total bytes produced.
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
  st.counters["events"] = static_cast<double>(events.size());
}

void BM_CopyBaseline(benchmark::State& st) {
  // The source is the encoded text itself, so each copy moves as many bytes as one encoding
  // yields.
  const std::string source = toJson(heldEvents());
  std::string target(source.size(), '\0');
  for (auto _ : st) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::DoNotOptimize(target.data());
    // ClobberMemory makes the written target count as observed, so the copy is not optimized away.
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * source.size()));
}

BENCHMARK(BM_CopyBaseline)->MinTime(0.5);
BENCHMARK(BM_EncodeEvents)->MinTime(0.5);

}  // namespace
}  // namespace quelvane::bench

int main(int argc, char** argv) {
  using namespace quelvane::bench;
  CollectingReporter reporter;
  if (!runBenchmarks(argc, argv, reporter)) return 1;
  // Both rates are in MB/s. For example, 500 for encoding against 10000 for copying prints 0.050x.
  const double encode = reporter.counter("BM_EncodeEvents", "bytes_per_second") / 1e6;
  const double copy = reporter.counter("BM_CopyBaseline", "bytes_per_second") / 1e6;
  // The summary is printed only when both rates are positive, so the ratio never divides by zero.
  if (encode > 0 && copy > 0) {
    printSummary(format("4. JSON, 1000 events (%zu bytes)", toJson(heldEvents()).size()),
                 format("%.0f MB/s", encode), format("memcpy: %.0f MB/s", copy), format("%.3fx", encode / copy),
                 "measured only");
  }
  return 0;
}
