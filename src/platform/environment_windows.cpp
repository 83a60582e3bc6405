#include <windows.h>

#include <string>

#include "platform/wide_text_windows.hpp"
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
  return toUtf8(value);
}

}  // namespace quelvane
