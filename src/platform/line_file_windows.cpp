/*
 * Keeps a LineFile over a Win32 handle. open() creates or opens the file and records its size and
 * whether its last byte ends a line. append() writes from that recorded end and, when a write
 * fails, cuts back to the last whole line. size_ is both the size reported and the place each
 * append seeks to.
 */
#include <windows.h>

#include <algorithm>
#include <filesystem>

#include "platform/dynamic_library.hpp"
#include "platform/file_paths_windows.hpp"
#include "platform/line_file.hpp"

namespace quelvane {
namespace {

HANDLE handleOf(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

std::string LineFile::open(const std::string& path) {
  close();
  path_ = path;
  midLine_ = false;
  // Shared for deleting too, so that a log rotation may rename the file
  // while it is open here.
  const HANDLE h = CreateFileW(widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  // OPEN_ALWAYS makes the file when it is missing, so this fails only when it can be neither
  // opened nor made.
  if (h == INVALID_HANDLE_VALUE) return pathFailure("open", path);
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) {
    std::string why = pathFailure("size of", path);
    CloseHandle(h);
    return why;
  }
  handle_ = reinterpret_cast<intptr_t>(h);
  size_ = static_cast<uint64_t>(size.QuadPart);
  // A file cut short in the middle of a line (a crash, a full disk) gets
  // that line ended before the next one.
  if (size_ > 0) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size_ - 1);
    char last = '\n';
    DWORD n = 0;
    // Reading the last byte moves the file pointer. append() seeks to size_ before writing, so
    // this does not affect later writes. A failed seek or read leaves midLine_ false.
    midLine_ = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && ReadFile(h, &last, 1, &n, nullptr) && n == 1 &&
               last != '\n';
  }
  return {};
}

// -1 equals INVALID_HANDLE_VALUE, which open() never stores, so it marks no open file.
bool LineFile::isOpen() const { return handle_ != -1; }

void LineFile::close() {
  if (handle_ != -1) CloseHandle(handleOf(handle_));
  handle_ = -1;
}

std::string LineFile::append(std::string_view bytes, size_t& kept) {
  // Zero from the start, so a failed seek reports no bytes kept.
  kept = 0;
  const HANDLE h = handleOf(handle_);
  // The only writer: the end is where the last append left it.
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(size_);
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) return pathFailure("seek in", path_);
  std::string_view left = bytes;
  while (!left.empty()) {
    // WriteFile takes a DWORD count; chunks of at most 1 GiB keep it in range, and a short write
    // continues from where it stopped.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(left.size(), 1u << 30));
    DWORD n = 0;
    // A write that stores nothing counts as a failure, so the loop cannot spin.
    if (!WriteFile(h, left.data(), chunk, &n, nullptr) || n == 0) {
      std::string why = pathFailure("write", path_);
      const size_t written = bytes.size() - left.size();
      const size_t lineEnd = bytes.substr(0, written).rfind('\n');
      kept = lineEnd == std::string_view::npos ? 0 : lineEnd + 1;
      if (kept > 0) midLine_ = false;
      at.QuadPart = static_cast<LONGLONG>(size_ + kept);
      // Moves to size_ + kept and ends the file there. If either step fails, the partial line
      // stays, is counted in kept and is marked in midLine_.
      if (kept < written && !(SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h))) {
        kept = written;
        midLine_ = true;
      }
      size_ += kept;
      return why;
    }
    left.remove_prefix(n);
  }
  size_ += bytes.size();
  kept = bytes.size();
  midLine_ = false;
  return {};
}

std::string renameReplacing(const std::string& from, const std::string& to) {
  if (MoveFileExW(widePath(from).c_str(), widePath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND) return {};
  return pathFailure("rename", from);
}

std::string removeFile(const std::string& path) {
  if (DeleteFileW(widePath(path).c_str())) return {};
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
  return pathFailure("remove", path);
}

}  // namespace quelvane
