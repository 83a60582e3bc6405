// The process's environment variables.
#pragma once

#include <optional>
#include <string>

namespace quelvane {

// The value of the environment variable `name` as UTF-8, or nothing when it
// is not set (set but empty gives an empty string). `name` is ASCII.
std::optional<std::string> environmentValue(const char* name);

// The same, with an empty string when it is not set.
inline std::string environmentVariable(const char* name) { return environmentValue(name).value_or(""); }

}  // namespace quelvane
