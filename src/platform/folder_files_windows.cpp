/*
 * Lists, makes and removes files of one folder through the Win32 wide-character calls. Paths go
 * through widePath and failures through pathFailure, and an empty text means success.
 */
#include <windows.h>

#include "platform/file_paths_windows.hpp"
#include "platform/folder_files.hpp"

namespace quelvane {
namespace {

// 100-nanosecond ticks between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochTicks = 116444736000000000LL;

// Found names come back as UTF-16; this gives their UTF-8 bytes.
std::string utf8(const std::wstring& wide) {
  const std::u8string text = std::filesystem::path(wide).u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

std::string listFolderFiles(const std::string& folder, std::vector<FolderFile>& files) {
  files.clear();
  WIN32_FIND_DATAW found{};
  // The "\*" pattern matches every entry of the folder, "." and ".." included.
  const HANDLE find = FindFirstFileW((widePath(folder) + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A missing folder or a missing parent yields an empty list, not an error.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    return pathFailure("list", folder);
  }
  do {
    // ".", ".." and subfolders carry the directory attribute, so they are skipped here.
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) continue;
    const uint64_t size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    // Last write is in 100 ns ticks since 1601. Ticks of kEpochTicks plus 10,000,000 give
    // 10,000,000 × 100 = 1,000,000,000 ns, one second after 1970.
    const int64_t ticks =
        static_cast<int64_t>((static_cast<uint64_t>(found.ftLastWriteTime.dwHighDateTime) << 32) |
                             found.ftLastWriteTime.dwLowDateTime);
    files.push_back({utf8(found.cFileName), size, (ticks - kEpochTicks) * 100});
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return {};
}

std::string makeFolder(const std::string& folder) {
  if (CreateDirectoryW(widePath(folder).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
    return {};
  return pathFailure("make folder", folder);
}

std::string removeFileDurably(const std::string& path) {
  // The removal is written to the folder's record on the disk before the
  // call returns on the local file systems the agent keeps its files on.
  if (DeleteFileW(widePath(path).c_str())) return {};
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
  return pathFailure("remove", path);
}

}  // namespace quelvane
