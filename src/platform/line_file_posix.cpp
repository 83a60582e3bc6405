/*
 * Keeps a LineFile over a descriptor opened with O_APPEND. open() records the size and whether the
 * last line lacks its line feed. append() writes everything and, on failure, cuts the file back
 * after its last whole line. size_ follows the end as long as the agent is the only writer.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/line_file.hpp"

namespace quelvane {
namespace {

std::string failure(const char* what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + std::strerror(err);
}

}  // namespace

std::string LineFile::open(const std::string& path) {
  close();
  path_ = path;
  midLine_ = false;
  // Readable by the group too, for a log shipper run in the agent's group.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return failure("open", path, errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return failure("stat", path, err);
  }
  handle_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  // A file cut short in the middle of a line (a crash, a full disk) gets
  // that line ended before the next one.
  char last = '\n';
  // Only a regular file is read at its end; a failed read leaves midLine_ false.
  if (size_ > 0 && S_ISREG(st.st_mode))
    midLine_ = pread(fd, &last, 1, static_cast<off_t>(size_ - 1)) == 1 && last != '\n';
  return {};
}

bool LineFile::isOpen() const { return handle_ >= 0; }

void LineFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

std::string LineFile::append(std::string_view bytes, size_t& kept) {
  const int fd = static_cast<int>(handle_);
  std::string_view left = bytes;
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that stores nothing without an error is taken as a full disk, which also stops the
      // loop from spinning.
      const int err = n < 0 ? errno : ENOSPC;
      const size_t written = bytes.size() - left.size();
      // With "ab\ncd\nef" and 5 bytes written, lineEnd is 2 and kept is 3, so the file is cut to
      // size_ + 3.
      const size_t lineEnd = bytes.substr(0, written).rfind('\n');
      kept = lineEnd == std::string_view::npos ? 0 : lineEnd + 1;
      if (kept > 0) midLine_ = false;
      // When the written part already ends with a line feed nothing is cut. If cutting fails, the
      // partial line stays, counted in kept and marked in midLine_.
      if (kept < written && ftruncate(fd, static_cast<off_t>(size_ + kept)) != 0) {
        kept = written;
        midLine_ = true;
      }
      size_ += kept;
      return failure("write", path_, err);
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  size_ += bytes.size();
  kept = bytes.size();
  midLine_ = false;
  return {};
}

std::string renameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT) return {};
  return failure("rename", from, errno);
}

std::string removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return failure("remove", path, errno);
}

}  // namespace quelvane
