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

// Reads the first JSON value of `body`; data after it is ignored. An empty or
// blank body gives the error "EOF".
PolicyReadResult readPolicy(std::string_view body);

}  // namespace quelvane
