// Files that must survive a crash or a power cut: a whole-file read, and a
// replacement that leaves the file holding either its old contents or its
// new ones in full, whenever the process or the machine stops. Paths are
// UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace quelvane {

struct FileRead {
  enum class Outcome { kRead, kMissing, kFailed };
  Outcome outcome = Outcome::kFailed;
  std::string contents;  // kRead: the whole file
  std::string error;     // kFailed: why, as "<what> <path>: <system message>"
};

// Reads all of `path`. kMissing when no file (or no folder) of that name
// exists; any other failure, a directory in its place included, is kFailed.
FileRead readWholeFile(const std::string& path);

struct FileReplace {
  std::string error;           // empty on success, else "<what> <path>: <system message>"
  bool targetChanged = false;  // on failure: `path` may hold the new contents already
};

// Replaces the contents of `path` with `contents` durably: writes them to
// "<path>.tmp" in the same folder, flushes that file to the disk, renames it
// over `path` and flushes the folder (on Windows the rename itself is
// written through). Once it returns success the new contents survive a
// power cut; until then a crash leaves the old file intact. On failure the
// temporary file is removed; `targetChanged` says whether the rename had
// already happened (only the folder flush failed). A `path` that is a
// symbolic link stays one: the file it leads to (finalPath) is replaced.
// REQUIRES: one caller at a time per `path`.
FileReplace replaceFileDurably(const std::string& path, std::string_view contents);

// The file that `path` names once its symbolic links are followed: where a
// replacement must go for the link to stay (a configuration tool's link to
// the file it manages). Links in the folders on the way are left as they
// are, since the system follows them. `path` itself when it is no link; a
// link to nothing gives the path it points to.
std::string finalPath(const std::string& path);

// Renames `from` to `to` unless something named `to` exists. Returns an
// empty string on success, else why.
std::string renameWithoutReplacing(const std::string& from, const std::string& to);

}  // namespace quelvane
