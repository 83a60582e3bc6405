// The policy file with a policy of 1,000,000 rules (benchmark 6): saving
// it (what a POST /policy adds before its answer) and loading it back at
// start, against reading the same POST body, measured in the same run.
// Wall-clock time: a save waits for the disk, not for the CPU.
#include <filesystem>
#include <string>

#include "bench_report.hpp"
#include "control/policy_file.hpp"
#include "guard/json_writer.hpp"
#include "guard/policy.hpp"
#include "guard/policy_reader.hpp"
#include "guard/state.hpp"
#include "platform/durable_file.hpp"
#include "platform/dynamic_library.hpp"

namespace quelvane::bench {
namespace {

constexpr size_t kRules = 1'000'000;

// A blocklist: one named address rule per entry, about 70 bytes each.
const std::string& body() {
  static const std::string text = [] {
    std::string out = R"({"mode":"block","default_action":"allow","rules":[)";
    for (size_t i = 0; i < kRules; ++i) {
      if (i > 0) out += ',';
      out += R"({"action":"block","dst":"10.)" + std::to_string(i >> 16 & 0xFF) + "." +
             std::to_string(i >> 8 & 0xFF) + "." + std::to_string(i & 0xFF) + R"(","name":"blocklist-)" +
             std::to_string(i) + "\"}";
    }
    return out + "]}";
  }();
  return text;
}

// What POST /policy answers for body(), which is also what a save writes.
const std::string& answer() {
  static const std::string text = [] {
    return *readPolicy(body()).policy->body();
  }();
  return text;
}

// Beside the benchmark program: on the disk, where a flush has to wait for
// it (a temporary folder may live in memory).
std::string filePath() {
  static const std::string path = [] {
    const std::filesystem::path dir = executableDirectory() / "policy_file_bench.d";
    std::filesystem::create_directories(dir);
    const std::u8string u = (dir / "policy.json").u8string();
    return std::string(u.begin(), u.end());
  }();
  return path;
}

// What a POST /policy does before it saves: read the body and complete it.
void BM_ReadBody(benchmark::State& st) {
  const std::string& text = body();
  for (auto _ : st) {
    PolicyReadResult read = readPolicy(text);
    if (!read.policy) st.SkipWithError(read.error.c_str());
    benchmark::DoNotOptimize(read);
  }
  st.counters["body_MB"] = static_cast<double>(text.size()) / 1e6;
}

// The save itself: the answer written, flushed, renamed over the file and
// the folder flushed.
void BM_Save(benchmark::State& st) {
  const std::string& text = answer();
  const std::string path = filePath();
  for (auto _ : st) {
    const FileReplace saved = replaceFileDurably(path, text);
    if (!saved.error.empty()) st.SkipWithError(saved.error.c_str());
  }
  st.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
}

// At start: the file read, read as a POST body, and put in force.
void BM_Load(benchmark::State& st) {
  const std::string path = filePath();
  if (const FileReplace saved = replaceFileDurably(path, answer()); !saved.error.empty()) {
    st.SkipWithError(saved.error.c_str());
    return;
  }
  PolicyFile file(path);
  // One load per repetition, into a fresh state that lets go of the policy
  // after the timing.
  State state("block", "127.0.0.1:24873", StartTime::now(), {"127.0.0.1"}, nullptr);
  for (auto _ : st) {
    const std::string line = file.load(state).line;
    if (line.rfind("policy loaded from ", 0) != 0) st.SkipWithError(line.c_str());
  }
}

BENCHMARK(BM_ReadBody)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelvane::bench

int main(int argc, char** argv) {
  using namespace quelvane::bench;
  CollectingReporter reporter;
  if (!runBenchmarks(argc, argv, reporter)) return 1;
  using Clock = CollectingReporter::Clock;
  const double read = reporter.secondsPerIteration("BM_ReadBody", {}, Clock::kReal) * 1e3;
  const double save = reporter.secondsPerIteration("BM_Save", {}, Clock::kReal) * 1e3;
  const double load = reporter.secondsPerIteration("BM_Load", {}, Clock::kReal) * 1e3;
  std::error_code ignored;
  std::filesystem::remove_all(quelvane::executableDirectory() / "policy_file_bench.d", ignored);
  if (read <= 0) return 0;
  const std::string baseline = format("reading the POST body (%.0f MB): %.0f ms", body().size() / 1e6, read);
  if (save > 0) {
    printSummary("6. policy file: save 1,000,000 rules (write, flush, rename, flush folder)",
                 format("%.0f ms", save), baseline, format("%.2fx", save / read),
                 std::string("<= 1x: ") + (save <= read ? "met" : "not met"));
  }
  if (load > 0) {
    printSummary("6. policy file: load 1,000,000 rules at start (read, parse, put in force)",
                 format("%.0f ms", load), baseline, format("%.2fx", load / read), "measured only");
  }
  return 0;
}
