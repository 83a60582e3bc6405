// The agent's command line: -mode and -listen, in the syntax of the usual
// single-dash option style ("-mode=block", "--listen 127.0.0.1:8080").
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quelvane {

struct Options {
  std::string mode = "monitor";
  std::string listen = "127.0.0.1:24873";
};

struct OptionsResult {
  Options options;
  // Set when the process must end right away: 0 after -h/-help, 2 after an
  // error. `output` then holds what to print on standard error.
  std::optional<int> exitCode;
  std::string output;
};

// `args` are the arguments after the program path; `program` is the path as
// the program was started (for the usage listing).
OptionsResult parseOptions(const std::string& program, const std::vector<std::string>& args);

// True for the run modes that start the capture (compared exactly).
bool wantsCapture(const std::string& mode);

}  // namespace quelvane
