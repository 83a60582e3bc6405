#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/durable_file.hpp"

namespace quelvane {
namespace {

std::string failure(const char* what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + std::strerror(err);
}

// The folder that holds `path`, for flushing the rename into it.
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes all of `data` to `fd`; 0 or the errno of the failure.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// readWholeFile, but memory running out throws.
FileRead readAll(const std::string& path);

}  // namespace

FileRead readWholeFile(const std::string& path) {
  FileRead out;
  try {
    out = readAll(path);
  } catch (const std::bad_alloc&) {
    out = FileRead{};
    out.error = failure("read", path, ENOMEM);
  } catch (const std::length_error&) {
    out = FileRead{};
    out.error = failure("read", path, EFBIG);
  }
  return out;
}

namespace {

FileRead readAll(const std::string& path) {
  FileRead out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      out.outcome = FileRead::Outcome::kMissing;
    } else {
      out.error = failure("open", path, errno);
    }
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.contents.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = failure("read", path, errno);
      out.contents.clear();
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    out.contents.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  out.outcome = FileRead::Outcome::kRead;
  return out;
}

}  // namespace

std::string finalPath(const std::string& path) {
  std::string at = path;
  // As many links as the system itself follows.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return at;
    target.resize(static_cast<size_t>(n));
    at = target[0] == '/' ? target : folderOf(at) + "/" + target;
  }
  return at;
}

FileReplace replaceFileDurably(const std::string& linkOrFile, std::string_view contents) {
  FileReplace out;
  // Replaced where the links lead: renamed over, a link would become a
  // plain file.
  const std::string path = finalPath(linkOrFile);
  const std::string temp = path + ".tmp";
  // Created new, never opened: a file left there (by a crash, or planted by
  // someone else) is removed first, and whatever is there again when the
  // file is created makes the save fail. Only the agent needs to read it.
  const int removeError = ::unlink(temp.c_str()) == 0 || errno == ENOENT ? 0 : errno;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    out.error = failure("create", temp, errno == EEXIST && removeError != 0 ? removeError : errno);
    return out;
  }
  int err = writeAll(fd, contents);
  const char* what = "write";
  if (err == 0 && ::fsync(fd) != 0) {
    err = errno;
    what = "flush";
  }
  if (::close(fd) != 0 && err == 0) {
    err = errno;
    what = "close";
  }
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
    out.error = failure("rename", temp + " to " + path, errno);
    ::unlink(temp.c_str());
    return out;
  }
  if (err != 0) {
    out.error = failure(what, temp, err);
    ::unlink(temp.c_str());
    return out;
  }
  // The rename lives in the folder: flush it too, or a power cut may bring
  // back the old file (or none).
  const std::string folder = folderOf(path);
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0 || ::fsync(dirFd) != 0) {
    out.error = failure("flush folder", folder, errno);
    out.targetChanged = true;
  }
  if (dirFd >= 0) ::close(dirFd);
  return out;
}

std::string renameWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return failure("rename", from + " to " + to, errno);
  // A file system without the no-replace flag: a hard link cannot replace
  // either.
  if (::link(from.c_str(), to.c_str()) != 0) return failure("rename", from + " to " + to, errno);
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return failure("rename", from + " to " + to, err);
  }
  return {};
}

}  // namespace quelvane
