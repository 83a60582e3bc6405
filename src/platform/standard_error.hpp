// The process's standard error as a byte stream.
#pragma once

namespace quelvane {

// Makes writes to stderr reach it byte for byte, so that a line ends in a
// single line feed on every platform (the Windows C runtime would otherwise
// put a carriage return before each one). Call before the first write.
void useBinaryStandardError();

}  // namespace quelvane
