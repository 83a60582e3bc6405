/*
 * Switches stderr to binary mode, so each line feed stays untranslated.
 */
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/standard_error.hpp"

namespace quelvane {

void useBinaryStandardError() { _setmode(_fileno(stderr), _O_BINARY); }

}  // namespace quelvane
