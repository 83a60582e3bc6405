/*
 * Builds the policy the agent starts with and reads the wall clock as event seconds.
 */
#include "guard/records.hpp"

#include <chrono>

namespace quelvane {

Policy defaultPolicy() { return Policy{"monitor", "allow", {}}; }

double eventTimeNow() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // For example, 1500000000 nanoseconds become 1.5 seconds.
  return static_cast<double>(ns.count()) / 1e9;
}

}  // namespace quelvane
