// Reads the body of POST /policy into a stored policy.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "guard/policy.hpp"
#include "guard/records.hpp"

namespace quelvane {

// The answer (413) when reading, compiling or storing a policy runs out of
// memory.
inline constexpr std::string_view kPolicyTooLarge = "policy too large for the available memory";

struct PolicyReadResult {
  std::shared_ptr<const PolicySnapshot> policy;  // set on success, ready to store
  std::string error;                             // one-line message when policy is null
  bool outOfMemory = false;                      // error is kPolicyTooLarge
};

// Reads the first JSON value of `body` (an object or null) into a new policy;
// data after that value is ignored. Keys match "mode", "default_action" and
// "rules" exactly or ignoring case; a repeated key is read over the result of
// the one before. Invalid UTF-8 bytes in keys and strings become U+FFFD. The
// policy is completed as it is stored (an empty mode is "monitor", an empty
// default action "allow") and compiled for evaluation.
// Returns the policy or a one-line error: "EOF" for an empty or blank body,
// the place of the fault for malformed JSON, otherwise the first value of a
// wrong type; and kPolicyTooLarge with outOfMemory set when memory ran out.
PolicyReadResult readPolicy(std::string_view body);

// A stored policy as a record again (for checks: the record is what the
// policy's JSON reads back to, numbers exactly).
Policy policyRecord(const PolicySnapshot& snapshot);

}  // namespace quelvane
