#include <windows.h>

#include <filesystem>
#include <vector>

#include "platform/dynamic_library.hpp"
#include "platform/file_watch.hpp"

namespace quelvane {
namespace {

constexpr DWORD kWatched =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

class DirectoryWatch final : public FileWatch {
 public:
  DirectoryWatch(HANDLE dir, HANDLE event, std::wstring name)
      : dir_(dir), event_(event), name_(std::move(name)), buf_(64 * 1024 / sizeof(DWORD)) {}
  ~DirectoryWatch() override {
    if (pending_) {
      CancelIoEx(dir_, &overlapped_);
      DWORD ignored = 0;
      GetOverlappedResult(dir_, &overlapped_, &ignored, TRUE);
    }
    CloseHandle(dir_);
    CloseHandle(event_);
  }

  // Asks for the next changes; false when the folder can no longer be
  // watched.
  bool request() {
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_;
    pending_ = ReadDirectoryChangesW(dir_, buf_.data(), static_cast<DWORD>(buf_.size() * sizeof(DWORD)),
                                     FALSE, kWatched, nullptr, &overlapped_, nullptr);
    return pending_;
  }

  Result wait(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // A folder removed (or pending removal) refuses further requests.
      if (!pending_ && !request()) return Result::kLost;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return Result::kQuiet;
      if (WaitForSingleObject(event_, static_cast<DWORD>(left.count())) != WAIT_OBJECT_0)
        return Result::kQuiet;
      DWORD bytes = 0;
      const bool ok = GetOverlappedResult(dir_, &overlapped_, &bytes, FALSE);
      const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
      pending_ = false;
      // No bytes: more changes than the buffer held, the file among them
      // perhaps.
      if (ok || error == ERROR_NOTIFY_ENUM_DIR) {
        if (bytes == 0 || mentionsFile(bytes)) return Result::kChanged;
        continue;
      }
      return Result::kLost;
    }
  }

 private:
  bool mentionsFile(DWORD bytes) const {
    const auto* base = reinterpret_cast<const char*>(buf_.data());
    for (DWORD at = 0; at < bytes;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
      const int length = static_cast<int>(info->FileNameLength / sizeof(WCHAR));
      if (CompareStringOrdinal(info->FileName, length, name_.c_str(), static_cast<int>(name_.size()), TRUE) ==
          CSTR_EQUAL)
        return true;
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
    return false;
  }

  const HANDLE dir_;
  const HANDLE event_;
  const std::wstring name_;
  std::vector<DWORD> buf_;  // DWORD-aligned, as the notices must be
  OVERLAPPED overlapped_{};
  bool pending_ = false;
};

}  // namespace

std::unique_ptr<FileWatch> FileWatch::open(const std::string& path, std::string& error) {
  const std::filesystem::path file(std::u8string(path.begin(), path.end()));
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = L".";
  const HANDLE dir =
      CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (dir == INVALID_HANDLE_VALUE) {
    const std::u8string text = folder.u8string();
    error = "watch " + std::string(text.begin(), text.end()) + ": " + lastErrorText();
    return nullptr;
  }
  const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) {
    error = "watch: " + lastErrorText();
    CloseHandle(dir);
    return nullptr;
  }
  auto watch = std::make_unique<DirectoryWatch>(dir, event, file.filename().wstring());
  // Asked for at once, so that a change made right after open counts.
  if (!watch->request()) {
    const std::u8string text = folder.u8string();
    error = "watch " + std::string(text.begin(), text.end()) + ": " + lastErrorText();
    return nullptr;
  }
  return watch;
}

}  // namespace quelvane
