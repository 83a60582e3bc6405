// Log lines on standard error, each prefixed with the local date and time
// ("2026/12/15 23:59:01 "). There are no levels.
#pragma once

#include <cstdio>
#include <string_view>

namespace quelvane {

// Writes one line; safe to call from any thread (lines never interleave).
void logLine(std::string_view message);

// Writes `text` as it is (the usage text of an option error, say).
void logText(std::string_view text);

// From now on the log goes to `file` (appended, flushed line by line)
// instead of standard error: a service's log, with no console to write to.
void setLogFile(std::FILE* file);

}  // namespace quelvane
