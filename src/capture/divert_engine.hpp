// The capture engine over the packet-divert library: opens a network-layer
// capture with the guard filter and runs one reading thread that hands every
// relevant packet to the State. In run mode "block" the capture diverts:
// every packet not judged "block" is re-injected, a blocked one is dropped by
// not re-injecting it. In every other mode it only sniffs copies. Failures
// are never returned to anyone: they are kept in the status for GET /status.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "guard/capture_engine.hpp"

namespace quelvane {

class DivertLibrary;

class WinDivertEngine final : public CaptureEngine {
 public:
  // An engine in the not-started status. It loads the packet-divert library
  // from `libraryDir`, or from the agent's own directory when that is empty.
  explicit WinDivertEngine(std::filesystem::path libraryDir = {});
  WinDivertEngine(const WinDivertEngine&) = delete;
  WinDivertEngine& operator=(const WinDivertEngine&) = delete;

  // Loads the library and opens the capture (flags: divert in run mode
  // "block" ignoring case, sniff otherwise); on success starts the detached
  // capture thread. Returns the status at that moment.
  // REQUIRES: `ctx`, `state` and this engine outlive the capture thread,
  // which ends only after `ctx` is cancelled and one more receive returns.
  CaptureStatus Start(RunContext& ctx, State& state) override;

  CaptureStatus Status() const override;
  uint64_t PacketsCaptured() const override { return packetsRead_.load(std::memory_order_relaxed); }

  // Replaces the status as a whole; returns `st`.
  CaptureStatus setStatus(CaptureStatus st);

 private:
  void captureLoop(std::shared_ptr<DivertLibrary> library, void* handle, RunContext& ctx,
                   State& state);

  mutable std::mutex mu_;
  CaptureStatus status_;  // guarded by mu_
  std::atomic<uint64_t> packetsRead_{0};  // written by the capture thread only
  const std::filesystem::path libraryDir_;
};

// An engine in the not-started status that loads the library from the
// agent's own directory.
std::unique_ptr<WinDivertEngine> NewWinDivertEngine();

}  // namespace quelvane
