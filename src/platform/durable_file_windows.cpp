#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <new>
#include <stdexcept>

#include "platform/durable_file.hpp"
#include "platform/dynamic_library.hpp"
#include "platform/file_paths_windows.hpp"

namespace quelvane {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  bool close() {
    const bool ok = !valid() || CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

// readWholeFile, but memory running out throws.
FileRead readAll(const std::string& path);

}  // namespace

FileRead readWholeFile(const std::string& path) {
  FileRead out;
  try {
    out = readAll(path);
  } catch (const std::bad_alloc&) {
    out = FileRead{};
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    out.error = pathFailure("read", path);
  } catch (const std::length_error&) {
    out = FileRead{};
    SetLastError(ERROR_FILE_TOO_LARGE);
    out.error = pathFailure("read", path);
  }
  return out;
}

namespace {

FileRead readAll(const std::string& path) {
  FileRead out;
  Handle file(CreateFileW(widePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      out.outcome = FileRead::Outcome::kMissing;
    } else {
      out.error = pathFailure("open", path);
    }
    return out;
  }
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file.get(), &size)) out.contents.reserve(static_cast<size_t>(size.QuadPart));
  std::string buf(1 << 16, '\0');
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      out.error = pathFailure("read", path);
      out.contents.clear();
      return out;
    }
    if (n == 0) break;
    out.contents.append(buf.data(), n);
  }
  out.outcome = FileRead::Outcome::kRead;
  return out;
}

}  // namespace

std::string finalPath(const std::string& path) {
  // Opened through its links, for the system to say where they lead. Asked
  // of every file, not only of those marked as reparse points: wine shows
  // a link as the file it leads to, and says where that is only here.
  const std::wstring wide = widePath(path);
  Handle file(CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return path;
  std::wstring resolved(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFinalPathNameByHandleW(file.get(), resolved.data(), static_cast<DWORD>(resolved.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return path;
    if (n < resolved.size()) {
      resolved.resize(n);
      break;
    }
    resolved.resize(n);
  }
  // "\\?\C:\..." as a drive path, "\\?\UNC\server\..." as "\\server\...".
  if (resolved.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    resolved = L"\\\\" + resolved.substr(8);
  } else if (resolved.rfind(L"\\\\?\\", 0) == 0) {
    resolved = resolved.substr(4);
  }
  // The same file by its own name (another spelling of it at most, such as
  // a drive letter's case) keeps the name it was given.
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) break;
    if (n < full.size()) {
      full.resize(n);
      if (CompareStringOrdinal(full.c_str(), static_cast<int>(full.size()), resolved.c_str(),
                               static_cast<int>(resolved.size()), TRUE) == CSTR_EQUAL)
        return path;
      break;
    }
    full.resize(n);
  }
  const std::u8string text = std::filesystem::path(resolved).u8string();
  return std::string(text.begin(), text.end());
}

FileReplace replaceFileDurably(const std::string& linkOrFile, std::string_view contents) {
  FileReplace out;
  // Replaced where the links lead: renamed over, a link would become a
  // plain file.
  const std::string path = finalPath(linkOrFile);
  const std::string temp = path + ".tmp";
  const std::wstring wideTemp = widePath(temp);
  // Created new, never opened: a file left there (by a crash, or planted by
  // someone else) is removed first, and whatever is there again when the
  // file is created makes the save fail. It takes the folder's permissions.
  DWORD removeError = DeleteFileW(wideTemp.c_str()) ? ERROR_SUCCESS : GetLastError();
  if (removeError == ERROR_FILE_NOT_FOUND) removeError = ERROR_SUCCESS;
  Handle file(
      CreateFileW(wideTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD code = GetLastError();
    if ((code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) && removeError != ERROR_SUCCESS) {
      SetLastError(removeError);
    }
    out.error = pathFailure("create", temp);
    return out;
  }
  while (out.error.empty() && !contents.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(contents.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(file.get(), contents.data(), chunk, &n, nullptr)) {
      out.error = pathFailure("write", temp);
    } else if (n == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      out.error = pathFailure("write", temp);
    }
    contents.remove_prefix(n);
  }
  if (out.error.empty() && !FlushFileBuffers(file.get())) out.error = pathFailure("flush", temp);
  if (!file.close() && out.error.empty()) out.error = pathFailure("close", temp);
  // Write-through: the rename is on the disk when the call returns, so the
  // folder needs no flush of its own.
  if (out.error.empty() && !MoveFileExW(wideTemp.c_str(), widePath(path).c_str(),
                                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    out.error = pathFailure("rename", temp + " to " + path);
  }
  if (!out.error.empty()) DeleteFileW(wideTemp.c_str());
  return out;
}

std::string renameWithoutReplacing(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
  if (MoveFileExW(widePath(from).c_str(), widePath(to).c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  return pathFailure("rename", from + " to " + to);
}

}  // namespace quelvane
