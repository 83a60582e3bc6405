// Stand-in until the real owner look-up lands: the executable's full path
// only.
#include <windows.h>

#include "platform/process_owner.hpp"
#include "platform/wide_text_windows.hpp"

namespace quelvane {

std::optional<ProcessOwner> lookUpProcessOwner(uint32_t pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  wchar_t path[32768];
  DWORD size = 32768;
  const BOOL ok = QueryFullProcessImageNameW(process, 0, path, &size);
  CloseHandle(process);
  if (!ok) return std::nullopt;
  ProcessOwner owner;
  owner.pid = pid;
  owner.process = toUtf8(std::wstring_view(path, size));
  return owner;
}

}  // namespace quelvane
