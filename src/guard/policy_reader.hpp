// Reads the body of POST /policy into a Policy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "guard/records.hpp"

namespace quelvane {

struct PolicyReadResult {
  std::optional<Policy> policy;  // set on success, not yet completed
  std::string error;             // one-line message when policy is empty
};

// Reads the first JSON value of `body` (an object or null) into a new Policy;
// data after that value is ignored. Keys match "mode", "default_action" and
// "rules" exactly or ignoring case; a repeated key is read over the result of
// the one before. Invalid UTF-8 bytes in keys and strings become U+FFFD.
// Returns the policy, not yet completed, or a one-line error: "EOF" for an
// empty or blank body, the place of the fault for malformed JSON, and
// otherwise the first value of a wrong type.
PolicyReadResult readPolicy(std::string_view body);

}  // namespace quelvane
