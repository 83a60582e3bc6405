#include "control/policy_file.hpp"

#include <chrono>
#include <new>

#include "control/log.hpp"
#include "guard/json_writer.hpp"
#include "guard/policy.hpp"
#include "guard/policy_reader.hpp"
#include "guard/state.hpp"
#include "platform/durable_file.hpp"

namespace quelvane {

PolicyFile::Loaded PolicyFile::load(State& state) {
  // Only content that is no policy is set aside: a file that could not be
  // read or held this time is the policy of the next start, which a restart
  // with the default policy would lose.
  const auto cannotLoad = [&](const std::string& why) {
    return Loaded{"policy file " + path_ + " cannot be loaded: " + why + "; left in place, not starting",
                  true};
  };
  std::string why;
  try {
    const FileRead file = readWholeFile(path_);
    switch (file.outcome) {
      case FileRead::Outcome::kMissing:
        return {};
      case FileRead::Outcome::kFailed:
        return cannotLoad(file.error);
      case FileRead::Outcome::kRead: {
        PolicyReadResult read = readPolicy(file.contents);
        if (read.outOfMemory) return cannotLoad(read.error);
        if (!read.policy) {
          why = "not a valid policy: " + read.error;
          break;
        }
        const size_t rules = read.policy->ruleCount();
        known_ = std::make_shared<const std::string>(file.contents);
        state.setPolicy(std::move(read.policy));
        return {"policy loaded from " + path_ + ": " + std::to_string(rules) + " rules"};
      }
    }
  } catch (const std::bad_alloc&) {
    return cannotLoad(std::string(kPolicyTooLarge));
  }

  // Kept for whoever wants to see what went wrong; out of the way so that
  // the next save starts afresh. A second bad start within the same second
  // gets a name of its own.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string aside = path_ + ".bad-" + std::to_string(now);
  std::string renamed = aside;
  const std::string renameError = renameWithoutReplacing(path_, renamed);
  bool moved = renameError.empty();
  for (int n = 2; !moved && n <= 9; ++n) {
    renamed = aside + "-" + std::to_string(n);
    moved = renameWithoutReplacing(path_, renamed).empty();
  }
  std::string line = "policy file " + path_ + " not loaded: " + why;
  if (moved) {
    line += "; renamed to " + renamed;
  } else {
    line += "; not renamed aside: " + renameError;
  }
  return {line + "; starting with the default policy"};
}

std::string PolicyFile::install(State& state, std::shared_ptr<const PolicySnapshot> policy) {
  std::lock_guard lock(saveMu_);
  const FileReplace saved = replaceFileDurably(path_, *policy->body());
  if (saved.error.empty()) {
    known_ = policy->body();
    state.setPolicy(std::move(policy));
    return {};
  }
  if (saved.targetChanged) {
    // The rename went through but its folder could not be flushed: the
    // file may hold the refused policy. Put back the one in force, so that
    // a restart does not bring in a policy that was answered with an error.
    const std::shared_ptr<const std::string> inForce = state.policy()->body();
    const FileReplace restored = replaceFileDurably(path_, *inForce);
    if (!restored.error.empty())
      logLine("policy file " + path_ + " may not hold the policy in force: " + restored.error);
    known_ = restored.targetChanged || restored.error.empty() ? inForce : nullptr;
  }
  return saved.error;
}

PolicyFile::Reload PolicyFile::reload(State& state) {
  // Under the save lock: a POST /policy saves and puts its policy in force
  // either before this reads the file or after this is done.
  std::lock_guard lock(saveMu_);
  FileRead file = readWholeFile(path_);
  switch (file.outcome) {
    case FileRead::Outcome::kMissing:
      // Taken away: the policy in force stays, and a file put back is new.
      known_.reset();
      return {};
    case FileRead::Outcome::kFailed:
      // Perhaps still held by its writer: the next change tries again.
      return {Reload::Outcome::kFailed, "policy file " + path_ + " not read: " + file.error};
    case FileRead::Outcome::kRead:
      break;
  }
  if (known_ && *known_ == file.contents) return {};
  auto bytes = std::make_shared<const std::string>(std::move(file.contents));
  known_ = bytes;
  PolicyReadResult read;
  try {
    read = readPolicy(*bytes);
  } catch (const std::bad_alloc&) {
    read = {nullptr, std::string(kPolicyTooLarge), true};
  }
  if (!read.policy) {
    return {Reload::Outcome::kFailed,
            "policy file " + path_ + " changed but not loaded: " +
                (read.outOfMemory ? read.error : "not a valid policy: " + read.error) +
                "; the policy in force stays"};
  }
  const size_t rules = read.policy->ruleCount();
  state.setPolicy(std::move(read.policy));
  return {Reload::Outcome::kInstalled,
          "policy reloaded from " + path_ + ": " + std::to_string(rules) + " rules"};
}

}  // namespace quelvane
