#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "platform/durable_file.hpp"
#include "platform/dynamic_library.hpp"
#include "platform/file_watch.hpp"

namespace quelvane {
namespace {

constexpr DWORD kWatched =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

bool sameText(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                              TRUE) == CSTR_EQUAL;
}

std::filesystem::path widePathOf(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

std::wstring folderOf(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.parent_path();
  return folder.empty() ? std::wstring(L".") : folder.wstring();
}

// The notices of one folder.
class FolderWatch {
 public:
  FolderWatch(HANDLE dir, HANDLE event) : dir_(dir), event_(event), buf_(64 * 1024 / sizeof(DWORD)) {}
  ~FolderWatch() {
    if (pending_) {
      CancelIoEx(dir_, &overlapped_);
      DWORD ignored = 0;
      GetOverlappedResult(dir_, &overlapped_, &ignored, TRUE);
    }
    CloseHandle(dir_);
    CloseHandle(event_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Null, with why in `error`, when the folder cannot be watched.
  static std::unique_ptr<FolderWatch> open(const std::wstring& folder, std::string& error) {
    const HANDLE dir = CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    const auto failed = [&] {
      const std::u8string text = std::filesystem::path(folder).u8string();
      error = "watch " + std::string(text.begin(), text.end()) + ": " + lastErrorText();
      return nullptr;
    };
    if (dir == INVALID_HANDLE_VALUE) return failed();
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event) {
      error = "watch: " + lastErrorText();
      CloseHandle(dir);
      return nullptr;
    }
    auto watch = std::make_unique<FolderWatch>(dir, event);
    // Asked for at once, so that a change made right after open counts.
    if (!watch->request()) return failed();
    return watch;
  }

  HANDLE event() const { return event_; }

  // Asks for the next changes unless asked already; false when the folder
  // can no longer be watched (removed, or pending removal).
  bool request() {
    if (pending_) return true;
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_;
    pending_ = ReadDirectoryChangesW(dir_, buf_.data(), static_cast<DWORD>(buf_.size() * sizeof(DWORD)),
                                     FALSE, kWatched, nullptr, &overlapped_, nullptr);
    return pending_;
  }

  enum class Got { kNames, kAll, kLost };
  // Once event() is set: the names the notices are about, kAll when more
  // changes came than the buffer held, kLost when the folder is no longer
  // watched.
  Got collect(std::vector<std::wstring>& names) {
    names.clear();
    DWORD bytes = 0;
    const bool ok = GetOverlappedResult(dir_, &overlapped_, &bytes, FALSE);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    pending_ = false;
    if (!ok && error != ERROR_NOTIFY_ENUM_DIR) return Got::kLost;
    if (bytes == 0) return Got::kAll;
    const auto* base = reinterpret_cast<const char*>(buf_.data());
    for (DWORD at = 0; at < bytes;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
      names.emplace_back(info->FileName, info->FileNameLength / sizeof(WCHAR));
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
    return Got::kNames;
  }

 private:
  const HANDLE dir_;
  const HANDLE event_;
  std::vector<DWORD> buf_;  // DWORD-aligned, as the notices must be
  OVERLAPPED overlapped_{};
  bool pending_ = false;
};

// The file's own folder and, when the path is a link to a file in another
// folder, that folder too: a change of the file there, or of the link here,
// is a change of what the path reads.
class LinkedWatch final : public FileWatch {
 public:
  LinkedWatch(std::string path, std::unique_ptr<FolderWatch> own)
      : path_(std::move(path)), name_(widePathOf(path_).filename().wstring()), own_(std::move(own)) {
    follow();
  }

  Result wait(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::wstring> names;
    for (;;) {
      if (!own_->request()) return Result::kLost;
      // A target folder that went away: the link leads elsewhere now, or
      // nowhere until it is made again.
      if (target_ && !target_->request()) {
        follow();
        return Result::kChanged;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return Result::kQuiet;
      const HANDLE events[2] = {own_->event(), target_ ? target_->event() : nullptr};
      const DWORD which =
          WaitForMultipleObjects(target_ ? 2 : 1, events, FALSE, static_cast<DWORD>(left.count()));
      if (which == WAIT_OBJECT_0) {
        const FolderWatch::Got got = own_->collect(names);
        if (got == FolderWatch::Got::kLost) return Result::kLost;
        bool changed = got == FolderWatch::Got::kAll || mentions(names, name_) ||
                       (targetHere_ && mentions(names, targetName_));
        if (changed) {
          follow();
        } else if (linked_) {
          // Another name here may be a link on the way that was replaced.
          changed = follow();
        }
        if (changed) return Result::kChanged;
      } else if (which == WAIT_OBJECT_0 + 1) {
        const FolderWatch::Got got = target_->collect(names);
        if (got != FolderWatch::Got::kNames || mentions(names, targetName_)) {
          follow();
          return Result::kChanged;
        }
      } else {
        return Result::kQuiet;
      }
    }
  }

 private:
  static bool mentions(const std::vector<std::wstring>& names, const std::wstring& name) {
    for (const std::wstring& n : names) {
      if (sameText(n, name)) return true;
    }
    return false;
  }

  // Watches the folder of the file the path leads to, when that is not the
  // path's own. Whether it leads elsewhere than it did.
  bool follow() {
    const std::filesystem::path file = widePathOf(path_);
    const std::filesystem::path leadsTo = widePathOf(finalPath(path_));
    const std::wstring text = leadsTo.wstring();
    const bool moved = !sameText(text, leadsToText_);
    leadsToText_ = text;
    linked_ = !sameText(text, file.wstring());
    targetName_ = leadsTo.filename().wstring();
    const std::wstring folder = folderOf(leadsTo);
    // A link to another name in the same folder: that name is the file too.
    targetHere_ = linked_ && sameText(folder, folderOf(file));
    if (!linked_ || targetHere_) {
      target_.reset();
      targetFolder_.clear();
      return moved;
    }
    if (!target_ || !sameText(folder, targetFolder_)) {
      std::string error;
      target_ = FolderWatch::open(folder, error);
      targetFolder_ = target_ ? folder : std::wstring();
    }
    return moved;
  }

  const std::string path_;
  const std::wstring name_;  // the path's own name in its folder
  std::unique_ptr<FolderWatch> own_;
  bool linked_ = false;       // the path leads to another file
  bool targetHere_ = false;   // in the path's own folder
  std::wstring leadsToText_;  // the file it led to when last looked at
  std::wstring targetName_;   // that file's name
  std::wstring targetFolder_;
  std::unique_ptr<FolderWatch> target_;  // its folder, when not the path's own
};

// Every entry of one folder: any notice is a change.
class WholeFolderWatch final : public FileWatch {
 public:
  explicit WholeFolderWatch(std::unique_ptr<FolderWatch> folder) : folder_(std::move(folder)) {}

  Result wait(std::chrono::milliseconds timeout) override {
    if (!folder_->request()) return Result::kLost;
    const DWORD which =
        WaitForSingleObject(folder_->event(), static_cast<DWORD>(std::max<int64_t>(0, timeout.count())));
    if (which != WAIT_OBJECT_0) return Result::kQuiet;
    std::vector<std::wstring> names;
    return folder_->collect(names) == FolderWatch::Got::kLost ? Result::kLost : Result::kChanged;
  }

 private:
  std::unique_ptr<FolderWatch> folder_;
};

}  // namespace

std::unique_ptr<FileWatch> FileWatch::openFolder(const std::string& folder, std::string& error) {
  std::unique_ptr<FolderWatch> own = FolderWatch::open(widePathOf(folder).wstring(), error);
  if (!own) return nullptr;
  return std::make_unique<WholeFolderWatch>(std::move(own));
}

std::unique_ptr<FileWatch> FileWatch::open(const std::string& path, std::string& error) {
  std::unique_ptr<FolderWatch> own = FolderWatch::open(folderOf(widePathOf(path)), error);
  if (!own) return nullptr;
  return std::make_unique<LinkedWatch>(path, std::move(own));
}

}  // namespace quelvane
