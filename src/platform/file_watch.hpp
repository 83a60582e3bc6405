// Notice of changes that anyone makes to one file: a file written in place,
// or a whole file renamed over it (as configuration-management tools write).
// The folder is watched, not the file, so that a file replaced by a rename
// is still followed. Paths are UTF-8 text.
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
  virtual ~FileWatch() = default;

  // Waits until the file may have changed since the last call returned
  // (true) or until `timeout` passes (false). On Linux a change shows once
  // its writer has closed the file or renamed it into place; on Windows
  // with every write, so a caller waits for a quiet moment before reading.
  // REQUIRES: one caller at a time.
  virtual bool wait(std::chrono::milliseconds timeout) = 0;
};

}  // namespace quelvane
