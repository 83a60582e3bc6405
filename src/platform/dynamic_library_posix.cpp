/*
 * Loads a shared library by dlopen from an absolute path, looks up symbols with dlerror text on
 * failure, finds the executable's folder through /proc/self/exe, and maps last-error onto errno.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/dynamic_library.hpp"

namespace quelvane {

std::optional<DynamicLibrary> DynamicLibrary::load(const std::filesystem::path& dir,
                                                   const std::string& fileName, std::string& error) {
  // An absolute path keeps dlopen from searching LD_LIBRARY_PATH and the
  // system folders.
  const std::filesystem::path file = dir / fileName;
  // RTLD_NOW resolves every symbol at load, so a missing one fails here, not at its first call;
  // RTLD_LOCAL keeps its symbols from later libraries' lookups.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    error = "Failed to load " + fileName + ": " + (why ? why : "unknown dlopen error");
    return std::nullopt;
  }
  return DynamicLibrary(handle);
}

void* DynamicLibrary::symbol(const char* name, std::string& error) const {
  dlerror();  // clear any earlier error, so that a null result is told apart
  void* fn = dlsym(handle_, name);
  if (fn == nullptr) {
    const char* why = dlerror();
    error = why ? why : std::string(name) + ": null symbol";
  }
  return fn;
}

std::filesystem::path executableDirectory() {
  std::vector<char> buf(256);
  for (;;) {
    // readlink adds no terminating null and truncates silently: a result filling the whole buffer
    // may be cut, so the buffer doubles (256, 512, ...) and the read repeats.
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) {
      return std::filesystem::path(std::string(buf.data(), static_cast<size_t>(n))).parent_path();
    }
    buf.resize(buf.size() * 2);
  }
}

uint32_t lastErrorCode() { return static_cast<uint32_t>(errno); }

void setLastErrorCode(uint32_t code) { errno = static_cast<int>(code); }

std::string lastErrorText() {
  const int code = errno;
  return std::generic_category().message(code);
}

}  // namespace quelvane
