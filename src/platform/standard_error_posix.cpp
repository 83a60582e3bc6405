#include "platform/standard_error.hpp"

namespace quelvane {

// POSIX streams never translate line ends.
void useBinaryStandardError() {}

}  // namespace quelvane
