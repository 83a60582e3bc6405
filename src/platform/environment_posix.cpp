/*
 * Reads a variable through getenv, copying its value into the returned string.
 */
#include <cstdlib>

#include "platform/environment.hpp"

namespace quelvane {

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace quelvane
