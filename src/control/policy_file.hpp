// Keeps the policy in force in a file (QUELVANE_POLICY_FILE), so that it
// survives a restart, a crash or a power cut: loaded at start before the
// capture opens, saved durably by every POST /policy before it is put in
// force.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include <memory>

#include "guard/policy.hpp"

namespace quelvane {

class State;

class PolicyFile {
 public:
  // REQUIRES: `path` is not empty.
  explicit PolicyFile(std::string path) : path_(std::move(path)) {}
  PolicyFile(const PolicyFile&) = delete;
  PolicyFile& operator=(const PolicyFile&) = delete;

  const std::string& path() const { return path_; }

  struct Loaded {
    std::string line;  // to log; empty when there was no file
    // The file is there but could not be read or held (an I/O or permission
    // error, memory too short): it is left in place, and the agent must not
    // start without it.
    bool failed = false;
  };

  // Puts the policy the file holds in force in `state`, read and completed
  // as POST /policy does. A missing file leaves the default policy. A file
  // that holds no valid policy is renamed aside to "<path>.bad-<unix time>"
  // (never deleted) and the default policy stays. A file that cannot be read
  // or held stays as it is (a later start, with memory enough, reads it).
  // The line: "policy loaded from <path>: <n> rules", or what went wrong.
  Loaded load(State& state);

  // Saves the policy's JSON exactly as GET /policy answers it over the file
  // durably, then puts `policy` in force. Concurrent calls save and
  // put in force one after another, so the file always holds the policy in
  // force. Returns an empty string on success; otherwise why the policy was
  // not saved, and the policy in force (in memory and in the file) is
  // unchanged.
  std::string install(State& state, std::shared_ptr<const PolicySnapshot> policy);

  // Reads the file again after a change that anyone may have made and, when
  // it holds other bytes than the agent last read or wrote there, puts the
  // policy they hold in force as POST /policy would (the file is left as it
  // is). Bytes that are no valid policy leave the policy in force and the
  // file untouched, and are reported once. A missing file changes nothing.
  struct Reload {
    enum class Outcome { kUnchanged, kInstalled, kFailed };
    Outcome outcome = Outcome::kUnchanged;
    std::string line;  // kInstalled and kFailed: the line to log
  };
  Reload reload(State& state);

 private:
  const std::string path_;
  // The bytes the file held when the agent last read or saved it (what a
  // save writes is the policy's own text): a change from outside shows as
  // other bytes. Null when unknown.
  std::shared_ptr<const std::string> known_;  // guarded by saveMu_
  // Held across a save and the swap that follows it. Lock order: this one,
  // then the state's own lock (taken briefly by State::setPolicy).
  std::mutex saveMu_;
};

}  // namespace quelvane
