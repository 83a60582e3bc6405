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
#include "capture/tcp_follower.hpp"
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

WinDivertEngine::~WinDivertEngine() = default;

std::unique_ptr<WinDivertEngine> NewWinDivertEngine() { return std::make_unique<WinDivertEngine>(); }

DnsAnswerCounts WinDivertEngine::DnsAnswers() const {
  DnsAnswerCounts counts;
  for (size_t i = 0; i < counts.sent.size(); ++i) counts.sent[i] = answersSent_[i].load(std::memory_order_relaxed);
  counts.failures = answerFailures_.load(std::memory_order_relaxed);
  return counts;
}

TcpFollowerCounts WinDivertEngine::TcpFollowing() const {
  std::lock_guard lock(mu_);
  return follower_ ? follower_->counts() : TcpFollowerCounts{};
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

  {
    std::lock_guard lock(mu_);
    follower_ = std::make_unique<TcpFollower>(flags == divert::kFlagDivert);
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
    if (parsed.tcpHeader != 0 && parsed.event.DstPort == 53) {
      // DNS over TCP: judged message by message, as the connection carries
      // them; followTcp sends the resets it needs.
      blocked = followTcp(*library, handle, received, parsed, addr, state, divert, answerBuffer);
    } else if (parsed.relevant) {
      blocked = state.processEventInPlace(parsed.event, &answer);
    }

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

bool WinDivertEngine::followTcp(DivertLibrary& library, void* handle, std::span<const uint8_t> packet,
                                ParsedPacket& parsed, const divert::DivertAddress& addr, State& state,
                                bool divert, DnsAnswerPacket& buffer) {
  using namespace std::string_view_literals;
  TcpFollower& follower = *follower_;
  const TcpFollower::Segment fed = follower.feed(packet, parsed.tcpHeader, addr);
  Event& e = parsed.event;
  DnsAnswer answer = DnsAnswer::kDrop;
  bool blocked = false;
  size_t messages = 0;
  std::span<const uint8_t> message;
  while (!blocked && follower.nextMessage(message)) {
    // Each message is an event of its own, on the segment's addresses.
    ++messages;
    DnsQuestion question;
    if (readDnsQuestion(message, question, e.DnsName)) {
      char type[16];
      e.DnsType = dnsTypeText(question.type, type);
    } else {
      e.DnsType.clear();
    }
    e.Action = "allow"sv;
    e.Rule.clear();
    blocked = state.processEventInPlace(e, &answer);
  }
  if (messages == 0) {
    // A segment that completes no message is judged by its addresses and
    // ports alone.
    e.DnsName.clear();
    e.DnsType.clear();
    blocked = state.processEventInPlace(e, &answer);
  }
  if (!divert) return blocked;

  // Connections the follower gave up (to make room, over their bound, or
  // never seen starting) are reset, so that neither side waits on them.
  for (const TcpReset& reset : follower.resets()) resetBothWays(library, handle, reset, buffer, true);
  if (fed != TcpFollower::Segment::kTaken && fed != TcpFollower::Segment::kNotTcp) return true;
  if (blocked && messages > 0) {
    // The segment that completes a blocked message is withheld, and the
    // connection reset both ways: the server never sees the message whole,
    // nor keeps waiting for it; the asker gets the reset its rule's answer
    // gives a TCP query, numbered from this segment, or, for a rule that
    // only drops, one all the same.
    const TcpReset reset = follower.dropCurrent();
    if (answer != DnsAnswer::kDrop) {
      resetBothWays(library, handle, reset, buffer, false);
      parsed.transportHeader = parsed.tcpHeader;
      answerQuery(library, handle, packet, parsed, answer, addr, buffer);
    } else {
      resetBothWays(library, handle, reset, buffer, true);
    }
  }
  return blocked;
}

void WinDivertEngine::resetBothWays(DivertLibrary& library, void* handle, const TcpReset& reset,
                                    DnsAnswerPacket& buffer, bool asker) {
  std::string error;
  uint32_t sendLen = 0;
  // To the server as the asker's next segment, on the asker's own record.
  divert::DivertAddress toServer = reset.addr;
  divert::setAddressFlag(toServer, divert::kAddressIPChecksum, true);
  divert::setAddressFlag(toServer, divert::kAddressTCPChecksum, true);
  if (!buildTcpReset(reset.askerAddress(), reset.askerPort, reset.serverAddress(), reset.serverPort,
                     reset.serverNext, reset.askerNext, buffer) ||
      !library.send(handle, buffer.bytes.data(), static_cast<uint32_t>(buffer.size), &sendLen, &toServer,
                    error)) {
    answerFailed("tcp reset to the server: " + error);
  }
  if (!asker) return;
  // To the asker as from the server, as the answer to a query goes.
  const divert::DivertAddress toAsker = divert::inboundReplyAddress(reset.addr);
  if (!buildTcpReset(reset.serverAddress(), reset.serverPort, reset.askerAddress(), reset.askerPort,
                     reset.askerNext, reset.serverNext, buffer) ||
      !library.send(handle, buffer.bytes.data(), static_cast<uint32_t>(buffer.size), &sendLen, &toAsker,
                    error)) {
    answerFailed("tcp reset to the asker: " + error);
  }
}

}  // namespace quelvane
