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
#include "capture/ip_reassembly.hpp"
#include "capture/packet_parser.hpp"
#include "capture/tcp_follower.hpp"
#include "guard/run_context.hpp"
#include "guard/state.hpp"
#include "guard/unicode_text.hpp"
#include "platform/process_owner.hpp"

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

// The capture thread is detached and may still run while the process ends,
// as it always could; the reassembly it uses goes with the engine.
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

CaptureReadCounts WinDivertEngine::Reading() const {
  CaptureReadCounts counts;
  for (size_t i = 0; i < counts.unreadable.size(); ++i)
    counts.unreadable[i] = unreadable_[i].load(std::memory_order_relaxed);
  for (size_t i = 0; i < counts.datagrams.size(); ++i)
    counts.datagrams[i] = datagrams_[i].load(std::memory_order_relaxed);
  counts.duplicateFragments = duplicateFragments_.load(std::memory_order_relaxed);
  counts.heldBytes = heldBytes_.load(std::memory_order_relaxed);
  counts.heldDatagrams = heldDatagrams_.load(std::memory_order_relaxed);
  return counts;
}

OwnerCounts WinDivertEngine::Owners() const {
  OwnerCounts c;
  c.found = ownerLookups_[0].load(std::memory_order_relaxed);
  c.none = ownerLookups_[1].load(std::memory_order_relaxed);
  c.failed = ownerLookups_[2].load(std::memory_order_relaxed);
  // The flows' table and the owners of ended processes kept beside it.
  c.bytes = flowBytes_.load(std::memory_order_relaxed) + recentProcessOwnerBytes();
  c.bytesLimit =
      ownersOn_.load(std::memory_order_relaxed) ? FlowOwners::kMaxBytes + recentProcessOwnerBytesLimit() : 0;
  return c;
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
  // The flow layer opens first, so that no flow established while the
  // capture opens goes unseen.
  std::string flowError;
  void* flowHandle = library->open(divert::kFlowFilter, divert::kLayerFlow, 0,
                                   divert::kFlagSniff | divert::kFlagRecvOnly, flowError);
  void* handle = library->open(divert::kGuardFilter, divert::kLayerNetwork, 0, flags, error);
  if (handle == nullptr) {
    if (flowHandle != nullptr) library->close(flowHandle);
    return setStatus({false, false, "windivert", "WinDivertOpen lỗi: " + error});
  }

  {
    std::lock_guard lock(mu_);
    follower_ = std::make_unique<TcpFollower>(flags == divert::kFlagDivert);
  }
  if (flowHandle == nullptr) {
    if (log_) log_("packet owners unavailable: the flow layer did not open: " + flowError);
  } else {
    // The programs that end right after sending are read as they start.
    watchProcessStarts();
    flows_ = std::make_unique<FlowOwners>();
    try {
      // Detached as the capture thread is: each may wait in the library,
      // or for parked packets, while the process ends.
      std::thread(&WinDivertEngine::flowLoop, this, library, flowHandle, std::ref(ctx)).detach();
    } catch (const std::system_error& e) {
      library->close(flowHandle);
      flowHandle = nullptr;
      if (log_) log_(std::string("packet owners unavailable: ") + e.what());
    }
    try {
      if (flowHandle != nullptr) {
        std::thread(&WinDivertEngine::parkedLoop, this, library, handle, std::ref(ctx), std::ref(state))
            .detach();
        ownersOn_ = true;
      }
    } catch (const std::system_error& e) {
      // Without this thread no packet may wait for its flow: owners stay
      // off, and the flow thread only fills a table nobody reads.
      if (log_) log_(std::string("packet owners unavailable: ") + e.what());
    }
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
  const bool owners = ownersOn_.load();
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
    parseGuardPacket(received, parsed);
    // With owners on, judging takes turns with the parked packets' thread.
    std::unique_lock<std::mutex> turn;
    if (owners) turn = std::unique_lock(ownersMu_);
    // A fragment waits for the rest of its datagram, which is then judged
    // as a whole packet would be.
    if (parsed.stop == ReadStop::kFragment) {
      reassemble(*library, handle, received, parsed, addr, state, divert, answerBuffer);
      continue;
    }
    if (owners && attributeOwner(received, parsed, addr, true)) continue;
    // A sniffed copy needs nothing more; a blocked packet is dropped by not
    // passing it on.
    if (!judgeWhole(*library, handle, received, parsed, addr, state, divert, answerBuffer)) continue;
    uint32_t sendLen = 0;
    if (!library->send(handle, received.data(), static_cast<uint32_t>(received.size()), &sendLen,
                       &addr, error)) {
      setStatus(running("Send lỗi: " + error));
    }
  }
  setStatus({false, false, "windivert", "stopped"});
  library->close(handle);
}

namespace {

// A single writer's count: a plain increment, no locked instruction.
void bump(std::atomic<uint64_t>& n, uint64_t by = 1) {
  n.store(n.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

}  // namespace

bool WinDivertEngine::judge(State& state, ParsedPacket& parsed, bool divert, DnsAnswer& answer) {
  if (parsed.relevant && state.processEventInPlace(parsed.event, &answer)) return true;
  if (!divert || parsed.stop == ReadStop::kNone) return false;
  // Read short: what is missing decides, against what the policy's
  // blocking looks at. Only such packets pay for the policy's look-up.
  const uint8_t missing = parsed.stop == ReadStop::kQuestion
                              ? uint8_t{kFieldQuestion}
                              : static_cast<uint8_t>(kFieldTransport | kFieldQuestion);
  if ((state.policy()->blockFields() & missing) == 0) return false;
  bump(unreadable_[static_cast<size_t>(parsed.stop) - 1]);
  return true;
}

bool WinDivertEngine::judgeWhole(DivertLibrary& library, void* handle, std::span<const uint8_t> packet,
                                 ParsedPacket& parsed, const divert::DivertAddress& addr, State& state, bool divert,
                                 DnsAnswerPacket& answerBuffer) {
  // DNS over TCP: judged message by message, as the connection carries
  // them; followTcp sends the resets it needs.
  if (parsed.tcpHeader != 0 && parsed.event.DstPort == 53) {
    const bool withheld = followTcp(library, handle, packet, parsed, addr, state, divert, answerBuffer);
    return divert && !withheld;
  }
  DnsAnswer answer = DnsAnswer::kDrop;
  const bool blocked = judge(state, parsed, divert, answer);
  if (!divert) return false;
  if (!blocked) return true;
  // A blocked query whose name was read, sent by a program of this host,
  // gets the answer its rule asks for in its place (a rule's answer means
  // nothing to a ping).
  if (answer != DnsAnswer::kDrop && !parsed.event.DnsName.empty() && divert::sentByThisHost(addr)) {
    answerQuery(library, handle, packet, parsed, answer, addr, answerBuffer);
  }
  return false;
}

void WinDivertEngine::reassemble(DivertLibrary& library, void* handle, std::span<const uint8_t> fragment,
                                 const ParsedPacket& parsed, const divert::DivertAddress& addr, State& state,
                                 bool divert, DnsAnswerPacket& answerBuffer) {
  if (!reassembly_) {
    reassembly_ = std::make_unique<IpReassembly>();
    whole_ = std::make_unique<ParsedPacket>();
  }
  const IpReassembly::Result result =
      reassembly_->add(fragment, parsed.fragment, addr, IpReassembly::Clock::now());
  // A whole datagram is judged as one packet; while its fragments are held,
  // or once they are given up, nothing of it passes in block mode.
  if (result == IpReassembly::Result::kWhole) {
    ParsedPacket& whole = *whole_;
    parseGuardPacket(reassembly_->datagram(), whole);
    // Its fragments are let go once it is judged, so it cannot wait for
    // its flow: it is named only if the flow is known already.
    if (ownersOn_) attributeOwner(reassembly_->datagram(), whole, addr, false);
    if (judgeWhole(library, handle, reassembly_->datagram(), whole, addr, state, divert, answerBuffer)) {
      std::string error;
      reassembly_->forEachFragment([&](std::span<const uint8_t> bytes, const divert::DivertAddress& own) {
        uint32_t sendLen = 0;
        if (!library.send(handle, bytes.data(), static_cast<uint32_t>(bytes.size()), &sendLen, &own, error)) {
          setStatus(running("Send lỗi: " + error));
        }
      });
    }
    reassembly_->release();
  }
  const IpReassembly::Counts& c = reassembly_->counts();
  for (size_t i = 0; i < datagrams_.size(); ++i)
    datagrams_[i].store(c.datagrams[i], std::memory_order_relaxed);
  duplicateFragments_.store(c.duplicates, std::memory_order_relaxed);
  heldBytes_.store(c.heldBytes, std::memory_order_relaxed);
  heldDatagrams_.store(c.heldDatagrams, std::memory_order_relaxed);
}

namespace {

// The driver reports a TCP flow once its handshake is done, after the SYN
// left: a SYN (which carries no query) never waits for its flow.
bool waitsForFlow(std::span<const uint8_t> packet, const ParsedPacket& parsed) {
  if (parsed.tcpHeader == 0) return true;
  return parsed.tcpHeader + 13 >= packet.size() || (packet[parsed.tcpHeader + 13] & 0x02) == 0;
}

}  // namespace

bool WinDivertEngine::attributeOwner(std::span<const uint8_t> packet, ParsedPacket& parsed,
                                     const divert::DivertAddress& addr, bool mayPark) {
  if (!parsed.relevant || !divert::sentByThisHost(addr)) return false;
  const Event& e = parsed.event;
  const std::optional<FlowKey> key = packetFlowKey(packet, parsed.protocol, e.SrcPort, e.DstPort);
  if (!key) return false;
  bool park = false;
  if (mayPark && !parked_.empty()) {
    // Behind a packet of its own flow that waits: the flow's packets are
    // judged, and passed on, in the order they came.
    for (const Parked& p : parked_) {
      if (p.key == *key) {
        park = true;
        break;
      }
    }
  }
  if (!park) {
    const FlowOwners::Found found = flows_->find(*key, parsed.event);
    if (found != FlowOwners::Found::kUnknown) return false;
    if (!mayPark || parked_.size() >= kMaxParked || !waitsForFlow(packet, parsed)) {
      countOwner(found);
      return false;
    }
  }
  if (parked_.size() >= kMaxParked) {
    countOwner(FlowOwners::Found::kUnknown);
    return false;
  }
  parked_.push_back(Parked{std::vector<uint8_t>(packet.begin(), packet.end()), addr, *key,
                           std::chrono::steady_clock::now() + kFlowWait});
  parkedChanged_.notify_one();
  return true;
}

void WinDivertEngine::countOwner(FlowOwners::Found found) {
  switch (found) {
    case FlowOwners::Found::kOwner:
      bump(ownerLookups_[0]);
      break;
    case FlowOwners::Found::kFailed:
      bump(ownerLookups_[2]);
      break;
    default:
      bump(ownerLookups_[1]);
  }
}

void WinDivertEngine::publishFlowFigures() {
  flowBytes_.store(flows_->memoryBytes(), std::memory_order_relaxed);
}

void WinDivertEngine::flowLoop(std::shared_ptr<DivertLibrary> library, void* flowHandle, RunContext& ctx) {
  // Flow records carry no packet; the buffer only satisfies the call.
  std::array<uint8_t, 64> unused{};
  divert::DivertAddress addr{};
  uint32_t recvLen = 0;
  std::string error;
  bool failureLogged = false;
  while (!ctx.cancelled()) {
    if (!library->recv(flowHandle, unused.data(), static_cast<uint32_t>(unused.size()), &recvLen, &addr,
                       error)) {
      if (!failureLogged && log_) log_("flow layer receive failed (logged once): " + error);
      failureLogged = true;
      std::this_thread::sleep_for(kReceiveRetryPause);
      continue;
    }
    const FlowRecord r = readFlowRecord(addr);
    if (r.event == divert::kEventFlowEstablished) {
      // Looked up here, once per flow and off the packet path; a process
      // already gone is held as one that could not be read.
      std::shared_ptr<const ProcessOwner> owner;
      if (!FlowOwners::isKernel(r.pid)) {
        if (std::optional<ProcessOwner> found = lookUpProcessOwner(r.pid)) {
          owner = std::make_shared<const ProcessOwner>(std::move(*found));
        }
      }
      std::lock_guard lock(ownersMu_);
      countOwner(FlowOwners::isKernel(r.pid) ? FlowOwners::Found::kNoOwner
                 : owner    ? FlowOwners::Found::kOwner
                            : FlowOwners::Found::kFailed);
      flows_->established(r.key, r.endpointId, r.pid, std::move(owner));
      publishFlowFigures();
      if (!parked_.empty()) parkedChanged_.notify_one();
    } else if (r.event == divert::kEventFlowDeleted) {
      std::lock_guard lock(ownersMu_);
      flows_->deleted(r.key, r.endpointId);
      publishFlowFigures();
    }
  }
  library->close(flowHandle);
}

void WinDivertEngine::parkedLoop(std::shared_ptr<DivertLibrary> library, void* handle, RunContext& ctx,
                                 State& state) {
  const bool divert = isBlockMode(state);
  ParsedPacket parsed;
  DnsAnswerPacket answerBuffer;
  std::vector<FlowKey> waiting;  // flows with a packet that still waits, in this pass
  std::string error;
  std::unique_lock lock(ownersMu_);
  while (!ctx.cancelled()) {
    if (parked_.empty()) {
      // Woken by a packet parked; the bound only lets the thread see a
      // cancelled run.
      parkedChanged_.wait_for(lock, std::chrono::seconds(1));
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    waiting.clear();
    for (auto it = parked_.begin(); it != parked_.end();) {
      const bool behind = std::find(waiting.begin(), waiting.end(), it->key) != waiting.end();
      if (behind || (!flows_->known(it->key) && now < it->deadline)) {
        if (!behind) waiting.push_back(it->key);
        ++it;
        continue;
      }
      parseGuardPacket(it->bytes, parsed);
      if (flows_->find(it->key, parsed.event) == FlowOwners::Found::kUnknown) countOwner(FlowOwners::Found::kUnknown);
      if (judgeWhole(*library, handle, it->bytes, parsed, it->addr, state, divert, answerBuffer)) {
        uint32_t sendLen = 0;
        if (!library->send(handle, it->bytes.data(), static_cast<uint32_t>(it->bytes.size()), &sendLen,
                           &it->addr, error)) {
          setStatus(running("Send lỗi: " + error));
        }
      }
      it = parked_.erase(it);
    }
    // Packets park in the order they came, each for the same time: the
    // first one left is the next whose wait ends.
    if (!parked_.empty()) parkedChanged_.wait_until(lock, parked_.front().deadline);
  }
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
    const bool read = readDnsQuestion(message, question, e.DnsName);
    if (read) {
      char type[16];
      e.DnsType = dnsTypeText(question.type, type);
    } else {
      e.DnsName.clear();
      e.DnsType.clear();
    }
    e.Action = "allow"sv;
    e.Rule.clear();
    blocked = state.processEventInPlace(e, &answer);
    // A message whose question cannot be read passes only while no rule
    // that blocks looks at questions.
    if (!blocked && !read && divert && (state.policy()->blockFields() & kFieldQuestion) != 0) {
      bump(unreadable_[static_cast<size_t>(ReadStop::kQuestion) - 1]);
      answer = DnsAnswer::kDrop;
      blocked = true;
    }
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
  // The asker is reset only when it is a program of this host: nothing is
  // ever sent to another host, whose address may be forged.
  for (const TcpReset& reset : follower.resets()) {
    resetBothWays(library, handle, reset, buffer, divert::sentByThisHost(reset.addr));
  }
  if (fed != TcpFollower::Segment::kTaken && fed != TcpFollower::Segment::kNotTcp) return true;
  if (blocked && messages > 0) {
    // The segment that completes a blocked message is withheld, and the
    // connection reset both ways: the server never sees the message whole,
    // nor keeps waiting for it; the asker gets the reset its rule's answer
    // gives a TCP query, numbered from this segment, or, for a rule that
    // only drops, one all the same.
    const TcpReset reset = follower.dropCurrent();
    const bool local = divert::sentByThisHost(addr);
    if (answer != DnsAnswer::kDrop && local) {
      resetBothWays(library, handle, reset, buffer, false);
      parsed.transportHeader = parsed.tcpHeader;
      answerQuery(library, handle, packet, parsed, answer, addr, buffer);
    } else {
      resetBothWays(library, handle, reset, buffer, local);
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
