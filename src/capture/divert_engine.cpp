#include "capture/divert_engine.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "capture/divert_address.hpp"
#include "capture/divert_library.hpp"
#include "capture/dns_answer.hpp"
#include "capture/packet_parser.hpp"
#include "guard/run_context.hpp"
#include "guard/state.hpp"
#include "guard/unicode_text.hpp"

namespace quelvane {
namespace {

constexpr uint32_t kPacketBufferSize = 65535;
constexpr auto kReceiveRetryPause = std::chrono::milliseconds(120);

// Run mode "block" (ignoring case) diverts packets; every other mode sniffs.
bool isBlockMode(const State& state) { return equalFold(state.mode(), "block"); }

CaptureStatus running(std::string lastError = {}) {
  return {true, true, "windivert", std::move(lastError)};
}

}  // namespace

WinDivertEngine::WinDivertEngine(std::filesystem::path libraryDir)
    : status_{false, false, "fallback", "not started"}, libraryDir_(std::move(libraryDir)) {}

std::unique_ptr<WinDivertEngine> NewWinDivertEngine() { return std::make_unique<WinDivertEngine>(); }

DnsAnswerCounts WinDivertEngine::DnsAnswers() const {
  DnsAnswerCounts counts;
  for (size_t i = 0; i < counts.sent.size(); ++i) counts.sent[i] = answersSent_[i].load(std::memory_order_relaxed);
  counts.failures = answerFailures_.load(std::memory_order_relaxed);
  return counts;
}

CaptureStatus WinDivertEngine::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

CaptureStatus WinDivertEngine::setStatus(CaptureStatus st) {
  std::lock_guard lock(mu_);
  status_ = st;
  return st;
}

CaptureStatus WinDivertEngine::Start(RunContext& ctx, State& state) {
  std::string error;
  std::shared_ptr<DivertLibrary> library = DivertLibrary::load(libraryDir_, error);
  if (!library) {
    return setStatus({false, false, "fallback",
                      std::string(DivertLibrary::kFileName) + " chưa có trong thư mục agent: " + error});
  }

  const uint64_t flags = isBlockMode(state) ? divert::kFlagDivert : divert::kFlagSniff;
  void* handle = library->open(divert::kGuardFilter, divert::kLayerNetwork, 0, flags, error);
  if (handle == nullptr) {
    return setStatus({false, false, "windivert", "WinDivertOpen lỗi: " + error});
  }

  setStatus(running());
  try {
    // Nothing joins the thread: the process may exit while it waits inside
    // the library for the next packet.
    std::thread(&WinDivertEngine::captureLoop, this, library, handle, std::ref(ctx),
                std::ref(state))
        .detach();
  } catch (const std::system_error& e) {
    library->close(handle);
    return setStatus({false, false, "windivert", std::string("capture thread: ") + e.what()});
  }
  return Status();
}

void WinDivertEngine::captureLoop(std::shared_ptr<DivertLibrary> library, void* handle,
                                  RunContext& ctx, State& state) {
  // Allocated once for the thread's lifetime.
  std::vector<uint8_t> packet(kPacketBufferSize);
  divert::DivertAddress addr{};
  uint32_t recvLen = 0;
  std::string error;
  const bool divert = isBlockMode(state);
  DnsAnswerPacket answerBuffer;
  // Parsed into in place, packet after packet: its strings keep their room.
  ParsedPacket parsed;

  while (!ctx.cancelled()) {
    if (!library->recv(handle, packet.data(), kPacketBufferSize, &recvLen, &addr, error)) {
      setStatus(running("Recv lỗi: " + error));
      std::this_thread::sleep_for(kReceiveRetryPause);
      continue;
    }
    // One writer: a plain increment, no locked instruction on the packet path.
    packetsRead_.store(packetsRead_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // A well-behaved library never reports more than the buffer holds; the
    // bound keeps a misbehaving one from making the parser read past it.
    const std::span<const uint8_t> received(packet.data(), std::min(recvLen, kPacketBufferSize));
    bool blocked = false;
    DnsAnswer answer = DnsAnswer::kDrop;
    parseGuardPacket(received, parsed);
    if (parsed.relevant) blocked = state.processEventInPlace(parsed.event, &answer);

    // A sniffed copy needs nothing more; a blocked packet is dropped by not
    // passing it on, and a blocked query whose name was read, sent by a
    // program of this host, gets the answer its rule asks for in its place
    // (a rule's answer means nothing to a ping or to a TCP segment without
    // a question).
    if (!divert) continue;
    if (blocked) {
      if (answer != DnsAnswer::kDrop && !parsed.event.DnsName.empty() && divert::sentByThisHost(addr)) {
        answerQuery(*library, handle, received, parsed, answer, addr, answerBuffer);
      }
      continue;
    }
    uint32_t sendLen = 0;
    if (!library->send(handle, received.data(), static_cast<uint32_t>(received.size()), &sendLen,
                       &addr, error)) {
      setStatus(running("Send lỗi: " + error));
    }
  }
  setStatus({false, false, "windivert", "stopped"});
  library->close(handle);
}

void WinDivertEngine::answerQuery(DivertLibrary& library, void* handle, std::span<const uint8_t> query,
                                  const ParsedPacket& parsed, DnsAnswer answer, const divert::DivertAddress& addr,
                                  DnsAnswerPacket& buffer) {
  if (!buildDnsAnswer(query, parsed, answer, buffer)) {
    answerFailed("the query cannot be answered from its bytes");
    return;
  }
  // The answer arrives as if from the server: the query's record turned
  // inbound, on the interface the query left by.
  const divert::DivertAddress reply = divert::inboundReplyAddress(addr);
  uint32_t sendLen = 0;
  std::string error;
  if (!library.send(handle, buffer.bytes.data(), static_cast<uint32_t>(buffer.size), &sendLen, &reply, error)) {
    answerFailed(error);
    return;
  }
  const size_t kind = buffer.reset ? 3 : static_cast<size_t>(answer) - static_cast<size_t>(DnsAnswer::kNxdomain);
  answersSent_[kind].store(answersSent_[kind].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void WinDivertEngine::answerFailed(std::string_view why) {
  answerFailures_.store(answerFailures_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  ++failuresUnlogged_;
  const auto now = std::chrono::steady_clock::now();
  if (failureLogged_ && now - lastFailureLog_ < kAnswerFailureLogInterval) return;
  failureLogged_ = true;
  lastFailureLog_ = now;
  if (log_) {
    log_("dns answer failed (" + std::to_string(failuresUnlogged_) +
         (failuresUnlogged_ == 1 ? " query" : " queries") + " left dropped): " + std::string(why));
  }
  failuresUnlogged_ = 0;
}

}  // namespace quelvane
