#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/console.hpp"

namespace quelvane {

void prepareStandardStreams() {
  // Text mode would turn each line feed into CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The log and the usage text are UTF-8 (some messages are Vietnamese).
  SetConsoleOutputCP(CP_UTF8);
}

}  // namespace quelvane
