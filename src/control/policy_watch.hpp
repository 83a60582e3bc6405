// Follows the policy file while the agent runs: a policy that anyone but the
// agent writes there (configuration management renaming a whole file into
// place, or an editor) is put in force within moments, as a POST /policy of
// the same bytes would; the agent's own saves are not read back.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace quelvane {

class FileWatch;
class PolicyFile;
class State;

class PolicyWatch {
 public:
  // Starts following `file` on a thread of its own; null, with the reason
  // logged, when its folder cannot be watched. `state` and `file` must
  // outlive the process (the thread runs until it ends).
  static PolicyWatch* start(State& state, PolicyFile& file);

  // Changes of the file that could not be put in force: not a valid policy,
  // or not readable.
  uint64_t errors() const { return errors_.load(std::memory_order_relaxed); }

 private:
  PolicyWatch(State& state, PolicyFile& file, std::unique_ptr<FileWatch> watch);
  void run();
  // After the folder was removed or moved: waits until a watch on the path
  // can be opened again.
  void watchAgain();

  State& state_;
  PolicyFile& file_;
  std::unique_ptr<FileWatch> watch_;
  std::atomic<uint64_t> errors_{0};
};

}  // namespace quelvane
