// The files of one folder, for the agent's folders of list files: which
// files it holds, a folder made when missing, and a file removed durably.
// Paths are UTF-8 text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quelvane {

struct FolderFile {
  std::string name;      // in the folder, UTF-8
  uint64_t size = 0;     // bytes
  int64_t modified = 0;  // last write, nanoseconds since the Unix epoch
};

// The regular files directly in `folder` (links followed; folders and other
// entries left out), in no particular order; none when the folder does not
// exist. Returns an empty string, or
// why the folder could not be listed ("<what> <path>: <system message>").
std::string listFolderFiles(const std::string& folder, std::vector<FolderFile>& files);

// Makes `folder` (its parent must exist): on Linux open to its owner only,
// on Windows with its parent's permissions. An existing folder is left as
// it is. Returns an empty string or why.
std::string makeFolder(const std::string& folder);

// Removes the file `path` so that it stays removed after a power cut (the
// folder is flushed). A missing file is no error. Returns an empty string
// or why.
std::string removeFileDurably(const std::string& path);

}  // namespace quelvane
