#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "platform/file_watch.hpp"

namespace quelvane {
namespace {

// Written and closed, or renamed into place; a file being written shows only
// once its writer is done with it. A link made in place shows as created.
constexpr uint32_t kWatched = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MOVE_SELF;

// At most as many links as the system itself follows.
constexpr int kMostLinks = 40;

struct Entry {
  std::string folder;
  std::string name;
};

// The entries that decide what the file `name` in `folder` holds: the file
// itself and, when it is a symbolic link, every link on the way to the file
// it leads to (a link in a folder named by a link's target included, as
// mounted configuration maps swap one: policy.json -> ..data/policy.json,
// ..data -> ..2026_x), then the file that ends the chain. The folder of the
// path itself is taken as it is.
std::vector<Entry> entriesOf(const std::string& folder, const std::string& name) {
  std::vector<Entry> out;
  std::string at = folder;  // links resolved from here on; "" for the root
  std::deque<std::string> rest = {name};
  int links = 0;
  while (!rest.empty()) {
    const std::string part = std::move(rest.front());
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      at += "/..";
      continue;
    }
    const std::string full = at + "/" + part;
    struct stat st {};
    const bool exists = ::lstat(full.c_str(), &st) == 0;
    if (exists && S_ISLNK(st.st_mode) && ++links <= kMostLinks) {
      out.push_back({at, part});
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      const ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<size_t>(n) >= target.size()) break;
      target.resize(static_cast<size_t>(n));
      if (target[0] == '/') at.clear();
      // The target's parts come before what was left.
      std::deque<std::string> parts;
      for (size_t from = 0; from <= target.size();) {
        const size_t slash = std::min(target.find('/', from), target.size());
        parts.push_back(target.substr(from, slash - from));
        from = slash + 1;
      }
      rest.insert(rest.begin(), parts.begin(), parts.end());
      continue;
    }
    if (rest.empty()) {
      out.push_back({at, part});
    } else if (!exists) {
      break;  // a folder on the way is missing: a change above it shows
    }
    at = full;
  }
  return out;
}

// What both watches share: the inotify descriptor, reading the notices
// pending on it, and waiting for one that matters.
class NoticeWatch : public FileWatch {
 public:
  explicit NoticeWatch(int fd) : fd_(fd) {}
  ~NoticeWatch() override { ::close(fd_); }

  Result wait(std::chrono::milliseconds timeout) final {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const bool changed = drain();
      if (lost_) return Result::kLost;
      if (changed) {
        afterChange();
        return Result::kChanged;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Result::kQuiet;
      pollfd ready{fd_, POLLIN, 0};
      const int n = poll(&ready, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
      if (n < 0 && errno != EINTR) return Result::kQuiet;
    }
  }

 protected:
  // Whether `event` changes what is watched; sets lost_ when the watch can
  // no longer follow it.
  virtual bool isChange(const inotify_event& event) = 0;
  // Called before a change is reported.
  virtual void afterChange() {}

  const int fd_;
  bool lost_ = false;

 private:
  // Reads every notice pending; whether one was a change.
  bool drain() {
    bool changed = false;
    alignas(inotify_event) char buf[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return changed;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        // A full queue lost notices: what is watched may be among them.
        if ((event->mask & IN_Q_OVERFLOW) != 0 || isChange(*event)) changed = true;
      }
    }
  }
};

class InotifyWatch final : public NoticeWatch {
 public:
  InotifyWatch(int fd, int folderWd, std::string folder, std::string name)
      : NoticeWatch(fd), folderWd_(folderWd), folder_(std::move(folder)), name_(std::move(name)) {
    follow();
  }

 private:
  struct Watched {
    int wd;
    std::string folder;
    std::vector<std::string> names;
  };

  // The links may lead elsewhere now.
  void afterChange() override { follow(); }

  // Watches the folders of the entries that decide the file, and no others.
  void follow() {
    std::vector<Watched> next = {{folderWd_, folder_, {}}};
    for (const Entry& entry : entriesOf(folder_, name_)) {
      const std::string folder = entry.folder.empty() ? "/" : entry.folder;
      const int wd = entry.folder == folder_ ? folderWd_ : inotify_add_watch(fd_, folder.c_str(), kWatched);
      // A folder that cannot be watched: the link that leads there still is.
      if (wd < 0) continue;
      auto it = std::find_if(next.begin(), next.end(), [wd](const Watched& w) { return w.wd == wd; });
      if (it == next.end()) it = next.insert(next.end(), Watched{wd, folder, {}});
      it->names.push_back(entry.name);
    }
    next.front().names.push_back(name_);
    for (const Watched& old : watched_) {
      if (std::none_of(next.begin(), next.end(), [&](const Watched& w) { return w.wd == old.wd; }))
        inotify_rm_watch(fd_, old.wd);
    }
    watched_ = std::move(next);
  }

  // A notice about the file or a link on the way to it.
  bool isChange(const inotify_event& event) override {
    const auto it =
        std::find_if(watched_.begin(), watched_.end(), [&](const Watched& w) { return w.wd == event.wd; });
    if (it == watched_.end()) return false;
    if (event.mask & (IN_IGNORED | IN_MOVE_SELF)) {
      // The path's own folder is gone (the watch was removed with it) or
      // moved: the watch follows the old folder, not the path. A folder a
      // link leads to is followed again where the links lead.
      if (event.wd == folderWd_) {
        lost_ = true;
        return false;
      }
      return true;
    }
    if (event.len == 0 || std::find(it->names.begin(), it->names.end(), event.name) == it->names.end())
      return false;
    // Created is a change only for a link: a file created shows once it is
    // written and closed.
    if (event.mask & IN_CREATE) {
      const std::string full = it->folder + "/" + event.name;
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    }
    return true;
  }

  const int folderWd_;
  const std::string folder_;
  const std::string name_;
  std::vector<Watched> watched_;
};

// Every entry of one folder.
class FolderInotifyWatch final : public NoticeWatch {
 public:
  explicit FolderInotifyWatch(int fd) : NoticeWatch(fd) {}

 private:
  bool isChange(const inotify_event& event) override {
    if (event.mask & (IN_IGNORED | IN_MOVE_SELF | IN_DELETE_SELF)) lost_ = true;
    // A file created shows once it is written and closed.
    return (event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE)) != 0;
  }
};

}  // namespace

std::unique_ptr<FileWatch> FileWatch::openFolder(const std::string& folder, std::string& error) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    error = std::string("inotify: ") + std::strerror(errno);
    return nullptr;
  }
  constexpr uint32_t kFolderWatched =
      IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
  if (inotify_add_watch(fd, folder.c_str(), kFolderWatched) < 0) {
    error = "watch " + folder + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<FolderInotifyWatch>(fd);
}

std::unique_ptr<FileWatch> FileWatch::open(const std::string& path, std::string& error) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    error = std::string("inotify: ") + std::strerror(errno);
    return nullptr;
  }
  const std::string shown = folder.empty() ? "/" : folder;
  const int wd = inotify_add_watch(fd, shown.c_str(), kWatched);
  if (wd < 0) {
    error = "watch " + shown + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<InotifyWatch>(fd, wd, folder, name);
}

}  // namespace quelvane
