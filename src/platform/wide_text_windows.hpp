// UTF-16 text of the Windows API as the UTF-8 the agent uses everywhere.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace quelvane {

inline std::string toUtf8(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace quelvane
