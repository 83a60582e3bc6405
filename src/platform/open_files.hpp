// The process's limit on open files (descriptors), which every connection
// of the HTTP server counts against.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace quelvane {

// Raises the soft limit on open files to the hard limit, so that the agent
// can hold as many connections as its administrator allows. Returns an
// empty string, or what went wrong (the soft limit then stays as it was).
// Windows has no such per-process limit on sockets: there it does nothing.
std::string raiseOpenFileLimit();

struct OpenFileCount {
  size_t limit;  // the soft limit
  size_t open;   // descriptors open now
};

// The soft limit and how many descriptors are open now, or nothing where
// the system sets no per-process limit on sockets (Windows). Counting reads
// the process's descriptor table: call it at start, not per connection.
std::optional<OpenFileCount> openFileCount();

}  // namespace quelvane
