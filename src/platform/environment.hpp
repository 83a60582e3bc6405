// The process's environment variables.
#pragma once

#include <string>

namespace quelvane {

// The value of the environment variable `name` as UTF-8, or an empty string
// when it is not set. `name` is ASCII.
std::string environmentVariable(const char* name);

}  // namespace quelvane
