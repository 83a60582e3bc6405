/*
 * Lists, makes and removes files of one folder through POSIX calls. Each failure becomes a "<what>
 * <path>: <system message>" text from failure(), and an empty text means success.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/folder_files.hpp"

namespace quelvane {
namespace {

std::string failure(const char* what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + std::strerror(err);
}

}  // namespace

std::string listFolderFiles(const std::string& folder, std::vector<FolderFile>& files) {
  files.clear();
  DIR* dir = ::opendir(folder.c_str());
  // Only ENOENT yields an empty list; any other error, such as no access or not a folder, is
  // reported.
  if (!dir) return errno == ENOENT ? std::string() : failure("list", folder, errno);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // stat follows links, so a link to a regular file counts, while a dangling link or an entry
    // removed meanwhile is skipped. Seconds and nanoseconds combine: 2 s and 5 ns give
    // 2,000,000,005.
    if (::stat((folder + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({name, static_cast<uint64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec});
  }
  ::closedir(dir);
  return {};
}

std::string makeFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return failure("make folder", folder, errno);
}

std::string removeFileDurably(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return errno == ENOENT ? std::string() : failure("remove", path, errno);
  const size_t slash = path.rfind('/');
  // The folder holding the entry: "a.log" gives ".", "/a.log" gives "/", "logs/a.log" gives
  // "logs".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // errno is read before close() can change it. A failed flush is reported even though the file is
  // already gone.
  const int err = fd < 0 || ::fsync(fd) != 0 ? errno : 0;
  if (fd >= 0) ::close(fd);
  return err ? failure("flush folder", folder, err) : std::string();
}

}  // namespace quelvane
