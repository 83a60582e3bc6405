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
    state.setPolicy(std::move(policy));
    return {};
  }
  if (saved.targetChanged) {
    // The rename went through but its folder could not be flushed: the
    // file may hold the refused policy. Put back the one in force, so that
    // a restart does not bring in a policy that was answered with an error.
    const FileReplace restored = replaceFileDurably(path_, *state.policy()->body());
    if (!restored.error.empty())
      logLine("policy file " + path_ + " may not hold the policy in force: " + restored.error);
  }
  return saved.error;
}

}  // namespace quelvane
