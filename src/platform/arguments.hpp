// The process's command-line arguments.
#pragma once

#include <string>
#include <vector>

namespace quelvane {

// The arguments after the program name, as UTF-8: on Windows read from the
// wide command line, since `argv` there holds them in the ANSI code page
// and loses the file names it cannot represent.
std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace quelvane
