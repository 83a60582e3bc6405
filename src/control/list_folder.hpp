// Follows the list folder (QUELVANE_LIST_DIR) that configuration management
// fills: a file NAME.txt written, dropped or renamed into it is the list
// NAME, put in force within moments; a file removed removes its list. A file
// that cannot be a list (a name not allowed, unreadable, larger than a
// request body may be) leaves the list as it was, and is logged and counted
// once per change of the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace quelvane {

class FileWatch;
class ListStore;

class ListFolder {
 public:
  // Puts the folder's lists in force now, then follows it on a thread of
  // its own. The folder must exist; null, with the reason logged, when it
  // cannot be listed or watched. `store` must outlive the process.
  static ListFolder* start(ListStore& store, std::string folder);

  // Files that could not be put in force.
  uint64_t errors() const { return errors_.load(std::memory_order_relaxed); }

 private:
  ListFolder(ListStore& store, std::string folder, std::unique_ptr<FileWatch> watch);
  void run();
  // Puts in force what changed in the folder since the last scan.
  void scan();

  ListStore& store_;
  const std::string folder_;
  std::unique_ptr<FileWatch> watch_;
  // Each NAME.txt seen at the last scan, by list name: its size and time of
  // last write, so that an unchanged file is not read again.
  struct Seen {
    uint64_t size = 0;
    int64_t modified = 0;
    bool inForce = false;  // put in force from this folder
  };
  std::map<std::string, Seen> seen_;  // scan's own
  std::atomic<uint64_t> errors_{0};
};

}  // namespace quelvane
