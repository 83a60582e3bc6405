#include "platform/open_files.hpp"

namespace quelvane {

// Sockets on Windows are kernel handles, limited by memory alone; the C
// runtime's limit on files is not theirs.
std::string raiseOpenFileLimit() { return {}; }

std::optional<OpenFileCount> openFileCount() { return std::nullopt; }

}  // namespace quelvane
