#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/file_watch.hpp"

namespace quelvane {
namespace {

class InotifyWatch final : public FileWatch {
 public:
  InotifyWatch(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~InotifyWatch() override { ::close(fd_); }

  Result wait(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const bool changed = drain();
      if (lost_) return Result::kLost;
      if (changed) return Result::kChanged;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Result::kQuiet;
      pollfd ready{fd_, POLLIN, 0};
      const int n = poll(&ready, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
      if (n < 0 && errno != EINTR) return Result::kQuiet;
    }
  }

 private:
  // Reads the notices pending; whether one was about the file.
  bool drain() {
    bool changed = false;
    alignas(inotify_event) char buf[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return changed;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
        // A full queue lost notices: the file may be among them.
        if (event->mask & IN_Q_OVERFLOW) changed = true;
        if (event->len > 0 && name_ == event->name) changed = true;
        // The folder is gone (the watch was removed with it) or moved: the
        // watch follows the old folder, not the path.
        if (event->mask & (IN_IGNORED | IN_MOVE_SELF)) lost_ = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  const int fd_;
  const std::string name_;
  bool lost_ = false;
};

}  // namespace

std::unique_ptr<FileWatch> FileWatch::open(const std::string& path, std::string& error) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    error = std::string("inotify: ") + std::strerror(errno);
    return nullptr;
  }
  // Written and closed, or renamed into place; a file being written shows
  // only once its writer is done with it.
  if (inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVE_SELF) < 0) {
    error = "watch " + folder + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<InotifyWatch>(fd, name);
}

}  // namespace quelvane
