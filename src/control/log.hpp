// Log lines on standard error, each prefixed with the local date and time
// ("2026/12/15 23:59:01 "). There are no levels.
#pragma once

#include <string_view>

namespace quelvane {

// Writes one line; safe to call from any thread (lines never interleave).
void logLine(std::string_view message);

}  // namespace quelvane
