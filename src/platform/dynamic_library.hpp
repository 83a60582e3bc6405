// Loading a shared library at run time from a known directory, looking up
// its functions by name, and the operating system's last-error code and
// message texts that such libraries report their failures through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quelvane {

// A loaded shared library. It is never unloaded: a thread may still be
// running inside it when its user is done with it, and the libraries loaded
// this way live for the whole process anyway. Copies refer to the same
// library.
class DynamicLibrary {
 public:
  // Loads `dir`/`fileName`. Only that directory is searched for the library
  // itself, never the current directory or a search path (on Windows the
  // library's own dependencies may also come from System32).
  // REQUIRES: `dir` is absolute.
  // Returns the library, or nullopt with `error` set to
  // "Failed to load <fileName>: <system message>".
  static std::optional<DynamicLibrary> load(const std::filesystem::path& dir,
                                            const std::string& fileName, std::string& error);

  // The address of the exported function `name`, or null with `error` set to
  // the system's text for the failure.
  void* symbol(const char* name, std::string& error) const;

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

// The directory that holds the running executable, or an empty path (with
// the last-error code set) when the system cannot tell.
std::filesystem::path executableDirectory();

// The calling thread's last-error code (GetLastError on Windows, errno
// elsewhere), and a way to set it.
uint32_t lastErrorCode();
void setLastErrorCode(uint32_t code);

// The system's message for the calling thread's last-error code, read first
// thing, so call it right after the failed call. On Windows the message is
// taken in US English when the system has it, otherwise in its default
// language, otherwise "winapi error #<code>"; trailing CR and LF removed;
// always UTF-8.
std::string lastErrorText();

}  // namespace quelvane
