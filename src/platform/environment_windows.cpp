#include <windows.h>

#include <string>

#include "platform/environment.hpp"

namespace quelvane {

std::optional<std::string> environmentValue(const char* name) {
  // The wide form: the narrow one would pass the value through the ANSI
  // code page and lose what it cannot represent.
  const std::wstring wideName(name, name + std::char_traits<char>::length(name));
  std::wstring value(256, L'\0');
  for (;;) {
    // 0 is returned for an empty value too; only the error code tells an
    // unset variable apart.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.resize(n);  // n counts the terminating null here
  }
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), nullptr, 0,
                                        nullptr, nullptr);
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), out.data(), bytes, nullptr,
                      nullptr);
  return out;
}

}  // namespace quelvane
