// A file of lines that the agent appends to while other programs read it
// (log shippers) or rename it away (log rotation). Paths are UTF-8 text;
// errors are texts as "<what> <path>: <system message>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quelvane {

class LineFile {
 public:
  LineFile() = default;
  ~LineFile() { close(); }
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  // Opens `path` for appending, creating it when missing; others may read,
  // rename and remove it while it is open. A file that does not end with a
  // line feed shows in endsMidLine(). Returns an empty text or why not.
  std::string open(const std::string& path);
  bool isOpen() const;
  void close();

  // Bytes in the file: its size when opened plus what was appended since.
  uint64_t size() const { return size_; }

  // Appends all of `bytes` at the end. On failure the file keeps the whole
  // lines that were written and is cut back after the last of them, so
  // that no half line stays in it (when even that fails, endsMidLine() says
  // so); `kept` is then how many bytes of `bytes` stay, and the error is
  // returned.
  // REQUIRES: isOpen().
  std::string append(std::string_view bytes, size_t& kept);
  bool endsMidLine() const { return midLine_; }

 private:
  std::string path_;
  intptr_t handle_ = -1;  // a descriptor, or a Windows handle
  uint64_t size_ = 0;
  bool midLine_ = false;
};

// Renames `from` to `to`, replacing any file named `to`. A missing `from`
// is not an error. Returns an empty text or why not.
std::string renameReplacing(const std::string& from, const std::string& to);
// Removes the file `path`; a missing one is not an error.
std::string removeFile(const std::string& path);

}  // namespace quelvane
