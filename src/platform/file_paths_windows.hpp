// What the Windows file facilities share: the agent's UTF-8 paths as the
// wide paths of the Windows API, and the text of a failed call on a path.
#pragma once

#include <filesystem>
#include <string>

#include "platform/dynamic_library.hpp"

namespace quelvane {

inline std::wstring widePath(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end())).wstring();
}

// "<what> <path>: <message>". Call right after the failed call: the message
// is that of the thread's last error.
inline std::string pathFailure(const char* what, const std::string& path) {
  const std::string why = lastErrorText();
  return std::string(what) + " " + path + ": " + why;
}

}  // namespace quelvane
