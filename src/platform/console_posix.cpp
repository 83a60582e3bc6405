#include "platform/console.hpp"

namespace quelvane {

// POSIX streams already pass bytes through unchanged.
void prepareStandardStreams() {}

}  // namespace quelvane
