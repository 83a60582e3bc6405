#include <windows.h>

#include <iterator>
#include <string>

#include "platform/idna.hpp"

namespace quelvane {

bool idnaToAscii(std::string_view utf8, std::string& ascii) {
  if (utf8.empty() || utf8.size() > 4096) return false;
  // Invalid UTF-8 is refused here rather than replaced.
  const int inputSize = static_cast<int>(utf8.size());
  const int wideSize = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), inputSize, nullptr, 0);
  if (wideSize <= 0) return false;
  std::wstring wide(static_cast<size_t>(wideSize), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), inputSize, wide.data(), wideSize);

  // A DNS name is at most 255 bytes, so a longer result is refused anyway.
  wchar_t out[512];
  const int n = IdnToAscii(0, wide.data(), wideSize, out, static_cast<int>(std::size(out)));
  if (n <= 0) return false;
  ascii.clear();
  for (int i = 0; i < n; ++i) {
    if (out[i] >= 0x80) return false;
    ascii.push_back(static_cast<char>(out[i]));
  }
  return true;
}

}  // namespace quelvane
