// The path of one captured packet, parseGuardPacket then processEvent, on one
// thread (benchmark 1); the same while four threads do what GET /events does
// (benchmark 2); the same with four event streams attached and read
// (benchmark 8); and the baseline, the least any recording of an event
// costs: lock a mutex and copy the event into a 1000-slot ring. Benchmark 13
// runs the path with the parser of fixed header positions that came before
// the extension-header walk, as the walk's same-run baseline; benchmark 14
// shows the reassembly's bound under a flood of fragments that never
// complete; benchmark 15 runs plain packets (UDP queries and pings) through
// the capture loop's dispatch with the follower of DNS over TCP in place,
// against the same packets without it. Benchmark 23 runs the packet path
// with each relevant packet named after the owner of its flow, as the
// capture loop does with the flow layer open: its turn on the owners' lock,
// its flow's key, the probe, the owner copied into the event, and the
// longer event recorded. Benchmark 24 runs benchmark 1's path with the
// figures of GET /stats left out.
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_report.hpp"
#include "capture/divert_interface.hpp"
#include "capture/flow_owners.hpp"
#include "capture/ip_reassembly.hpp"
#include "capture/packet_parser.hpp"
#include "capture/tcp_follower.hpp"
#include "control/event_streams.hpp"
#include "control/routes.hpp"
#include "everyday_traffic.hpp"
#include "fixed_position_parser.hpp"
#include "guard/run_context.hpp"

namespace quelvane::bench {
namespace {

constexpr int kApiThreads = 4;
// Many short repetitions, interleaved by scripts/bench: on a shared machine
// some of them run undisturbed.
constexpr double kMinTime = 0.15;  // seconds per repetition
constexpr int kRepetitions = 10;

// The API threads run at the lowest scheduling priority (nice 19): with five
// busy threads on a machine of two cores the scheduler would otherwise hand
// the packet thread a fraction of a core, whatever the code does. This way
// the packet thread competes for the CPU as in benchmark 1, and benchmark 2
// measures what the readers cost it through the state they share (its
// locks, its memory).
void lowerPriorityOfCurrentThread() { setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19); }

// The capture loop's work for one packet, parsed into the loop's one
// ParsedPacket so that its strings are reused; returns the blocked flag.
inline bool judgePacket(State& state, const Packet& packet, ParsedPacket& parsed) {
  parseGuardPacket(packet, parsed);
  return parsed.relevant && state.processEventInPlace(parsed.event);
}

// The same with the parser of fixed header positions.
inline bool judgePacketAtFixedPositions(State& state, const Packet& packet, ParsedPacket& parsed) {
  parseGuardPacketAtFixedPositions(packet, parsed);
  return parsed.relevant && state.processEventInPlace(parsed.event);
}

template <bool (*judge)(State&, const Packet&, ParsedPacket&) = judgePacket>
void runPacketLoop(benchmark::State& st, State& state) {
  const std::vector<Packet> packets = everydayPackets();
  ParsedPacket parsed;
  size_t next = 0;
  for (auto _ : st) {
    const bool blocked = judge(state, packets[next], parsed);
    benchmark::DoNotOptimize(blocked);
    if (++next == packets.size()) next = 0;
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_PacketPath(benchmark::State& st) {
  const auto state = everydayState();
  const uint64_t dropped = state->trafficStats().dropped();
  runPacketLoop(st, *state);
  // Events the figures' counting could not keep up with at this rate: the
  // journal let them go before their counting thread read them.
  st.counters["figures_dropped"] = benchmark::Counter(
      static_cast<double>(state->trafficStats().dropped() - dropped) / static_cast<double>(st.iterations()));
}

void BM_PacketPathWithoutFigures(benchmark::State& st) {
  const auto state = everydayState(false);
  runPacketLoop(st, *state);
}

// The mix's UDP queries and pings: the packets the follower must not slow.
std::vector<Packet> plainPackets() {
  std::vector<Packet> plain;
  for (const Packet& p : everydayPackets()) {
    const ParsedPacket parsed = parseGuardPacket(p);
    if (parsed.relevant && parsed.event.Protocol != "tcp") plain.push_back(p);
  }
  return plain;
}

void BM_PlainPackets(benchmark::State& st) {
  const auto state = everydayState();
  const std::vector<Packet> packets = plainPackets();
  ParsedPacket parsed;
  size_t next = 0;
  for (auto _ : st) {
    const bool blocked = judgePacket(*state, packets[next], parsed);
    benchmark::DoNotOptimize(blocked);
    if (++next == packets.size()) next = 0;
  }
  st.SetItemsProcessed(st.iterations());
}

// The capture loop's dispatch: a segment to TCP port 53 goes to the
// follower, every other packet is judged as before.
void BM_PlainPacketsWithTcpFollower(benchmark::State& st) {
  const auto state = everydayState();
  const std::vector<Packet> packets = plainPackets();
  TcpFollower follower(true);
  const divert::DivertAddress addr{};
  ParsedPacket parsed;
  size_t next = 0;
  for (auto _ : st) {
    const Packet& packet = packets[next];
    parseGuardPacket(packet, parsed);
    bool blocked = false;
    if (parsed.tcpHeader != 0 && parsed.event.DstPort == 53) {
      blocked = follower.feed(packet, parsed.tcpHeader, addr) != TcpFollower::Segment::kTaken;
    } else if (parsed.relevant) {
      blocked = state->processEventInPlace(parsed.event);
    }
    benchmark::DoNotOptimize(blocked);
    if (++next == packets.size()) next = 0;
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_PacketPathAtFixedPositions(benchmark::State& st) {
  const auto state = everydayState();
  runPacketLoop<judgePacketAtFixedPositions>(st, *state);
}

void BM_MutexRingBaseline(benchmark::State& st) {
  std::mutex mu;
  const Event event = judgedPing();
  std::vector<Event> ring(State::kMaxEvents, event);
  size_t head = 0;
  for (auto _ : st) {
    std::lock_guard lock(mu);
    ring[head] = event;
    if (++head == ring.size()) head = 0;
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_PacketPathUnderApiLoad(benchmark::State& st) {
  const auto state = everydayState();
  RunContext run;
  ControlContext control{*state, run, [](std::chrono::milliseconds) {}};
  const std::vector<Route> routes = makeRoutes(control);
  const auto events = std::find_if(routes.begin(), routes.end(), [](const Route& r) { return r.path == "/events"; });

  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> api;
  for (int i = 0; i < kApiThreads; ++i) {
    api.emplace_back([&] {
      lowerPriorityOfCurrentThread();
      const HttpRequest request{"GET", "/events", ""};
      ready.fetch_add(1);
      while (!stop.load(std::memory_order_relaxed)) {
        const HttpResponse response = events->handler(request);
        benchmark::DoNotOptimize(response.body.data());
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  while (ready.load() < kApiThreads) std::this_thread::yield();

  runPacketLoop(st, *state);

  stop.store(true);
  for (auto& t : api) t.join();
  st.counters["api_reads"] = benchmark::Counter(static_cast<double>(reads.load()), benchmark::Counter::kIsRate);
}

// Four consumers of GET /events/stream, as the HTTP server drives them: each
// takes what its stream has ready and waits for the stream's wake-up when
// nothing is. They and the thread that feeds the streams run at the lowest
// priority, as the API threads of benchmark 2 do: the packet thread's CPU
// time shows what the streams cost it through the state they share.
void BM_PacketPathWithStreams(benchmark::State& st) {
  const auto state = everydayState();
  EventStreams::Options options;
  options.onFeederStart = lowerPriorityOfCurrentThread;
  const auto streams = EventStreams::create(*state, options);
  struct Reader {
    std::shared_ptr<BodyStream> stream;
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < kApiThreads; ++i) {
    auto r = std::make_unique<Reader>();
    r->stream = streams->open(std::nullopt);
    r->stream->start([r = r.get()] {
      std::lock_guard lock(r->mu);
      r->woken = true;
      r->cv.notify_one();
    });
    readers.push_back(std::move(r));
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> bytes{0};
  std::vector<std::thread> threads;
  for (auto& reader : readers) {
    threads.emplace_back([&stop, &bytes, r = reader.get()] {
      lowerPriorityOfCurrentThread();
      std::string out;
      while (!stop.load(std::memory_order_relaxed)) {
        out.clear();
        {
          std::lock_guard lock(r->mu);
          r->woken = false;
        }
        const BodyStream::Take take = r->stream->take(out);
        bytes.fetch_add(static_cast<int64_t>(out.size()), std::memory_order_relaxed);
        if (take == BodyStream::Take::kEnd) return;
        if (take == BodyStream::Take::kWait) {
          std::unique_lock lock(r->mu);
          r->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return r->woken; });
        }
      }
    });
  }

  runPacketLoop(st, *state);

  stop.store(true);
  for (auto& t : threads) t.join();
  for (auto& r : readers) r->stream->close();
  st.counters["stream_bytes"] = benchmark::Counter(static_cast<double>(bytes.load()), benchmark::Counter::kIsRate);
  st.counters["skipped"] = static_cast<double>(streams->skippedEvents());
}

void BM_PacketPathWithOwners(benchmark::State& st) {
  const auto state = everydayState();
  const std::vector<Packet> packets = everydayPackets();
  // Every relevant packet's flow is known, owned by a program with a path
  // and a user of everyday lengths.
  FlowOwners flows;
  ParsedPacket parsed;
  uint64_t endpoint = 0;
  for (const Packet& p : packets) {
    parseGuardPacket(p, parsed);
    if (!parsed.relevant) continue;
    const auto key = packetFlowKey(p, parsed.protocol, parsed.event.SrcPort, parsed.event.DstPort);
    if (key) {
      flows.established(*key, ++endpoint, 4242,
                        std::make_shared<const ProcessOwner>(
                            ProcessOwner{4242, "/usr/lib/firefox-esr/firefox-esr", "alice", "1000", ""}));
    }
  }
  std::mutex turn;
  std::array<uint64_t, 3> counts{};
  size_t next = 0;
  for (auto _ : st) {
    const Packet& packet = packets[next];
    parseGuardPacket(packet, parsed);
    bool blocked = false;
    {
      std::lock_guard lock(turn);
      if (parsed.relevant) {
        const auto key = packetFlowKey(packet, parsed.protocol, parsed.event.SrcPort, parsed.event.DstPort);
        if (key) ++counts[static_cast<size_t>(flows.find(*key, parsed.event)) % 3];
        blocked = state->processEventInPlace(parsed.event);
      }
    }
    benchmark::DoNotOptimize(blocked);
    if (++next == packets.size()) next = 0;
  }
  benchmark::DoNotOptimize(counts);
  st.SetItemsProcessed(st.iterations());
  st.counters["owned"] = static_cast<double>(counts[0]);
}

BENCHMARK(BM_MutexRingBaseline)->UseRealTime()->MinTime(kMinTime)->Repetitions(kRepetitions);
BENCHMARK(BM_PacketPath)->UseRealTime()->MinTime(kMinTime)->Repetitions(kRepetitions);
BENCHMARK(BM_PacketPathWithoutFigures)->UseRealTime()->MinTime(kMinTime)->Repetitions(kRepetitions);
BENCHMARK(BM_PacketPathUnderApiLoad)->UseRealTime()->MinTime(kMinTime)->Repetitions(kRepetitions);
BENCHMARK(BM_PacketPathWithStreams)->UseRealTime()->MinTime(kMinTime)->Repetitions(kRepetitions);
BENCHMARK(BM_PlainPackets)->UseRealTime()->MinTime(kMinTime)->Repetitions(kRepetitions);
BENCHMARK(BM_PlainPacketsWithTcpFollower)->UseRealTime()->MinTime(kMinTime)->Repetitions(kRepetitions);
BENCHMARK(BM_PacketPathAtFixedPositions)->UseRealTime()->MinTime(kMinTime)->Repetitions(kRepetitions);
BENCHMARK(BM_PacketPathWithOwners)->UseRealTime()->MinTime(kMinTime)->Repetitions(kRepetitions);

// What the reassembly holds, as GET /metrics shows it, after a flood of
// first fragments of 1,400 bytes whose datagrams never complete, from
// 5,000 datagrams (by the count) and from 100 datagrams of 40 fragments each
// (by the bytes).
IpReassembly::Counts floodedReassembly(uint32_t datagrams, uint32_t fragmentsEach) {
  IpReassembly r;
  Packet p(1400);
  const uint8_t header[40] = {0x60, 0, 0x05, 0x50, 0, 0, 44, 64, 0x20, 1, 0x0d, 0xb8, 0,    0,
                              0,    0, 0,    0,    0, 0, 0,  0,  0,    1, 0x20, 1,    0x0d, 0xb8,
                              0,    0, 0,    0,    0, 0, 0,  0,  0,    0, 0,    0x35};
  std::copy(std::begin(header), std::end(header), p.begin());
  p[4] = static_cast<uint8_t>((p.size() - 40) >> 8);
  p[5] = static_cast<uint8_t>(p.size() - 40);
  ParsedPacket parsed;
  const divert::DivertAddress addr{};
  for (uint32_t id = 0; id < datagrams; ++id) {
    for (uint32_t i = 0; i < fragmentsEach; ++i) {
      const uint16_t offset = static_cast<uint16_t>(i * 1352 | 1);
      const uint8_t fragment[8] = {17,
                                   0,
                                   static_cast<uint8_t>(offset >> 8),
                                   static_cast<uint8_t>(offset),
                                   static_cast<uint8_t>(id >> 24),
                                   static_cast<uint8_t>(id >> 16),
                                   static_cast<uint8_t>(id >> 8),
                                   static_cast<uint8_t>(id)};
      std::copy(std::begin(fragment), std::end(fragment), p.begin() + 40);
      parseGuardPacket(p, parsed);
      r.add(p, parsed.fragment, addr, IpReassembly::Clock::now());
    }
  }
  return r.counts();
}

}  // namespace
}  // namespace quelvane::bench

int main(int argc, char** argv) {
  using namespace quelvane::bench;
  using quelvane::bench::kApiThreads;
  CollectingReporter reporter;
  if (!runBenchmarks(argc, argv, reporter)) return 1;

  using Clock = CollectingReporter::Clock;
  using Pick = CollectingReporter::Pick;
  // Benchmark 1 by the packet thread's CPU time: it never waits, so this is
  // its cost, undisturbed by the other work on a shared machine.
  const double base = reporter.secondsPerIteration("BM_MutexRingBaseline") * 1e9;
  const double path = reporter.secondsPerIteration("BM_PacketPath") * 1e9;
  if (base > 0 && path > 0) {
    const double ratio = base / path;  // the path's throughput over the baseline's
    printSummary("1. packet path, one thread", format("%.0f ns/packet", path),
                 format("mutex + ring append: %.0f ns", base), format("%.2fx", ratio),
                 format("<= 150 ns and >= 0.50x: %s", path <= 150 && ratio >= 0.5 ? "met" : "not met"));
  }
  // Benchmark 2 by wall-clock time, which also counts the packet thread's
  // waits for the state lock; each the best of its repetitions, to see past
  // other programs taking the CPU now and then.
  const double alone = reporter.secondsPerIteration("BM_PacketPath", {}, Clock::kReal, Pick::kBest) * 1e9;
  const double loaded = reporter.secondsPerIteration("BM_PacketPathUnderApiLoad", {}, Clock::kReal, Pick::kBest) * 1e9;
  if (alone > 0 && loaded > 0) {
    const double ratio = alone / loaded;
    printSummary(format("2. packet path, %d threads on GET /events", kApiThreads),
                 format("%.0f ns/packet", loaded), format("benchmark 1, wall clock: %.0f ns", alone),
                 format("%.2fx", ratio), format(">= 0.70x: %s", ratio >= 0.7 ? "met" : "not met"));
  }
  // Benchmark 8 by the packet thread's CPU time, as benchmark 1, which is
  // its baseline: what four attached, read streams add to each packet.
  const double streamed = reporter.secondsPerIteration("BM_PacketPathWithStreams") * 1e9;
  if (path > 0 && streamed > 0) {
    const double ratio = streamed / path;
    printSummary(format("8. packet path, %d event streams read", kApiThreads), format("%.0f ns/packet", streamed),
                 format("benchmark 1: %.0f ns", path), format("%.2fx", ratio),
                 format("<= 1.10x: %s", ratio <= 1.1 ? "met" : "not met"));
  }
  // Benchmark 24 by the packet thread's CPU time, as benchmark 1: what the
  // figures of GET /stats add, their counting thread following the journal
  // meanwhile.
  const double bare = reporter.secondsPerIteration("BM_PacketPathWithoutFigures") * 1e9;
  if (path > 0 && bare > 0) {
    printSummary("24. packet path, figures of GET /stats counted", format("%.0f ns/packet", path),
                 format("without the figures: %.0f ns", bare), format("%.2fx", path / bare),
                 format("<= 50 ns more: %s", path - bare <= 50 ? "met" : "not met"));
  }
  // Benchmark 15 by the packet thread's CPU time, as benchmark 1.
  const double plain = reporter.secondsPerIteration("BM_PlainPackets") * 1e9;
  const double followed = reporter.secondsPerIteration("BM_PlainPacketsWithTcpFollower") * 1e9;
  if (plain > 0 && followed > 0) {
    const double ratio = followed / plain;
    printSummary("15. packet path, plain packets (UDP queries, pings), TCP follower on",
                 format("%.0f ns/packet", followed), format("without the follower: %.0f ns", plain),
                 format("%.2fx", ratio), format("<= 1.05x: %s", ratio <= 1.05 ? "met" : "not met"));
  }
  // Benchmark 13 by the packet thread's CPU time, as benchmark 1: the walk of
  // extension headers and the fragment check on everyday (plain) packets,
  // against the parser of fixed positions that came before.
  const double fixed = reporter.secondsPerIteration("BM_PacketPathAtFixedPositions") * 1e9;
  if (path > 0 && fixed > 0) {
    const double ratio = path / fixed;
    printSummary("13. packet path, extension-header walk", format("%.0f ns/packet", path),
                 format("fixed header positions: %.0f ns", fixed), format("%.2fx", ratio),
                 format("<= 1.05x: %s", ratio <= 1.05 ? "met" : "not met"));
  }
  // Benchmark 23 by the packet thread's CPU time, as benchmark 1, which is
  // its baseline: what naming the owner of a known flow adds to a packet.
  const double owned = reporter.secondsPerIteration("BM_PacketPathWithOwners") * 1e9;
  if (path > 0 && owned > 0) {
    printSummary("23. packet path, owner of a known flow", format("%.0f ns/packet", owned),
                 format("benchmark 1: %.0f ns", path), format("+%.0f ns", owned - path),
                 format("<= +100 ns: %s", owned - path <= 100 ? "met" : "not met"));
  }
  for (const auto& [datagrams, each] : {std::pair<uint32_t, uint32_t>{5000, 1}, {100, 40}}) {
    const quelvane::IpReassembly::Counts c = floodedReassembly(datagrams, each);
    const bool within = c.heldBytes <= quelvane::IpReassembly::kMaxBytes &&
                        c.heldDatagrams <= quelvane::IpReassembly::kMaxDatagrams;
    printSummary(format("14. reassembly held, %u datagrams of %u fragments", datagrams, each),
                 format("%llu bytes, %llu datagrams", static_cast<unsigned long long>(c.heldBytes),
                        static_cast<unsigned long long>(c.heldDatagrams)),
                 "quelvane_reassembly_held_bytes / _datagrams", "-",
                 format("<= 4 MiB and <= 1024: %s", within ? "met" : "not met"));
  }
  return 0;
}
