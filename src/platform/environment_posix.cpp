#include <cstdlib>

#include "platform/environment.hpp"

namespace quelvane {

std::string environmentVariable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace quelvane
