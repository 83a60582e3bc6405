// Notice of changes that anyone makes to one file: a file written in place,
// or a whole file renamed over it (as configuration-management tools write).
// The folder is watched, not the file, so that a file replaced by a rename
// is still followed. A path that is a symbolic link is followed through it:
// the folder of the file it leads to is watched too, and a link replaced on
// the way shows as a change. Paths are UTF-8 text.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace quelvane {

class FileWatch {
 public:
  // Starts watching the file `path` (its folder must exist). Null on
  // failure, with why in `error`.
  static std::unique_ptr<FileWatch> open(const std::string& path, std::string& error);
  // Watches every file directly in `folder` instead: a file written,
  // renamed in or out, or removed is a change. Links are not followed.
  static std::unique_ptr<FileWatch> openFolder(const std::string& folder, std::string& error);
  virtual ~FileWatch() = default;

  enum class Result {
    kQuiet,    // `timeout` passed without a change
    kChanged,  // the file may have changed since the last call returned
    kLost,     // the folder was removed or moved away: this watch sees no
               // more changes, and a new one must be opened on the path
  };
  // Waits for a change of the file, at most `timeout`. On Linux a change
  // shows once its writer has closed the file or renamed it into place; on
  // Windows with every write, so a caller waits for a quiet moment before
  // reading. Once kLost, every later call is kLost too.
  // REQUIRES: one caller at a time.
  virtual Result wait(std::chrono::milliseconds timeout) = 0;
};

}  // namespace quelvane
