#include "capture/divert_engine.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "capture/divert_library.hpp"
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
    ParsedPacket parsed = parseGuardPacket(received);
    if (parsed.relevant) blocked = state.processEventInPlace(parsed.event);

    // A sniffed copy needs nothing more; a blocked packet is dropped by not
    // passing it on.
    if (!divert || blocked) continue;
    uint32_t sendLen = 0;
    if (!library->send(handle, received.data(), static_cast<uint32_t>(received.size()), &sendLen,
                       &addr, error)) {
      setStatus(running("Send lỗi: " + error));
    }
  }
  setStatus({false, false, "windivert", "stopped"});
  library->close(handle);
}

}  // namespace quelvane
